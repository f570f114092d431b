// A box of the emulator for each test: TestBox opens a fresh box in a
// zozurid-boxsim emulator, adds stubs, reads the journal and verifies the
// calls that the code under test made, through the emulator's console API.
// Usable with any test framework; every failure is an absl::Status whose
// message says what was expected and what happened.
//
//   std::unique_ptr<TestBox> box = *TestBox::Open();
//   box->SetProcessGateway();                 // NewAPIGateway reaches this box
//   box->Stub(Method("cloud.zozurid.apis.sys.VersionInfoService/Get").Reply(info));
//   ... run the code under test ...
//   EXPECT_TRUE(box->Verify(Method("cloud.zozurid.apis.sys.VersionInfoService/Get"),
//                           Exactly(1)).ok());
//   EXPECT_TRUE(box->Forgotten().ok());      // no unanswered call, no unused stub
//
// Which emulator: the one whose console ZOZURID_BOXSIM_CONSOLE names
// (http://HOST:PORT) when that is set, as inside
// `zozurid-boxsim --console 127.0.0.1:0 -- ctest -j4`.  Otherwise the first
// Open starts one for the whole test program: $ZOZURID_BOXSIM when set,
// else the zozurid-boxsim installed beside this library, else the one on
// PATH, serving the built-in sample registry with --console 127.0.0.1:0,
// from any thread and at any time.  For that, a program linked with this
// library and started with no emulator around gets, as the library loads
// (before main, while it has a single thread), a private /vuzuzi of its
// own: a fresh tmpfs in a mount namespace of its own (and a user namespace
// when not root); the host's /vuzuzi is never read or written.  The
// emulator serves in it, so that the kit finds the credential files
// there, and so do the programs the test starts.  (Where that cannot be
// made, the first Open joins the emulator's own private /vuzuzi instead,
// which needs the program to have a single thread at that moment.)  The
// emulator stops when the program ends, however it ends (a watcher process
// stops it when the program's end of a pipe closes).
//
// A TestBox may be used from several threads at once.
#ifndef ZOZURID_BOXSIM_TESTING_H_
#define ZOZURID_BOXSIM_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "google/protobuf/message.h"

namespace zozurid::boxsim {

namespace internal {
// Reads `json` (Protocol Buffers JSON) into `m`: NOT_FOUND when it is
// empty, INVALID_ARGUMENT naming `what` when it is not a message of m's
// type (a field that m lacks included).
absl::Status ParseJson(const std::string& json, const char* what,
                       google::protobuf::Message* m);

struct ConditionAccess;
// An integer type that Condition and the comparisons take through int64_t
// or uint64_t, as its sign says.
template <class T>
using IfInteger = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int>;
template <class T>
auto Widen(T n) {
  if constexpr (std::is_signed_v<T>) {
    return static_cast<int64_t>(n);
  } else {
    return static_cast<uint64_t>(n);
  }
}
}  // namespace internal

// What a field of a call's request, or a value of its metadata, must be
// (Method::Field, Method::Metadata): a plain value, which it must equal, or
// a condition that the functions below make.  A message is its Protocol
// Buffers JSON; a message that does not convert, or a condition that cannot
// be written, is kept as a status, which Method::Json (and so Stub and
// Verify) returns.  The emulator reads a condition as a JSON object of
// operators ({"$gte": 1, "$lte": 100}), and checks them.
class Condition {
 public:
  Condition(const char* text);
  Condition(std::string text);
  Condition(bool value);
  Condition(int value);
  Condition(int64_t value);
  Condition(uint64_t value);
  // NaN and the infinities as Protocol Buffers JSON writes them ("NaN").
  Condition(double value);
  Condition(const google::protobuf::Message& message);
  // Other integer types (unsigned, long long, ...).
  template <class T, internal::IfInteger<T> = 0>
  Condition(T value) : Condition(internal::Widen(value)) {}
  // No other pointer, which would read as a bool.
  template <class T>
  Condition(const T* pointer) = delete;

 private:
  friend class Method;
  friend struct internal::ConditionAccess;
  Condition() = default;
  // As the emulator reads it: the plain value, or the object of operators.
  absl::StatusOr<std::string> Json() const;

