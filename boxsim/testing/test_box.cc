// TestBox: a box of the emulator's, through the console API.
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <rapidjson/document.h>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/strip.h"
#include "console_client.h"
#include "emulator.h"
#include "zozurid/boxsim/testing.h"

// Drives one box of the emulator through its console: Open creates the box and keeps its address,
// id, gateway and seed, and the destructor deletes it. The methods in between send JSON or a query
// to the box's own paths, name the HTTP status they expect, and turn the answer into Calls, text
// or a status. Failures are passed through Replay, which adds the box and its seed. A refused
// verification brings back the closest calls, which are looked up in the journal to describe them;
// Forgotten puts unused stubs through the same verification to explain them.
extern char** environ;

namespace zozurid::boxsim {

namespace {

using internal::Quote;
using internal::Request;
using internal::Text;

// Set for this process by SetProcessGateway and for child processes by Environment.
constexpr char kGatewayEnv[] = "VUZUZI_API_GATEWAY_ADDRESS";
constexpr char kConsoleEnv[] = "ZOZURID_BOXSIM_CONSOLE";
// Read by Open when the caller gives no seed, and named in Replay's message as the way to repeat a
// run.
constexpr char kSeedEnv[] = "ZOZURID_BOXSIM_SEED";
// The metadata key that Method::Uid writes; the two must agree for WhyUnused to find a stub's
// caller condition.
constexpr char kCallerKey[] = "x-zdlapi-uid";
// The longest wait the console takes, and how long the box must be quiet
// for a wait without a limit of its own to end.
constexpr int64_t kMaxWaitMs = 60000;
// Sent only with an infinite wait, which would otherwise last for the whole of kMaxWaitMs whenever
// the expected calls do not come.
constexpr int64_t kQuietMs = 250;

// How a wait of `timeout` (`ms`, when finite) ended, in a failure's words.
std::string Waited(absl::Duration timeout, int64_t ms) {
  // The callers pass ms after the cap, so a timeout of five minutes is reported as the 60000 ms
  // that were really asked for.
  return timeout == absl::InfiniteDuration()
             ? absl::StrCat("by the time the box was quiet for ", kQuietMs, " ms")
             : absl::StrCat("within ", ms, " ms");
}

// For a wait without a limit (an infinite one): `key` and the quiet time.
std::string Quiet(absl::Duration wait, absl::string_view key) {
  // The key comes with its own punctuation, so one helper serves both forms: "&quietMs=" gives
  // "&quietMs=250" in a query, and the JSON key with its leading comma gives a further member of a
  // body.
  return wait == absl::InfiniteDuration() ? absl::StrCat(key, kQuietMs) : "";
}

absl::StatusCode CodeNamed(const std::string& name) {
  // Inverts StatusCodeToString by trying the canonical codes, 0 to 16. A name that is none of
  // them, including the empty one of a call without a code, gives kUnknown.
  for (int c = 0; c <= 16; ++c) {
    if (absl::StatusCodeToString(static_cast<absl::StatusCode>(c)) == name) {
      return static_cast<absl::StatusCode>(c);
    }
  }
  return absl::StatusCode::kUnknown;
}

// A JSON value as the text Call keeps: "" for none or null.
std::string Kept(const rapidjson::Value& v, const char* key) {
  // HasMember has to come first, since RapidJSON asserts when operator[] names a missing member.
  if (!v.HasMember(key) || v[key].IsNull()) return "";
  return internal::Json(v[key]);
}

Call ToCall(const rapidjson::Value& v) {
  // Reads leniently: an id, flag or list that is missing or of another type leaves the field unset
  // or false instead of failing the whole journal. The value itself must be an object.
  Call c;
  if (v.HasMember("id") && v["id"].IsUint64()) c.id = v["id"].GetUint64();
  c.method = Text(v, "method");
  c.transport = Text(v, "transport");
  c.device_id = Text(v, "deviceId");
  c.uid = Text(v, "uid");
  c.in_flight = v.HasMember("inFlight") && v["inFlight"].IsTrue();
  c.code = CodeNamed(Text(v, "code"));
  c.message = Text(v, "message");
  c.stub = Text(v, "stub");
  c.answered_by = Text(v, "answeredBy");
  c.cut = v.HasMember("cut") && v["cut"].IsTrue();
  c.request_json = Kept(v, "request");
  c.reply_json = Kept(v, "reply");
  if (v.HasMember("replies") && v["replies"].IsArray()) {
    // One entry for each message of a streamed answer, in the console's order.
    for (const rapidjson::Value& r : v["replies"].GetArray()) {
      c.replies_json.push_back(internal::Json(r));
    }
  }
  return c;
}

std::vector<Call> ToCalls(const rapidjson::Document& answer) {
  std::vector<Call> calls;
  if (answer.HasMember("calls") && answer["calls"].IsArray()) {
    for (const rapidjson::Value& v : answer["calls"].GetArray()) calls.push_back(ToCall(v));
  }
  return calls;
}

// `text` fit for a query's value.
std::string Escape(const std::string& text) {
  std::string out;
  // Works on unsigned bytes, so those above 127 give two hex digits each and not a sign-extended
  // number. The slash is escaped too: /S/M becomes %2fS%2fM, which lets the result serve as one
  // segment of a path as well.
  for (unsigned char ch : text) {
    if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      absl::StrAppend(&out, "%", absl::Hex(ch, absl::kZeroPad2));
    }
  }
  return out;
}

}  // namespace

