// The journal: GET and DELETE /api/calls; the streams held open, fed and
// ended at POST /api/calls/ID/messages and /api/calls/ID/end; POST
// /api/verify (verify.h).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <httplib.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/text.h"
#include "boxsim/box/emulator.h"
#include "boxsim/console/console_impl.h"
#include "boxsim/console/verify.h"
#include "boxsim/gateway/methods.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/proto_json.h"
#include "boxsim/stubs/stubs.h"
#include "google/protobuf/message.h"
#include "rapidjson/document.h"

namespace boxsim {
namespace {

namespace pb = ::google::protobuf;

// How a test ends a stream held open: {"code": "OK"}, or an error as a
// stub's "error" gives it (code, message, details), checked as a stub of
// `method` is, into `out`.
absl::Status ParseEnd(const rapidjson::Value& doc, const std::string& method, absl::Status* out) {
  if (!doc.IsObject()) {
    return absl::InvalidArgumentError(
        "the body must be {\"code\": \"OK\"} or an error {\"code\", \"message\", \"details\"}");
  }
  // OK is taken as the name or as the number 0, and is settled here because the stub check below
  // is for errors. It goes with no message or details, so "code" is the one key allowed.
  if (auto code = doc.FindMember("code"); code != doc.MemberEnd() &&
      ((code->value.IsString() && std::string(code->value.GetString()) == "OK") ||
       (code->value.IsInt() && code->value.GetInt() == 0))) {
    *out = absl::OkStatus();
    return json::OnlyKeys(doc, "", {"code"});
  }
  // Wraps the body as a list of one stub, [{"method": METHOD, "error": BODY}], so that
  // Stubs::Parse applies the same checks as to a real stub. The body is copied with the list's
  // allocator, since its values belong to another document.
  rapidjson::Document list(rapidjson::kArrayType);
  auto& a = list.GetAllocator();
  rapidjson::Value entry(rapidjson::kObjectType), error;
  entry.AddMember("method", rapidjson::Value(method.c_str(), a), a);
  error.CopyFrom(doc, a);
  entry.AddMember("error", error, a);
  list.PushBack(entry, a);
  absl::StatusOr<Stubs> read = Stubs::Parse(list, "end");
  if (!read.ok()) {
    // The caller never wrote the wrapping list, so its path is cut from the message:
    // "end[0].error.code: ..." becomes "code: ...".
    return absl::InvalidArgumentError(absl::StrReplaceAll(
        read.status().message(), {{"end[0].error.", ""}, {"end[0].error: ", ""}}));
  }
  *out = *(*read)[0]->error;
  return absl::OkStatus();
}

}  // namespace

void GetCalls(Console::Impl& console, Emulator* box, const httplib::Request& req,
              httplib::Response& res) {
  // A key read anywhere below must be listed here too, or the loop that follows refuses the
  // request before it is looked at.
  static constexpr absl::string_view kKeys[] = {"method", "uid",       "code",       "stub", "since",
                                                "wait",   "timeoutMs", "quietMs",    "unanswered",
                                                "held"};
  for (const auto& [key, value] : req.params) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys)) continue;
    std::vector<std::string> quoted;
    for (absl::string_view k : kKeys) quoted.push_back(Quote(k));
    return Refuse(res, 400, absl::StrCat("unknown query key ", Quote(key), " (known keys: ",
                                         absl::StrJoin(quoted, ", "), ")"));
  }
  BoxState::CallFilter filter;
  // An absent method reads as the empty string, so it is the same as an empty one. For uid and
  // stub, presence is tested, which keeps "uid=" apart from no uid at all.
  filter.method = req.get_param_value("method");
  if (req.has_param("uid")) filter.uid = req.get_param_value("uid");
  if (req.has_param("stub")) filter.stub = req.get_param_value("stub");
  if (req.has_param("code")) {
    const std::string& name = req.get_param_value("code");
    std::vector<std::string> names;
    // Goes through the gRPC codes 0 (OK) to 16 (UNAUTHENTICATED) and compares names exactly:
    // NOT_FOUND sets code 5, not_found sets nothing. The names are gathered on the way for the
    // error message.
    for (int c = 0; c <= 16; ++c) {
      const auto code = static_cast<absl::StatusCode>(c);
      names.push_back(absl::StatusCodeToString(code));
      if (names.back() == name) filter.code = code;
    }
    // Tests whether a code was set, not its value, so OK, which is 0, gets through.
    if (!filter.code) {
      return Refuse(res, 400, absl::StrCat("code ", Quote(name), " names no gRPC status (",
                                           absl::StrJoin(names, ", "), ")"));
    }
  }
  if (req.has_param("since") && !absl::SimpleAtoi(req.get_param_value("since"), &filter.since)) {
    return Refuse(res, 400, "since must be the id of a journal entry, a whole number");
  }
  if (req.has_param("unanswered")) {
    const std::string& u = req.get_param_value("unanswered");
    if (u != "0" && u != "1") return Refuse(res, 400, "unanswered must be 0 or 1");
    filter.unanswered = u == "1";
  }
  if (req.has_param("held")) {
    const std::string& h = req.get_param_value("held");
    if (h != "0" && h != "1") return Refuse(res, 400, "held must be 0 or 1");
    filter.held = h == "1";
  }
  // Without "wait" the answer comes at once and the two times have no effect, though they are
  // still checked. quiet_ms starts at -1 to mean absent, because 0 is a value a caller may give.
  int wait = 0, timeout_ms = 10000, quiet_ms = -1;
  for (auto [name, out, max] : {std::tuple{"wait", &wait, 1000000},
                                {"timeoutMs", &timeout_ms, kMaxWaitMs},
                                {"quietMs", &quiet_ms, kMaxWaitMs}}) {
    // The number is parsed straight into its variable and judged afterwards: -5 parses, fails the
    // range and ends the request, so a value out of range is never used.
    if (req.has_param(name) &&
        (!absl::SimpleAtoi(req.get_param_value(name), out) || *out < 0 || *out > max)) {
      return Refuse(res, 400, absl::StrCat(name, " must be a whole number from 0 to ", max));
    }
  }
  std::vector<GatewayCall> calls;
  if (wait == 0) {
    calls = box->state().Calls(filter);
  } else {
    // A waiting request takes one of the kMaxStreams places. The loop below leaves only by break,
    // so Release is always reached; a return added in between would lose the place for good.
    if (!console.Hold()) return RefuseBusy(res);
    // Waits a little at a time, so that the console can stop meanwhile,
    // and a client that went away gives its place up.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::chrono::steady_clock::duration slice = std::chrono::milliseconds(200);
      if (quiet_ms >= 0) {
        // With quietMs, the wait also ends once the box has been quiet so
        // long (no call in flight, none done).
        const auto quiet = box->state().JournalQuiet();
        // With quietMs=500 and a box quiet for 450 ms, 50 ms are left and the slice shrinks from
        // 200 to 50, so the loop wakes when the time is up. A quiet time of zero never ends the
        // wait, so quietMs=0 ends it as soon as the box has been quiet at all.
        const auto left = std::chrono::milliseconds(quiet_ms) - quiet;
        if (quiet > std::chrono::steady_clock::duration::zero() && left <= left.zero()) break;
        if (quiet > std::chrono::steady_clock::duration::zero()) slice = std::min(slice, left);
      }
      // The slice never runs past the deadline.
      auto until = std::min(deadline, std::chrono::steady_clock::now() + slice);
      // Copies nothing while it waits: the calls are read once, below.
      const bool reached = box->state().WaitForDone(filter, wait, until);
      // The deadline is checked after the wait, so timeoutMs=0 can still find calls that are
      // already done. GiveUp looks at the box this thread serves, so it has to be called on the
      // request's own thread.
      if (reached || console.GiveUp() || std::chrono::steady_clock::now() >= deadline) break;
    }
    console.Release();
    // Read the same way whatever ended the loop: a timeout is no error but a 200 with the calls
    // there are, so the caller has to count them. There may also be more than `wait`.
    calls = box->state().Calls(filter);
  }
  std::string out = "{\"calls\":[";
  // The comma goes before each call but the first; no calls give {"calls":[]}.
  for (size_t i = 0; i < calls.size(); ++i) {
    absl::StrAppend(&out, i ? "," : "", CallJson(calls[i]));
  }
  Answer(res, 200, out + "]}");
}

