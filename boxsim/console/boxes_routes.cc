// The boxes themselves: GET, POST and DELETE /api/boxes, and /boxes/ID,
// which sends a box's page to /boxes/ID/.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/box/boxes.h"
#include "boxsim/box/registry.h"
#include "boxsim/console/console_impl.h"
#include "boxsim/console/json_writers.h"
#include "boxsim/stubs/draw.h"
#include "rapidjson/document.h"

namespace boxsim {
namespace {

// What a POST /api/boxes body gives: the registry (nullopt for none, the
// emulator's registry) and the seed of the box's draws (none: a random one).
struct BoxBody {
  std::optional<Registry> registry;
  std::optional<uint64_t> seed;
};

// An absent key leaves its field unset: {"seed": 7} gives seed 7 and no registry. The first
// failure ends the parse, so PostBox never creates a box from half a body.
absl::StatusOr<BoxBody> ParseBoxBody(absl::string_view body) {
  BoxBody out;
  // Empty text is not a JSON document, so it is dealt with before the parser and counts as {}.
  if (body.empty()) return out;
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(body, &doc); !s.ok()) return s;
  if (!doc.IsObject()) {
    return absl::InvalidArgumentError(
        "the body must be {} or {\"registry\": {...}} with a registry in its usual form");
  }
  if (absl::Status s = json::OnlyKeys(doc, "", {"registry", "seed"}); !s.ok()) return s;
  if (auto seed = doc.FindMember("seed"); seed != doc.MemberEnd()) {
    // IsUint64 comes first because GetUint64 may be called only on such a number; it already rules
    // out -1, 1.5 and "7". The limit in the message is written out by hand and has to change along
    // with kMaxSeed.
    if (!seed->value.IsUint64() || seed->value.GetUint64() > kMaxSeed) {
      return absl::InvalidArgumentError(
          "seed: must be a whole number from 0 to 9007199254740991");
    }
    out.seed = seed->value.GetUint64();
  }
  auto it = doc.FindMember("registry");
  if (it == doc.MemberEnd()) return out;
  // ParseRegistry takes text, so the parsed value is written out again for it. A "registry" of
  // null is present and goes through here too; only leaving the key out means none.
  absl::StatusOr<Registry> registry = ParseRegistry(json::Write(it->value), "registry");
  if (!registry.ok()) return registry.status();
  out.registry = *std::move(registry);
  return out;
}

}  // namespace

void GetBoxes(Console::Impl& console, Emulator*, const httplib::Request&,
              httplib::Response& res) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("boxes");
  w.StartArray();
  for (const std::shared_ptr<Box>& box : console.boxes->List()) {
    // The first box has its page at the console's root, the others below boxes/. console.url ends
    // with "/", so the box with id b2 gets "boxes/b2/" added straight after it.
    WriteBox(w, *box,
             box->first() ? console.url : absl::StrCat(console.url, "boxes/", box->id(), "/"));
  }
  w.EndArray();
  w.EndObject();
  Answer(res, 200, buf.GetString());
}

void PostBox(Console::Impl& console, Emulator*, const httplib::Request& req,
             httplib::Response& res) {
  absl::StatusOr<BoxBody> body = ParseBoxBody(req.body);
  if (!body.ok()) return Refuse(res, 400, body.status().message());
  // Create gets a pointer into `body`, which lives until this handler returns, or null when the
  // request named no registry.
  absl::StatusOr<std::shared_ptr<Box>> box =
      console.boxes->Create(body->registry ? &*body->registry : nullptr, body->seed);
  if (!box.ok()) {
    // A caller can tell a limit reached (429) and a box that could not be brought up for now (503)
    // from any other failure (500).
    int status = box.status().code() == absl::StatusCode::kResourceExhausted ? 429
                 : box.status().code() == absl::StatusCode::kUnavailable     ? 503
                                                                              : 500;
    return Refuse(res, status, box.status().message());
  }
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("id");
  Text(w, (*box)->id());
  w.Key("gateway");
  Text(w, (*box)->gateway());
  w.Key("console");
  Text(w, absl::StrCat(console.url, "boxes/", (*box)->id(), "/"));
  w.Key("seed");
  // The seed is read back from the box and not from the body, so that a caller who gave none
  // learns which one was drawn and can pass it in a later POST to ask for the same draws.
  w.Uint64((*box)->emulator().stubs().seed());
  w.EndObject();
  Answer(res, 201, buf.GetString());
}

void DeleteBox(Console::Impl& console, Emulator*, const httplib::Request& req,
               httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/boxes/");
  // /api/boxes/b2 splits into one segment, "b2"; a trailing slash adds an empty second one and is
  // refused.
  if (!path || path->size() != 1) return Refuse(res, 404, "write DELETE /api/boxes/ID");
  const std::string& id = path->front();
  // The box is looked up before it is closed because EndStreams below needs its pointer, and this
  // shared_ptr keeps the object alive until then.
  absl::StatusOr<std::shared_ptr<Box>> box = console.boxes->Find(id);
  absl::Status closed = box.ok() ? console.boxes->Close(id) : box.status();
  if (!closed.ok()) {
    // FAILED_PRECONDITION means the box is there but may not be closed, hence 409; an unknown id
    // comes out as 404.
    return Refuse(res, closed.code() == absl::StatusCode::kFailedPrecondition ? 409 : 404,
                  closed.message());
  }
  // Streams are ended only after a successful Close, so a refused DELETE leaves them running.
  console.EndStreams(box->get());
  res.status = 204;
}

// A box's page loads its files by paths relative to its own, which must
// end with "/".
void RedirectToBoxPage(Console::Impl& console, Emulator*, const httplib::Request& req,
                       httplib::Response& res) {
  // Looked up first, so that an unknown id gets 404 at once and not a redirect to a page that does
  // not exist.
  absl::StatusOr<std::shared_ptr<Box>> of = console.BoxOf(req);
  if (!of.ok()) return Refuse(res, 404, of.status().message());
  res.set_redirect(req.path + "/", 301);
}

}  // namespace boxsim