absl::StatusOr<std::unique_ptr<TestBox>> TestBox::Open(const std::string& registry_json,
                                                       std::optional<uint64_t> seed) {
  // A seed given by the caller wins over the environment, and an empty variable counts as unset.
  // If neither gives one, the request names no seed.
  if (!seed) {
    if (const char* fixed = std::getenv(kSeedEnv); fixed != nullptr && fixed[0] != '\0') {
      uint64_t n;
      // Also refuses a negative number, trailing letters and a value beyond 64 bits. This happens
      // before the console is contacted, so no box is left behind.
      if (!absl::SimpleAtoi(fixed, &n)) {
        return absl::InvalidArgumentError(absl::StrCat(
            "open a box: ", kSeedEnv, " must be a whole number, not ", Quote(fixed)));
      }
      seed = n;
    }
  }
  absl::StatusOr<std::string> base = internal::EmulatorConsole();
  if (!base.ok()) return base.status();
  std::vector<std::string> members;
  // The registry is pasted in as it is and has to be JSON. With neither registry nor seed the body
  // is {}.
  if (!registry_json.empty()) members.push_back("\"registry\": " + registry_json);
  if (seed) members.push_back(absl::StrCat("\"seed\": ", *seed));
  absl::StatusOr<rapidjson::Document> made =
      Request(*base, "POST", "/api/boxes", absl::StrCat("{", absl::StrJoin(members, ", "), "}"),
              201, seed ? absl::StrCat("open a box (seed ", *seed, ")") : "open a box");
  if (!made.ok()) return made.status();
  // The seed in the answer is the one to report, since the console may have drawn it. If the
  // answer has none, the requested seed stands in, or 0.
  uint64_t drawn = made->HasMember("seed") && (*made)["seed"].IsUint64()
                       ? (*made)["seed"].GetUint64()
                       : seed.value_or(0);
  return std::unique_ptr<TestBox>(
      new TestBox(*base, Text(*made, "id"), Text(*made, "gateway"), drawn));
}

// The parameters base and id have been moved from by the time console_ is made, so it reads the
// members base_ and id_. Members are initialized in the order of their declaration, so those two
// must be declared before console_.
TestBox::TestBox(std::string base, std::string id, std::string gateway, uint64_t seed)
    : base_(std::move(base)),
      id_(std::move(id)),
      gateway_(std::move(gateway)),
      console_(absl::StrCat(base_, "/boxes/", id_)),
      seed_(seed) {}

absl::Status TestBox::Replay(absl::Status s) const {
  if (s.ok()) return s;
  // The code is kept, so callers can still tell a refusal from a timeout; only the message grows,
  // ending for example in "(box b1, seed 7; run again with ZOZURID_BOXSIM_SEED=7)". Each failure
  // should pass here once, or the note is repeated.
  return absl::Status(s.code(), absl::StrCat(s.message(), "\n  (box ", id_, ", seed ", seed_,
                                             "; run again with ", kSeedEnv, "=", seed_, ")"));
}