  std::string plain_;                                           // JSON
  std::vector<std::pair<std::string, std::string>> operators_;  // "$gt", JSON
  absl::Status bad_;
};

// Texts: the whole matches the RE2 pattern `re`; it holds `text`; it
// begins with `prefix`; it ends with `suffix`.
Condition MatchesRegex(std::string re);
Condition HasSubstr(std::string text);
Condition StartsWith(std::string prefix);
Condition EndsWith(std::string suffix);

// Lists: one element like `element`; elements like `elements`, one each,
// in any order; `n` elements.
Condition Contains(Condition element);
Condition UnorderedElementsAre(std::vector<Condition> elements);
Condition SizeIs(size_t n);

// Numbers greater than `n`, at least, less than, at most `n` (exact for
// any 64-bit integer; a number that is not finite is INVALID_ARGUMENT).
Condition Gt(int64_t n);
Condition Gt(uint64_t n);
Condition Gt(double n);
Condition Ge(int64_t n);
Condition Ge(uint64_t n);
Condition Ge(double n);
Condition Lt(int64_t n);
Condition Lt(uint64_t n);
Condition Lt(double n);
Condition Le(int64_t n);
Condition Le(uint64_t n);
Condition Le(double n);
template <class T, internal::IfInteger<T> = 0>
Condition Gt(T n) {
  return Gt(internal::Widen(n));
}
template <class T, internal::IfInteger<T> = 0>
Condition Ge(T n) {
  return Ge(internal::Widen(n));
}
template <class T, internal::IfInteger<T> = 0>
Condition Lt(T n) {
  return Lt(internal::Widen(n));
}
template <class T, internal::IfInteger<T> = 0>
Condition Le(T n) {
  return Le(internal::Widen(n));
}

// A field that the request sets, or not; metadata that the call has, or
// not.
Condition IsSet();
Condition IsUnset();

// Like one of `conditions`; not like `c`; like every one of `conditions`,
// whose operators go in one object (a plain value as Eq's; the same
// operator twice is INVALID_ARGUMENT); equal to the plain `value`, even an
// object whose keys would read as operators (an operator condition as
// `value` is INVALID_ARGUMENT).
Condition AnyOf(std::vector<Condition> conditions);
Condition Not(Condition c);
Condition AllOf(std::vector<Condition> conditions);
Condition Eq(Condition value);

// Calls of one gateway method ("package.Service/Rpc"), as a stub answers
// them or as a verification counts them, built in steps:
//
//   Method("cloud.zozurid.apis.common.UserManager/QueryUserInfo")
//       .Match(user_id).Uid("alice").Times(1).Reply(user_info)
//
// Messages go to the emulator in Protocol Buffers JSON: a field at its
// default value is left out, and so is not matched on (Field and MatchJson
// can).
// The emulator checks the whole: a stub's or a pattern's fault comes back
// from Stub or Verify with the emulator's message.
class Method {
 public:
  explicit Method(std::string name);

  // The calls whose request has every field that `request` sets.
  Method& Match(const google::protobuf::Message& request);
  Method& MatchJson(std::string json_object);
  // The calls whose request has at `path` a value like `c`.  `path` names
  // fields from the request down, by JSON or schema names, dotted
  // ("task.name").  Field and Match (or MatchJson) combine in either order:
  // each Field sets its place in Match's object, making the messages on the
  // way and replacing what Match or an earlier Field put there.
  //
  //   Method("cloud.zozurid.apis.common.UserManager/UpdateUserInfo")
  //       .Field("nickname", StartsWith("backup-"))
  //       .Field("phoneNumber", Contains("555-0100"))
  //       .Uid(Not("alice"))
  //
  // An empty name, a place inside a field that is not a message (or that a
  // condition holds), and a MatchJson that is not an object are
  // INVALID_ARGUMENT from Json.
  Method& Field(std::string path, Condition c);
  // The calls whose metadata has `key` with a value like `value` (a text,
  // or a condition on texts); Uid is the caller (x-zdlapi-uid).
  Method& Metadata(std::string key, Condition value);
  Method& Uid(Condition uid);
  // Verification only: the device of a device API's call.
  Method& DeviceId(std::string device_id);

