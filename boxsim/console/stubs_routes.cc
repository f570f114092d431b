// The stubs and their scenarios: GET, POST and DELETE /api/stubs, PUT and
// DELETE /api/stubs/ID, GET /api/scenarios, PUT /api/scenarios/NAME.

#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/text.h"
#include "boxsim/box/emulator.h"
#include "boxsim/console/console_impl.h"
#include "boxsim/console/json_writers.h"
#include "boxsim/stubs/scenario.h"
#include "boxsim/stubs/stubs.h"
#include "boxsim/stubs/table.h"
#include "rapidjson/document.h"

namespace boxsim {

// Lists the stubs as one JSON object, joining text that is already JSON rather than building a
// document. Without "unused", or with "0", each stub is listed; with "1" only those with no hits
// yet. Another value is refused before the table is read.
void GetStubs(Console::Impl&, Emulator* box, const httplib::Request& req,
              httplib::Response& res) {
  bool unused = false;
  if (req.has_param("unused")) {
    const std::string& u = req.get_param_value("unused");
    if (u != "0" && u != "1") return Refuse(res, 400, "unused must be 0 or 1");
    unused = u == "1";
  }
  // Each stub in the registry's form, after its id, source and hits.
  std::string out = "{\"stubs\":[";
  bool first = true;
  for (const StubTable::Listed& l : box->stubs().List()) {
    if (unused && l.hits > 0) continue;
    rapidjson::StringBuffer buf;
    Writer w(buf);
    w.StartObject();
    w.Key("id");
    Text(w, l.id);
    w.Key("source");
    Text(w, l.from_registry ? "registry" : "api");
    w.Key("hits");
    w.Int(l.hits);
    w.EndObject();
    // Two objects are joined into one: this one loses its "}", the stub's own JSON loses its "{",
    // and a comma goes between. With {"method":"M"} as the stub's JSON, the entry reads
    // {"id":"s1","source":"api","hits":0,"method":"M"}. It relies on that JSON starting with "{"
    // and holding at least one member.
    std::string head(buf.GetString(), buf.GetSize() - 1);  // without its "}"
    absl::StrAppend(&out, first ? "" : ",", head, ",", absl::string_view(l.stub->json).substr(1));
    first = false;
  }
  Answer(res, 200, out + "]}");
}

void PostStubs(Console::Impl&, Emulator* box, const httplib::Request& req,
               httplib::Response& res) {
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(req.body, &doc); !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  // HasMember must come before doc["stubs"] below, as RapidJSON asserts on a missing member.
  if (!doc.IsObject() || !doc.HasMember("stubs")) {
    return Refuse(res, 400,
                  "the body must be {\"stubs\": [...]} with stubs in the registry's form");
  }
  if (absl::Status s = json::OnlyKeys(doc, "", {"stubs"}); !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  // Checked whole before any is added: a batch goes in entire or not at all.
  absl::StatusOr<Stubs> batch = Stubs::Parse(doc["stubs"], "stubs");
  if (!batch.ok()) return Refuse(res, 400, batch.status().message());
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("ids");
  w.StartArray();
  // The ids are answered in the order Add returns them, and Add is reached only once the whole
  // batch has parsed.
  for (const std::string& id : box->stubs().Add(*batch)) Text(w, id);
  w.EndArray();
  w.EndObject();
  Answer(res, 201, buf.GetString());
}

void DeleteStubs(Console::Impl&, Emulator* box, const httplib::Request&,
                 httplib::Response& res) {
  Answer(res, 200, absl::StrCat("{\"removed\":", box->stubs().RemoveAdded(), "}"));
}

void DeleteStub(Console::Impl&, Emulator* box, const httplib::Request& req,
                httplib::Response& res) {
  // Exactly one segment must follow the prefix, so a missing id and one with a further "/" both
  // get 404. `id` refers into `path`, which has to outlive it.
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/stubs/");
  if (!path || path->size() != 1) return Refuse(res, 404, "write DELETE /api/stubs/ID");
  const std::string& id = path->front();
  if (!box->stubs().Remove(id)) return Refuse(res, 404, absl::StrCat("no stub ", Quote(id)));
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("removed");
  Text(w, id);
  w.EndObject();
  Answer(res, 200, buf.GetString());
}

// Puts one stub in the place of the stub with this id, which is kept. The body is checked before
// the id is looked up, so a bad body gets 400 even when no such stub exists.
void PutStub(Console::Impl&, Emulator* box, const httplib::Request& req,
             httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/stubs/");
  if (!path || path->size() != 1) return Refuse(res, 404, "write PUT /api/stubs/ID");
  const std::string& id = path->front();
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(req.body, &doc); !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  // Checked as one stub of a POST is; its place is named "stub".
  rapidjson::Value list(rapidjson::kArrayType);
  // PushBack moves the value: `doc` is null afterwards, but its allocator still owns the memory
  // that `list` uses, so `doc` must stay alive until the parse is done.
  list.PushBack(doc, doc.GetAllocator());
  absl::StatusOr<Stubs> one = Stubs::Parse(list, "stub");
  if (!one.ok()) {
    absl::string_view why = one.status().message();
    // The caller sent no list, so the index is taken out of the place: "stub[0].method: ..."
    // becomes "stub.method: ...".
    absl::ConsumePrefix(&why, "stub[0]");
    return Refuse(res, 400, absl::StrCat("stub", why));
  }
  if (!box->stubs().Replace(id, (*one)[0])) {
    return Refuse(res, 404, absl::StrCat("no stub ", Quote(id)));
  }
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("replaced");
  Text(w, id);
  w.EndObject();
  Answer(res, 200, buf.GetString());
}

void GetScenarios(Console::Impl&, Emulator* box, const httplib::Request&,
                  httplib::Response& res) {
  Answer(res, 200, ScenariosJson(box->stubs().Scenarios()));
}

// Sets the state of a scenario that some stub names. The checks run from the shape of the body to
// its keys, then the state's type and text, and only then touch the table, so a refused request
// changes nothing.
void PutScenario(Console::Impl&, Emulator* box, const httplib::Request& req,
                 httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/scenarios/");
  if (!path || path->size() != 1) return Refuse(res, 404, "write PUT /api/scenarios/NAME");
  const std::string& name = path->front();
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(req.body, &doc); !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  std::string state;
  if (!doc.IsObject()) return Refuse(res, 400, "the body must be {\"state\": \"STATE\"}");
  if (absl::Status s = json::OnlyKeys(doc, "", {"state"}); !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  if (absl::Status s = json::GetText(doc, "state", "", &state); !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  // Tests for the member itself, so a body of {} is refused here whatever GetText left in `state`.
  if (!doc.HasMember("state") || !GoodScenarioText(state)) {
    return Refuse(res, 400, "state must be 1 to 200 printable characters");
  }
  if (!box->stubs().SetScenario(name, state)) {
    return Refuse(res, 404, absl::StrCat("no stub names scenario ", Quote(name)));
  }
  rapidjson::StringBuffer buf;
  Writer w(buf);
  WriteScenario(w, {name, state});
  Answer(res, 200, buf.GetString());
}

}  // namespace boxsim