// A destructor has no way to report a failure, so the result is dropped. A test that needs the
// journal or an export has to read it before this point.
TestBox::~TestBox() {
  (void)Request(base_, "DELETE", "/api/boxes/" + id_, "", 204, "close the box");
}

std::vector<std::string> TestBox::Environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    absl::string_view var = *e;
    // The inherited values are left out because the box's own are appended below, and a name that
    // occurs twice would leave it to the reader which one counts. The "=" in the prefix keeps
    // variables whose names are merely longer.
    if (absl::StartsWith(var, absl::StrCat(kGatewayEnv, "=")) ||
        absl::StartsWith(var, absl::StrCat(kConsoleEnv, "="))) {
      continue;
    }
    env.emplace_back(var);
  }
  env.push_back(absl::StrCat(kGatewayEnv, "=", gateway_));
  env.push_back(absl::StrCat(kConsoleEnv, "=", console_));
  return env;
}

// The last argument overwrites an existing value. The variable belongs to the whole process, so
// the box that set it last is the one reached, and it should be set before other threads read the
// environment.
void TestBox::SetProcessGateway() const { setenv(kGatewayEnv, gateway_.c_str(), 1); }

absl::StatusOr<std::vector<std::string>> TestBox::AddStubs(const std::string& json) {
  // The lambda gives each early return the same way out, through Replay. The text in json must be
  // an array, such as the one-element list that Stub makes.
  return Replay([&]() -> absl::StatusOr<std::vector<std::string>> {
    absl::StatusOr<rapidjson::Document> added =
        Request(base_, "POST", absl::StrCat("/boxes/", id_, "/api/stubs"),
                "{\"stubs\": " + json + "}", 201, "add stubs");
    if (!added.ok()) return added.status();
    std::vector<std::string> ids;
    if (added->HasMember("ids") && (*added)["ids"].IsArray()) {
      for (const rapidjson::Value& id : (*added)["ids"].GetArray()) {
        // An id that is not a string is skipped, so the result may be shorter than the list of
        // stubs; Stub checks for this.
        if (id.IsString()) ids.push_back(id.GetString());
      }
    }
    return ids;
  }());
}

absl::StatusOr<std::string> TestBox::Stub(const Method& stub) {
  absl::StatusOr<std::string> json = stub.Json();
  if (!json.ok()) {
    // A mistake made while the stub was built surfaces here, before anything is sent.
    return Replay(absl::InvalidArgumentError(absl::StrCat("add stubs: ", json.status().message())));
  }
  absl::StatusOr<std::vector<std::string>> ids = AddStubs("[" + *json + "]");
  // Returned as it is, since AddStubs has already added the box and seed.
  if (!ids.ok()) return ids.status();
  if (ids->size() != 1) return absl::InternalError("add stubs: the console gave no id");
  return (*ids)[0];
}

absl::Status TestBox::RemoveStub(const std::string& id) {
  return Replay([&]() -> absl::Status {
    // The id is escaped because it forms a segment of the path.
    return Request(base_, "DELETE", absl::StrCat("/boxes/", id_, "/api/stubs/", Escape(id)), "",
                   200, "remove stub " + id)
        .status();
  }());
}

absl::StatusOr<std::vector<Call>> TestBox::Calls(const std::string& method) {
  return Replay([&]() -> absl::StatusOr<std::vector<Call>> {
    // Verify, VerifySequence and Forgotten use this without naming a method, to look up by id the
    // calls that a refusal mentions.
    absl::StatusOr<rapidjson::Document> answer =
        Request(base_, "GET", absl::StrCat("/boxes/", id_, "/api/calls?method=", Escape(method)),
                "", 200, "read the journal");
    if (!answer.ok()) return answer.status();
    return ToCalls(*answer);
  }());
}

