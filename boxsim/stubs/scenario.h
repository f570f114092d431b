// Scenarios: stubs that take turns, so that a box answers a method
// differently as the calls go by.
//
//   {"method": "cloud.zozurid.apis.common.FileTransferService/QueryTask",
//    "scenario": "upload", "state": "Started", "newState": "Queued",
//    "reply": {"status": "Queued"}}
//   {"method": "cloud.zozurid.apis.common.FileTransferService/QueryTask",
//    "scenario": "upload", "state": "Queued", "newState": "Done",
//    "reply": {"status": "Transmitting"}}
//
// "scenario" names a scenario of the box; every scenario starts in the
// state "Started" (kScenarioStart), and a box's reset puts it back there.
// "state" (optional) makes the stub apply only while its scenario is in
// that state; without it the stub applies in any state.  "newState"
// (optional) is where answering moves the scenario.  "state" and
// "newState" need "scenario".  Names and states are texts of 1 to 200
// printable characters.  The states are the box's own: StubTable keeps
// them, and moves a scenario under the same lock as it chooses the stub,
// so that two calls never both see the state that a stub moves on from.

#ifndef ZOZURID_BOXSIM_STUBS_SCENARIO_H_
#define ZOZURID_BOXSIM_STUBS_SCENARIO_H_

#include <map>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "rapidjson/document.h"

namespace boxsim {

inline constexpr char kScenarioStart[] = "Started";

// A stub's place in a scenario; `name` empty when it has none.
struct StubScenario {
  std::string name;
  std::string state;      // the state it applies in; empty: any
  std::string new_state;  // where answering moves the scenario; empty: nowhere
};

// Reads "scenario", "state" and "newState" of the stub entry `v`, named
// `where` in errors ("stubs[1].state: needs \"scenario\"").
absl::Status ReadStubScenario(const rapidjson::Value& v, const std::string& where,
                              StubScenario* out);

// Whether `text` may name a scenario or a state (see above).
bool GoodScenarioText(absl::string_view text);

// The states of one box's scenarios.  Not thread-safe: its owner holds it
// under its own lock.
class ScenarioStates {
 public:
  // The state of scenario `name`: "Started" until it moves.
  const std::string& Of(const std::string& name) const;
  void Set(const std::string& name, const std::string& state);
  // Every scenario back to "Started".
  void Clear() { states_.clear(); }

  // Whether a stub in `s` may answer now.
  bool Allows(const StubScenario& s) const;
  // Why it may not: "scenario \"upload\" is in state \"Started\", the stub
  // needs \"Queued\"".
  std::string WhyNot(const StubScenario& s) const;
  // Moves the scenario of a stub in `s` that answered.
  void Answered(const StubScenario& s);

 private:
  std::map<std::string, std::string> states_;  // those not in "Started"
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_STUBS_SCENARIO_H_
