// The JSON that the console answers with, written with RapidJSON: a box's
// state and what it is made of (devices, notifications, calls, the
// gateway's outage, users, scenarios), and a box as the list of boxes
// shows it.

#ifndef ZOZURID_BOXSIM_CONSOLE_JSON_WRITERS_H_
#define ZOZURID_BOXSIM_CONSOLE_JSON_WRITERS_H_

#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "boxsim/box/boxes.h"
#include "boxsim/box/emulator.h"
#include "boxsim/box/state.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/table.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace boxsim {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void Text(Writer& w, absl::string_view s);

// A device as the state shows it: "uid", the registry's device keys from
// "id" to "deviceApi", "deviceApiUrl" and "fault" (the registry's form).
void WriteDevice(Writer& w, const DeviceState& d);
// A notification, as a line of the --log file; it carries no token.
void WriteDelivery(Writer& w, const Delivery& d);
// A call, as a line of the --log file.
void WriteCall(Writer& w, const GatewayCall& c);

// The gateway's last outage as the state and its event show it:
//   {"active": true, "startedAt": "...Z", "endsAt": "...Z", "endedAt": null,
//    "error": null}
// ("error": why a gateway past its outage's end cannot serve again).
void WriteOutage(Writer& w, const OutageState& o);

// The box's state, and of the box itself its faults: the seed of its draws
// and its gateway's last outage.
std::string StateJson(const BoxState::Snapshot& s, Emulator& box);

// The user `uid` as /api/state shows it, as one JSON object; empty when
// there is none.
std::string UserJson(Emulator* box, const std::string& uid);

// {"name": ..., "state": ...}
void WriteScenario(Writer& w, const StubTable::Scenario& s);
// GET /api/scenarios: {"scenarios": [{"name": ..., "state": ...}, ...]}.
std::string ScenariosJson(const std::vector<StubTable::Scenario>& scenarios);

// A box as GET /api/boxes lists it, with its console at `console`.
void WriteBox(Writer& w, Box& box, const std::string& console);

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_CONSOLE_JSON_WRITERS_H_