absl::StatusOr<std::vector<Call>> TestBox::WaitForCalls(int n, const std::string& method,
                                                        absl::Duration timeout) {
  return Replay([&]() -> absl::StatusOr<std::vector<Call>> {
    // An infinite timeout converts to the largest int64_t, which the cap brings down to 60000 like
    // any other long one.
    int64_t ms = std::min<int64_t>(absl::ToInt64Milliseconds(timeout), kMaxWaitMs);
    absl::StatusOr<rapidjson::Document> answer =
        Request(base_, "GET",
                absl::StrCat("/boxes/", id_, "/api/calls?method=", Escape(method), "&wait=", n,
                             "&timeoutMs=", ms, Quiet(timeout, "&quietMs=")),
                "", 200, "wait for calls");
    if (!answer.ok()) return answer.status();
    std::vector<Call> calls = ToCalls(*answer);
    int done = 0;
    // Calls in flight are in the list but do not count as done. With n of 2, one finished call and
    // one in flight, done is 1 and the wait fails, naming both. On success the returned list may
    // hold unfinished calls as well.
    for (const Call& c : calls) done += c.in_flight ? 0 : 1;
    if (done < n) {
      std::vector<std::string> seen;
      for (const Call& c : calls) {
        seen.push_back(absl::StrCat(c.id, " ", c.method, c.in_flight ? " (in flight)" : ""));
      }
      return absl::DeadlineExceededError(absl::StrCat(
          "wait for calls: expected ", n, " call(s)", method.empty() ? "" : " of " + method,
          " ", Waited(timeout, ms),
        ", got ", done, seen.empty() ? "" : ": ", absl::StrJoin(seen, ", ")));
    }
    return calls;
  }());
}

namespace {

// Which answer `call` got: "answered by stub api-2", "... by the box's
// built-in service", "... by the proxy's target", "answered by nothing
// (UNIMPLEMENTED)".
std::string AnsweredBy(const Call& call) {
  // Two fixed words mark answers that came from no stub; any other text is a stub's id, and empty
  // text means that nothing answered.
  if (call.answered_by == "built-in") return "answered by the box's built-in service";
  if (call.answered_by == "proxy") return "answered by the proxy's target";
  if (!call.answered_by.empty()) return "answered by stub " + call.answered_by;
  return absl::StrCat("answered by nothing (", absl::StatusCodeToString(call.code), ")");
}

// The closest calls of a refused verification, one line each, with what
// the journal holds of them.
std::string Closest(const rapidjson::Document& refusal, const std::vector<Call>& journal,
                    bool answers = false) {
  // The pointers lead into journal, which has to stay unchanged while the lines are built.
  std::map<uint64_t, const Call*> by_id;
  for (const Call& c : journal) by_id[c.id] = &c;
  std::string out;
  // A Document that was never filled is null, and asking it for a member would assert, so the type
  // is checked first. The caller's message then stands without these lines.
  if (!refusal.IsObject() || !refusal.HasMember("closest") || !refusal["closest"].IsArray()) {
    return out;
  }
  for (const rapidjson::Value& near : refusal["closest"].GetArray()) {
    uint64_t id = near.HasMember("id") && near["id"].IsUint64() ? near["id"].GetUint64() : 0;
    std::vector<std::string> differences;
    if (near.HasMember("differences") && near["differences"].IsArray()) {
      for (const rapidjson::Value& d : near["differences"].GetArray()) {
        if (d.IsString()) differences.push_back(d.GetString());
      }
    }
    absl::StrAppend(&out, "\n  closest: call ", id);
    // A call that the journal lacks, or a journal that could not be read, costs only the uid and
    // request; the id and the differences are still shown.
    if (auto c = by_id.find(id); c != by_id.end()) {
      absl::StrAppend(&out, " (uid ", Quote(c->second->uid), ", request ",
                      c->second->request_json.empty() ? "none" : c->second->request_json, ")");
      if (answers) absl::StrAppend(&out, ", ", AnsweredBy(*c->second));
    }
    absl::StrAppend(&out, ": ", absl::StrJoin(differences, "; "));
  }
  return out;
}

// Names the member of the verify request that carries the number: Exactly(1) is sent as "count":1.
std::string CountKey(CallCount count) {
  switch (count.kind) {
    case CallCount::Kind::kExactly: return "count";
    case CallCount::Kind::kAtLeast: return "atLeast";
    case CallCount::Kind::kAtMost: return "atMost";
  }
  return "count";
}

// Why the added stub `stub` (as GET /api/stubs lists it) of box `id`
// answered no call of `journal`: the calls of its method that came
// closest, each with its differences and the answer it got, one per line.
std::string WhyUnused(const std::string& base, const std::string& id,
                      const rapidjson::Value& stub, const std::vector<Call>& journal) {
  // The stub's conditions as a verification's pattern, which says how the
  // calls of its method differ from them.  Of the metadata, the journal
  // keeps the caller alone.
  std::string pattern = absl::StrCat("{\"method\":", Quote(Text(stub, "method")));
  // The stub's conditions are passed on as the console lists them, so they are judged as a pattern
  // without being interpreted here.
  if (stub.HasMember("match")) {
    absl::StrAppend(&pattern, ",\"match\":", internal::Json(stub["match"]));
  }
  if (stub.HasMember("metadata") && stub["metadata"].IsObject() &&
      stub["metadata"].HasMember(kCallerKey)) {
    absl::StrAppend(&pattern, ",\"uid\":", internal::Json(stub["metadata"][kCallerKey]));
  }
  rapidjson::Document refusal;
  absl::Status s = Request(base, "POST", absl::StrCat("/boxes/", id, "/api/verify"),
                           pattern + ",\"atLeast\":1}", 200, "verify", &refusal)
                       .status();
  // An OK means that some call fits the stub's conditions although the stub did not answer it, so
  // there is no difference to show. Other errors add nothing either, since this text only explains
  // a failure already found.
  if (s.code() != absl::StatusCode::kFailedPrecondition) return "";
  // The answers are asked for here because they show which stub or service took the call instead.
  std::string closest = Closest(refusal, journal, true);
  if (closest.empty()) return ": the journal holds no call of its method";
  // Two more spaces place these lines beneath the stub's own line in Forgotten's list.
  return absl::StrReplaceAll(closest, {{"\n  ", "\n    "}});
}

}  // namespace