void DeleteCalls(Console::Impl&, Emulator* box, const httplib::Request&,
                 httplib::Response& res) {
  box->state().ClearJournal();
  Answer(res, 200, "{}");
}

void PostHeld(Console::Impl&, Emulator* box, const httplib::Request& req,
              httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/calls/");
  // /api/calls/7/end splits into "7" and "end". RawSegments drops a leading /boxes/ID first, so
  // the same test serves every box.
  if (!path || path->size() != 2) {
    return Refuse(res, 404, "write POST /api/calls/ID/messages or /api/calls/ID/end");
  }
  const std::string& what = (*path)[1];
  uint64_t id = 0;
  if (!absl::SimpleAtoi((*path)[0], &id) || id == 0) {
    return Refuse(res, 404, absl::StrCat("no call ", Quote((*path)[0])));
  }
  // The deadline is now, so this looks the call up without waiting for it. What comes back is a
  // copy: the stream may still end while the body is being read.
  std::optional<GatewayCall> call = box->state().WaitForCall(id, std::chrono::steady_clock::now());
  if (!call) return Refuse(res, 404, absl::StrCat("no call ", id, " in the journal"));
  // Asked before `held`, so that a call that is over is reported as ended, whatever kind it was.
  // An unknown id is 404, a call in the wrong state 409.
  if (!call->in_flight) return Refuse(res, 409, absl::StrCat("call ", id, " has ended"));
  if (!call->held) {
    return Refuse(res, 409, absl::StrCat("call ", id, " is not a stream held open"));
  }
  const pb::MethodDescriptor* method = FindGatewayMethod(call->method);
  if (method == nullptr) return Refuse(res, 409, absl::StrCat("call ", id, " has ended"));
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(req.body, &doc); !s.ok()) return Refuse(res, 400, s.message());
  absl::Status sent;
  if (what == "messages") {
    if (!doc.IsObject() || !doc.HasMember("message")) {
      return Refuse(res, 400, absl::StrCat("the body must be {\"message\": {...}}, a ",
                                           method->output_type()->full_name()));
    }
    if (absl::Status s = json::OnlyKeys(doc, "", {"message"}); !s.ok()) {
      return Refuse(res, 400, s.message());
    }
    // The reply type is known only from the method's descriptor, so the message is made from that
    // type's prototype. New hands over ownership, which the unique_ptr takes.
    std::unique_ptr<pb::Message> m(
        pb::MessageFactory::generated_factory()->GetPrototype(method->output_type())->New());
    if (absl::Status s = ReadJsonMessage(doc["message"], method->output_type(), "message", m.get());
        !s.ok()) {
      return Refuse(res, 400, s.message());
    }
    // The stream gets the serialized message, together with its JSON form.
    sent = box->gateway().held().Send(id, m->SerializeAsString(), JournalJson(*m));
  } else {
    // Two statuses are at work: `s` says whether the body could be read, `end` is what the stream
    // will end with. An error in `end` is a normal result here.
    absl::Status end;
    if (absl::Status s = ParseEnd(doc, call->method, &end); !s.ok()) {
      return Refuse(res, 400, s.message());
    }
    sent = box->gateway().held().End(id, end);
  }
  // RESOURCE_EXHAUSTED is told apart first. Any other failure is taken to mean that the stream
  // ended after the copy above was made.
  if (absl::IsResourceExhausted(sent)) return Refuse(res, 429, sent.message());
  if (!sent.ok()) return Refuse(res, 409, absl::StrCat("call ", id, " has ended"));
  Answer(res, 200, "{}");
}

void PostVerify(Console::Impl& console, Emulator* box, const httplib::Request& req,
                httplib::Response& res) {
  absl::StatusOr<Verification> v = Verification::Parse(req.body);
  if (!v.ok()) return Refuse(res, 400, v.status().message());
  // Only a verification that waits needs a place; one that judges the journal as it stands is
  // answered even when all places are taken.
  const bool waits = v->wait().count() > 0;
  if (waits && !console.Hold()) return RefuseBusy(res);
  // Run gets GiveUp as a callback, so that a long wait can stop when the console shuts down, the
  // box closes or the client leaves.
  Verification::Verdict verdict = v->Run(box->state(), [&console] { return console.GiveUp(); });
  if (waits) console.Release();
  // A verdict that does not hold is 409 with its JSON, which sets it apart from a body that could
  // not be read (400).
  Answer(res, verdict.holds ? 200 : 409, verdict.json);
}

}  // namespace boxsim
