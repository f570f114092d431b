/*
 * Reads the scenario fields of a stub entry and keeps the state that each scenario of a box has
 * reached. ReadStubScenario checks the texts up front; later Allows compares the state a stub
 * wants with the stored one, and Answered moves the scenario on. States equal to kScenarioStart
 * are not stored, so a missing entry means the start state.
 */
#include "boxsim/stubs/scenario.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/text.h"

namespace boxsim {

namespace {

constexpr size_t kMaxScenarioText = 200;

}  // namespace

bool GoodScenarioText(absl::string_view text) {
  // Where char is signed, bytes from 0x80 up, as in UTF-8 text, would be negative and fail the
  // test without the cast.
  return !text.empty() && text.size() <= kMaxScenarioText &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

absl::Status ReadStubScenario(const rapidjson::Value& v, const std::string& where,
                              StubScenario* out) {
  for (auto [key, text] : {std::pair{"scenario", &out->name}, {"state", &out->state},
                           {"newState", &out->new_state}}) {
    auto it = v.FindMember(key);
    if (it == v.MemberEnd()) continue;
    const std::string at = absl::StrCat(where, ".", key);
    if (!it->value.IsString()) {
      return json::Bad(at, absl::StrCat("must be a text, not ", json::TypeName(it->value)));
    }
    text->assign(it->value.GetString(), it->value.GetStringLength());
    if (!GoodScenarioText(*text)) {
      return json::Bad(at, absl::StrCat("must be 1 to ", kMaxScenarioText,
                                        " printable characters"));
    }
  }
  // An empty text was refused above, so empty here means left out. With both "state" and
  // "newState" given, the error points at "state".
  if (out->name.empty() && (!out->state.empty() || !out->new_state.empty())) {
    return json::Bad(absl::StrCat(where, out->state.empty() ? ".newState" : ".state"),
                     "needs \"scenario\", the scenario whose state it names");
  }
  return absl::OkStatus();
}

const std::string& ScenarioStates::Of(const std::string& name) const {
  // Never freed, so the reference handed out stays valid even while the program shuts down.
  static const std::string* start = new std::string(kScenarioStart);
  auto it = states_.find(name);
  return it == states_.end() ? *start : it->second;
}

void ScenarioStates::Set(const std::string& name, const std::string& state) {
  // Erasing keeps the map to scenarios that have moved.
  if (state == kScenarioStart) {
    states_.erase(name);
  } else {
    states_[name] = state;
  }
}

bool ScenarioStates::Allows(const StubScenario& s) const {
  return s.name.empty() || s.state.empty() || Of(s.name) == s.state;
}

std::string ScenarioStates::WhyNot(const StubScenario& s) const {
  return absl::StrCat("scenario ", Quote(s.name), " is in state ", Quote(Of(s.name)),
                      ", the stub needs ", Quote(s.state));
}

void ScenarioStates::Answered(const StubScenario& s) {
  if (!s.name.empty() && !s.new_state.empty()) Set(s.name, s.new_state);
}

}  // namespace boxsim