absl::Status TestBox::Verify(const Method& calls, CallCount count, absl::Duration wait) {
  return Replay([&]() -> absl::Status {
    absl::StatusOr<std::string> pattern = calls.Json();
    if (!pattern.ok()) {
      return absl::InvalidArgumentError(absl::StrCat("verify: ", pattern.status().message()));
    }
    // Takes off the closing brace to add further members; it is put back when the request is sent.
    // For one exact call, {"method":"/S/M"} becomes {"method":"/S/M","count":1}.
    pattern->pop_back();
    absl::StrAppend(&*pattern, ",\"", CountKey(count), "\":", count.n);
    // A wait of zero or less sends no waitMs. An infinite one sends 60000 together with the quiet
    // time.
    if (wait > absl::ZeroDuration()) {
      absl::StrAppend(&*pattern, ",\"waitMs\":",
                      std::min<int64_t>(absl::ToInt64Milliseconds(wait), kMaxWaitMs),
                      Quiet(wait, ",\"quietMs\":"));
    }
    rapidjson::Document refusal;
    absl::Status s = Request(base_, "POST", absl::StrCat("/boxes/", id_, "/api/verify"),
                             *pattern + "}", 200, "verify", &refusal)
                         .status();
    // Only a refusal has closest calls to describe; success and errors of the request itself go
    // back as they are.
    if (s.code() != absl::StatusCode::kFailedPrecondition) return s;
    // Read after the verdict and used only for the message. If it fails, the refusal is still
    // reported, with less detail.
    absl::StatusOr<std::vector<Call>> journal = Calls();
    return absl::FailedPreconditionError(
        absl::StrCat(s.message(), Closest(refusal, journal.ok() ? *journal : std::vector<Call>{})));
  }());
}