  // Stubs only: what the stub answers, and how often.
  Method& Reply(const google::protobuf::Message& reply);
  Method& Replies(const std::vector<const google::protobuf::Message*>& replies);
  Method& ReplyJson(std::string json);
  // The call fails with `code` and `message` (after any replies).
  // With `details`, messages of google/rpc/error_details.proto
  // (google::rpc::RetryInfo, ...) that the status carries, in order.
  Method& Error(absl::StatusCode code, std::string message,
                const std::vector<const google::protobuf::Message*>& details = {});
  // The stub answers `n` calls, then passes over the rest.
  Method& Times(int n);
  // Stubs of the method are tried higher priority first (default 0), and
  // those of equal priority in their order: the latest added first, then
  // the registry's.
  Method& Priority(int priority);
  // The answer comes after `delay`; or after a delay drawn per call (from
  // the box's seed): uniform from `min` to `max`, or log-normal around
  // `median` with `sigma`, at most `max`.
  Method& Delay(absl::Duration delay);
  Method& DelayUniform(absl::Duration min, absl::Duration max);
  Method& DelayLogNormal(absl::Duration median, double sigma, absl::Duration max);
  // The answer's initial and trailing metadata (the trailer with an error
  // too): lower-case keys, printable ASCII texts.
  Method& Header(std::string key, std::string value);
  Method& Trailer(std::string key, std::string value);
  // The stub applies to a call it matches with probability `p` (more than
  // 0, less than 1), drawn from the box's seed.
  Method& Chance(double p);
  // Streams of replies: the stream breaks after `n` replies as a lost
  // connection breaks it (UNAVAILABLE); `delay` passes between replies;
  // Hold keeps the stream open after its replies, for the test to write to
  // and end.
  Method& BreakAfter(int n);
  Method& MessageDelay(absl::Duration delay);
  Method& Hold();
  // The stub answers at most `calls` calls in any `per`, of each caller
  // (kCaller) or of the method (kMethod); past them a call ends with
  // RESOURCE_EXHAUSTED, as a busy server's.
  enum class QuotaBy { kCaller, kMethod };
  Method& Quota(int calls, absl::Duration per, QuotaBy by = QuotaBy::kCaller);
  // The stub takes part in scenario `name`: it applies only while the
  // scenario is in `state` ("" : in any state), and answering moves the
  // scenario to `new_state` ("": it stays).  Every scenario starts in
  // "Started".
  Method& Scenario(std::string name, std::string state = "", std::string new_state = "");

  // The stub or pattern as the console reads it (a JSON object); the first
  // message or condition that did not convert, if any, as the status.
  absl::StatusOr<std::string> Json() const;

 private:
  // Whether `json` converted; the first that did not is kept as bad_.
  bool Converted(const absl::StatusOr<std::string>& json);
  void Set(const std::string& key, std::string json);

  std::string name_;
  std::vector<std::pair<std::string, std::string>> fields_;        // key, JSON value
  std::vector<std::pair<std::string, std::string>> match_fields_;  // Field: path, JSON value
  std::vector<std::pair<std::string, std::string>> metadata_;      // key, JSON value
  std::vector<std::pair<std::string, std::string>> header_, trailer_;  // key, text
  absl::Status bad_;  // the first message or condition that did not convert
};

// How many calls a verification expects.
struct CallCount {
  enum class Kind { kExactly, kAtLeast, kAtMost };
  Kind kind;
  int n;
};
inline CallCount Exactly(int n) { return {CallCount::Kind::kExactly, n}; }
inline CallCount AtLeast(int n) { return {CallCount::Kind::kAtLeast, n}; }
inline CallCount AtMost(int n) { return {CallCount::Kind::kAtMost, n}; }

// One call of the box's journal (doc/testing.md, "The journal").
struct Call {
  uint64_t id = 0;
  std::string method;     // package.Service/Rpc
  std::string transport;  // unix, tcp, console or device
  std::string device_id;  // a device API's call only
  std::string uid;        // the caller (x-zdlapi-uid); "" without
  bool in_flight = false;
  absl::StatusCode code = absl::StatusCode::kUnknown;  // how it ended
  std::string message;
  std::string stub;         // the stub that answered ("api-1"), "" for none
  std::string answered_by;  // a stub's id, "built-in", "proxy" or ""
  bool cut = false;         // the journal left part of the call out
  // Protocol Buffers JSON, "" when there was none; a client stream's
  // requests and a server stream's replies as a JSON list.  Fields with a
  // secret's name read "[redacted]".
  std::string request_json;
  std::string reply_json;
  std::vector<std::string> replies_json;