absl::Status TestBox::VerifySequence(const std::vector<Method>& calls, absl::Duration wait) {
  return Replay([&]() -> absl::Status {
    std::vector<std::string> patterns;
    for (const Method& m : calls) {
      absl::StatusOr<std::string> p = m.Json();
      if (!p.ok()) {
        return absl::InvalidArgumentError(absl::StrCat("verify: ", p.status().message()));
      }
      // The patterns keep the order of the argument, which is the order being verified. They carry
      // no counts, unlike the one in Verify.
      patterns.push_back(*std::move(p));
    }
    std::string body = absl::StrCat("{\"sequence\":[", absl::StrJoin(patterns, ","), "]");
    if (wait > absl::ZeroDuration()) {
      absl::StrAppend(&body, ",\"waitMs\":",
                      std::min<int64_t>(absl::ToInt64Milliseconds(wait), kMaxWaitMs),
                      Quiet(wait, ",\"quietMs\":"));
    }
    rapidjson::Document refusal;
    absl::Status s = Request(base_, "POST", absl::StrCat("/boxes/", id_, "/api/verify"), body + "}",
                             200, "verify", &refusal)
                         .status();
    if (s.code() != absl::StatusCode::kFailedPrecondition) return s;
    absl::StatusOr<std::vector<Call>> journal = Calls();
    return absl::FailedPreconditionError(
        absl::StrCat(s.message(), Closest(refusal, journal.ok() ? *journal : std::vector<Call>{})));
  }());
}

absl::Status TestBox::Forgotten() {
  return Replay([&]() -> absl::Status {
    std::string api = absl::StrCat("/boxes/", id_, "/api");
    absl::StatusOr<rapidjson::Document> calls =
        Request(base_, "GET", api + "/calls?unanswered=1", "", 200, "read unanswered calls");
    if (!calls.ok()) return calls.status();
    absl::StatusOr<rapidjson::Document> stubs =
        Request(base_, "GET", api + "/stubs?unused=1", "", 200, "read unused stubs");
    if (!stubs.ok()) return stubs.status();
    std::vector<std::string> forgotten;
    // Calls come before stubs in the report, and the search goes on after the first finding, so
    // one failure lists everything at once.
    for (const Call& c : ToCalls(*calls)) {
      forgotten.push_back(absl::StrCat("nothing answered call ", c.id, " of ", c.method, " (uid ",
                                       Quote(c.uid), "): ", absl::StatusCodeToString(c.code), " ",
                                       c.message));
    }
    if (stubs->HasMember("stubs") && (*stubs)["stubs"].IsArray()) {
      // Fetched at the first unused stub that needs explaining and then shared by the rest, so a
      // box without such stubs costs no further request.
      std::optional<std::vector<Call>> journal;
      for (const rapidjson::Value& s : (*stubs)["stubs"].GetArray()) {
        // Stubs listed with another source than the API are passed over, so they do not count as
        // forgotten when unused.
        if (Text(s, "source") != "api") continue;
        if (!journal) {
          absl::StatusOr<std::vector<Call>> all = Calls();
          journal = all.ok() ? *std::move(all) : std::vector<Call>{};
        }
        forgotten.push_back(absl::StrCat("stub ", Text(s, "id"), " of ", Text(s, "method"),
                                         " answered no call", WhyUnused(base_, id_, s, *journal)));
      }
    }
    if (forgotten.empty()) return absl::OkStatus();
    return absl::FailedPreconditionError(
        absl::StrCat("forgotten:\n  ", absl::StrJoin(forgotten, "\n  ")));
  }());
}

absl::Status TestBox::Reset() {
  return Replay([&]() -> absl::Status {
    return Request(base_, "POST", absl::StrCat("/boxes/", id_, "/api/reset"), "", 200, "reset")
        .status();
  }());
}

absl::Status TestBox::Outage(absl::Duration length, OutageKind kind) {
  // The length is cut to whole milliseconds, so one of 500 microseconds is sent as 0.
  return Replay(Request(base_, "POST", absl::StrCat("/boxes/", id_, "/api/outage"),
                        absl::StrCat("{\"ms\":", absl::ToInt64Milliseconds(length),
                                     ",\"keepConnections\":",
                                     kind == OutageKind::kKeepConnections ? "true" : "false", "}"),
                        200, "outage")
                    .status());
}

absl::Status TestBox::EndOutage() {
  return Replay(
      Request(base_, "DELETE", absl::StrCat("/boxes/", id_, "/api/outage"), "", 200, "end outage")
          .status());
}

absl::StatusOr<std::string> TestBox::ScenarioState(const std::string& name) {
  absl::StatusOr<rapidjson::Document> answer = Request(
      base_, "GET", absl::StrCat("/boxes/", id_, "/api/scenarios"), "", 200, "read scenarios");
  if (!answer.ok()) return Replay(answer.status());
  if (answer->HasMember("scenarios") && (*answer)["scenarios"].IsArray()) {
    // The console lists all scenarios and the name is compared here, exactly and with case. An
    // unknown name is an error rather than an empty state.
    for (const rapidjson::Value& sc : (*answer)["scenarios"].GetArray()) {
      if (Text(sc, "name") == name) return Text(sc, "state");
    }
  }
  return Replay(absl::NotFoundError(
      absl::StrCat("read scenarios: no stub of the box names scenario ", Quote(name))));
}

absl::Status TestBox::SetScenarioState(const std::string& name, const std::string& state) {
  return Replay(Request(base_, "PUT",
                        absl::StrCat("/boxes/", id_, "/api/scenarios/", Escape(name)),
                        absl::StrCat("{\"state\":", Quote(state), "}"), 200,
                        "set scenario " + name)
                    .status());
}

absl::StatusOr<Call> TestBox::WaitForHeld(const std::string& method, absl::Duration timeout) {
  return Replay([&]() -> absl::StatusOr<Call> {
    int64_t ms = std::min<int64_t>(absl::ToInt64Milliseconds(timeout), kMaxWaitMs);
    absl::StatusOr<rapidjson::Document> answer =
        Request(base_, "GET",
                absl::StrCat("/boxes/", id_, "/api/calls?held=1&method=", Escape(method),
                             "&wait=1&timeoutMs=", ms, Quiet(timeout, "&quietMs=")),
                "", 200, "wait for a held stream");
    if (!answer.ok()) return answer.status();
    for (const Call& c : ToCalls(*answer)) {
      // The first listed call that is still in flight is returned; its id is what Write and End
      // take. A list without one means that the wait ran out.
      if (c.in_flight) return c;
    }
    return absl::DeadlineExceededError(absl::StrCat(
        "wait for a held stream", method.empty() ? "" : " of " + method, ": none opened ",
        Waited(timeout, ms)));
  }());
}

absl::Status TestBox::Write(uint64_t call_id, const google::protobuf::Message& reply) {
  std::string json;
  auto s = google::protobuf::util::MessageToJsonString(reply, &json);
  // A reply that has no JSON form fails before anything is sent, so the stream stays as it was.
  if (!s.ok()) {
    return Replay(absl::InvalidArgumentError(
        absl::StrCat("write to call ", call_id, ": ", std::string(s.message()))));
  }
  return Replay(Request(base_, "POST",
                        absl::StrCat("/boxes/", id_, "/api/calls/", call_id, "/messages"),
                        "{\"message\":" + json + "}", 200,
                        absl::StrCat("write to call ", call_id))
                    .status());
}

absl::Status TestBox::End(uint64_t call_id, const absl::Status& status) {
  // An OK status sends its code alone, as it has no message; any other sends the code's name and
  // the message.
  std::string body = status.ok()
                         ? "{\"code\":\"OK\"}"
                         : absl::StrCat("{\"code\":",
                                        Quote(absl::StatusCodeToString(status.code())),
                                        ",\"message\":", Quote(std::string(status.message())),
                                        "}");
  return Replay(Request(base_, "POST", absl::StrCat("/boxes/", id_, "/api/calls/", call_id, "/end"),
                        body, 200, absl::StrCat("end call ", call_id))
                    .status());
}

absl::StatusOr<std::string> TestBox::Export() {
  absl::StatusOr<rapidjson::Document> answer =
      Request(base_, "GET", absl::StrCat("/boxes/", id_, "/api/export"), "", 200, "export");
  if (!answer.ok()) return Replay(answer.status());
  // The text is written anew from the parsed answer, so its layout need not be the console's.
  return internal::Json(*answer);
}

}  // namespace zozurid::boxsim