  // The request and replies as messages of their generated types:
  // NOT_FOUND when the call has none, INVALID_ARGUMENT when the JSON is not
  // one of M (a field that M lacks, a request cut short).
  template <class M>
  absl::StatusOr<M> request_as() const {
    return Parse<M>(request_json, "request");
  }
  template <class M>
  absl::StatusOr<M> reply_as() const {
    return Parse<M>(reply_json, "reply");
  }
  template <class M>
  absl::StatusOr<std::vector<M>> replies_as() const {
    std::vector<M> out;
    for (const std::string& r : replies_json) {
      absl::StatusOr<M> m = Parse<M>(r, "replies");
      if (!m.ok()) return m.status();
      out.push_back(*std::move(m));
    }
    return out;
  }

 private:
  template <class M>
  absl::StatusOr<M> Parse(const std::string& json, const char* what) const {
    M m;
    absl::Status s = internal::ParseJson(json, what, &m);
    if (!s.ok()) return s;
    return m;
  }
};

class TestBox {
 public:
  // A fresh box as the emulator's registry describes it, or of the
  // registry `registry_json` (checked as --registry is: a bad one is
  // INVALID_ARGUMENT with the emulator's message).  UNAVAILABLE when no
  // emulator can be reached or started, saying why.
  //
  // `seed` seeds the box's draws ("chance", drawn delays): a box opened
  // with the seed of a failed run draws as that run's box did.  Without
  // one, ZOZURID_BOXSIM_SEED (a whole number) when set, else a random
  // seed; seed() says which, and every failure of the box's calls below
  // names the box and its seed and how to run again with it:
  //   ... (box b7, seed 8301; run again with ZOZURID_BOXSIM_SEED=8301)
  static absl::StatusOr<std::unique_ptr<TestBox>> Open(
      const std::string& registry_json = "", std::optional<uint64_t> seed = std::nullopt);

  TestBox(const TestBox&) = delete;
  TestBox& operator=(const TestBox&) = delete;
  // Closes the box (DELETE /api/boxes/ID): its gateway and devices stop.
  ~TestBox();

  const std::string& id() const { return id_; }
  // The seed of the box's draws.
  uint64_t seed() const { return seed_; }
  // The box's gateway, HOST:PORT, without transport security.
  const std::string& gateway() const { return gateway_; }
  // The box's own console API: its routes under URL/api/...
  // (http://HOST:PORT/boxes/ID).
  const std::string& console() const { return console_; }

  // The environment of this process with VUZUZI_API_GATEWAY_ADDRESS set to
  // this box's gateway and ZOZURID_BOXSIM_CONSOLE to its console(), as
  // NAME=VALUE strings for execve and the like: a child process started
  // with it talks to this box (its /api/... requests are this box's), and
  // a TestBox opened in it opens another box in the same emulator.
  std::vector<std::string> Environment() const;

  // Sets VUZUZI_API_GATEWAY_ADDRESS in this process, so that the kit's
  // NewAPIGateway reaches this box.  The environment is the process's: tests
  // that run at once in one process cannot each point the kit at their own
  // box so (ctest runs each test case of gtest_discover_tests as a process
  // of its own, and so -j N is safe).
  void SetProcessGateway() const;

  // Adds stubs, tried before every stub there is, in their order; returns
  // their ids ("api-1", ...).  `json` is a JSON list of stubs in the
  // registry's form.  The batch is checked whole: INVALID_ARGUMENT with the
  // emulator's message, and nothing added.
  absl::StatusOr<std::vector<std::string>> AddStubs(const std::string& json);
  absl::StatusOr<std::string> Stub(const Method& stub);
  absl::Status RemoveStub(const std::string& id);

  // The journal's calls, in the order they started: all, or those of
  // methods whose full name holds `method`.
  absl::StatusOr<std::vector<Call>> Calls(const std::string& method = "");
  // Waits until `n` of those calls are done and returns them all;
  // DEADLINE_EXCEEDED, saying how many there were, when they are not done
  // in time.  By default (an infinite `timeout`) it waits as long as calls
  // come: while the box has a call in flight, and until none has started or
  // ended for 250 ms (at most 60 s), so that a wait that cannot hold fails
  // in well under a second once the code under test is done.  A finite
  // `timeout` (at most 60 s) waits that long for calls that come later,
  // whatever the box does meanwhile.
  absl::StatusOr<std::vector<Call>> WaitForCalls(int n, const std::string& method = "",
                                                 absl::Duration timeout = absl::InfiniteDuration());

  // Whether the journal holds `count` calls like `calls`, waiting for them
  // to come as WaitForCalls waits (by default, while calls come; a finite
  // `wait`, that long); a sequence: calls like each in that order, others
  // between them or not.  The answer comes as soon as the count holds (or
  // can no longer hold: too many already).  Only calls done count, and a
  // call whose reply the client already has may still be finishing in the
  // box: hence the wait, which a count that holds does not spend.  A miss is FAILED_PRECONDITION whose message says
  // what was expected, what the journal holds, and the closest calls with
  // each of their differences, one per line; a bad pattern is
  // INVALID_ARGUMENT.
  absl::Status Verify(const Method& calls, CallCount count = AtLeast(1),
                      absl::Duration wait = absl::InfiniteDuration());
  absl::Status VerifySequence(const std::vector<Method>& calls,
                              absl::Duration wait = absl::InfiniteDuration());

  // What a test forgot: FAILED_PRECONDITION naming each call that nothing
  // answered and each added stub that answered no call, one per line; under
  // each such stub, the calls of its method that came closest, each with
  // every way it differs from the stub (as Verify says it) and the answer
  // it got instead:
  //   stub api-1 of cloud.zozurid.apis.common.UserManager/QueryUserInfo answered no call
  //     closest: call 1 (uid "alice", request {"uid":"alice"}), answered by the box's
  //     built-in service: metadata x-zdlapi-uid is "bob", the call has "alice"
  absl::Status Forgotten();

  // The box back as its registry says: added stubs gone, empty journal.
  absl::Status Reset();

  // An outage: the gateway down for `length` (1 ms to 10 min); EndOutage
  // ends it now.  Either way every call of the application fails with
  // UNAVAILABLE meanwhile.  kKeepConnections (the default): the gateway
  // keeps its connections and answers each call at once with UNAVAILABLE,
  // so the application's connection is answered again as soon as the
  // outage ends.  kRefuseConnections: its addresses refuse connections, as
  // a box that restarts does; a gRPC client then waits out its reconnect
  // backoff (about 1 s, growing with each refusal) before it dials again,
  // so that its next answered call may come seconds after the outage
  // ends (the testing guide says what an application can set).
  enum class OutageKind { kKeepConnections, kRefuseConnections };
  absl::Status Outage(absl::Duration length, OutageKind kind = OutageKind::kKeepConnections);
  absl::Status EndOutage();

  // The state of scenario `name` ("Started" until a stub moves it), and
  // setting it; NOT_FOUND for a scenario that no stub names.
  absl::StatusOr<std::string> ScenarioState(const std::string& name);
  absl::Status SetScenarioState(const std::string& name, const std::string& state);

  // Streams held open (Method::Hold): waits for one of a method whose full
  // name holds `method` to open (as WaitForCalls waits), then the test
  // writes replies to it by its call's id and ends it with a status (OK,
  // or an error, after the replies written).
  absl::StatusOr<Call> WaitForHeld(const std::string& method = "",
                                   absl::Duration timeout = absl::InfiniteDuration());
  absl::Status Write(uint64_t call_id, const google::protobuf::Message& reply);
  absl::Status End(uint64_t call_id, const absl::Status& status = absl::OkStatus());

  // The box as it is now, as a registry (JSON) that Open takes again.
  absl::StatusOr<std::string> Export();

 private:
  TestBox(std::string base, std::string id, std::string gateway, uint64_t seed);
  // `s` with the box, its seed and how to replay it after its message.
  absl::Status Replay(absl::Status s) const;
  template <class T>
  absl::StatusOr<T> Replay(absl::StatusOr<T> s) const {
    if (s.ok()) return s;
    return Replay(s.status());
  }

  std::string base_;  // the emulator's console, http://HOST:PORT
  std::string id_;
  uint64_t seed_ = 0;
  std::string gateway_;
  std::string console_;
};

}  // namespace zozurid::boxsim

#endif  // ZOZURID_BOXSIM_TESTING_H_
