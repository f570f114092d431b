/*
 * Functions that take a Writer append one JSON value to a buffer that their caller owns, so they
 * nest: StateJson and UserJson make the buffer, pass WriteDevice to WriteUsers for the devices,
 * and return the text. Outages and scenarios are built key by key, while faults, deliveries and
 * calls come as ready JSON text. Each function must end whatever it started, or the caller's next
 * key lands at the wrong depth.
 */
#include "boxsim/console/json_writers.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "boxsim/base/text.h"
#include "boxsim/box/export.h"
#include "boxsim/box/registry.h"

namespace boxsim {
namespace {

std::string Time(std::chrono::system_clock::time_point t) {
  // %E3S writes three decimals even when they are zero, so a time 7 ms past a second ends in
  // ".007Z". The Z is literal text, so the zone must stay UTC.
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", absl::FromChrono(t), absl::UTCTimeZone());
}

}  // namespace

void Text(Writer& w, absl::string_view s) { WriteJsonString(w, s); }

void WriteDevice(Writer& w, const DeviceState& d) {
  w.StartObject();
  w.Key("uid");
  Text(w, d.uid);
  WriteDeviceKeys(w, d);
  w.Key("deviceApiUrl");
  Text(w, d.listed.device_api_url());
  w.Key("fault");
  std::string fault = RegistryFaultJson(d.fault);
  // RawValue copies the text in without parsing or escaping it, so it must already be one whole
  // JSON value.
  w.RawValue(fault.data(), fault.size(), rapidjson::kObjectType);
  w.EndObject();
}

void WriteDelivery(Writer& w, const Delivery& d) {
  // The --log file's form; it carries no token.
  std::string json = DeliveryJson(d);
  w.RawValue(json.data(), json.size(), rapidjson::kObjectType);
}

void WriteCall(Writer& w, const GatewayCall& c) {
  // The --log file's form.
  std::string json = CallJson(c);
  w.RawValue(json.data(), json.size(), rapidjson::kObjectType);
}

void WriteOutage(Writer& w, const OutageState& o) {
  auto time = [&w](std::chrono::system_clock::time_point t) {
    Text(w, Time(t));
  };
  w.StartObject();
  w.Key("active");
  w.Bool(o.active);
  w.Key("startedAt");
  time(o.started);
  w.Key("endsAt");
  time(o.ends);
  w.Key("endedAt");
  if (o.ended) {
    time(*o.ended);
  } else {
    w.Null();
  }
  w.Key("error");
  // No error shows as null, unlike StateJson's "registryError", which is a string even when empty.
  if (o.error.empty()) {
    w.Null();
  } else {
    Text(w, o.error);
  }
  w.Key("keepsConnections");
  w.Bool(o.keeps_connections);
  w.EndObject();
}

std::string StateJson(const BoxState::Snapshot& s, Emulator& box) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("seed");
  // The seed is read from the box itself; the lists and the outage come from the snapshot.
  w.Uint64(box.stubs().seed());
  w.Key("outage");
  if (s.outage) {
    WriteOutage(w, *s.outage);
  } else {
    w.Null();
  }
  w.Key("users");
  WriteUsers(w, s, WriteDevice);
  w.Key("notifications");
  w.StartArray();
  // Goes backwards through the snapshot: deliveries a, b, c are written c, b, a, and so are the
  // calls below.
  for (auto it = s.deliveries.rbegin(); it != s.deliveries.rend(); ++it) WriteDelivery(w, *it);
  w.EndArray();
  w.Key("calls");
  w.StartArray();
  for (auto it = s.calls.rbegin(); it != s.calls.rend(); ++it) WriteCall(w, *it);
  w.EndArray();
  w.Key("registryError");
  Text(w, s.registry_error);
  w.Key("app");
  w.StartObject();
  w.Key("permissions");
  w.StartArray();
  for (const std::string& p : s.app_permissions) Text(w, p);
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return buf.GetString();
}

std::string UserJson(Emulator* box, const std::string& uid) {
  BoxState::Snapshot s = box->state().snapshot();
  // s is a copy of this function's own, so erasing the other users leaves the box as it is.
  std::erase_if(s.users, [&](const UserInfo& u) { return u.uid() != uid; });
  if (s.users.empty()) return "";
  rapidjson::StringBuffer buf;
  Writer w(buf);
  WriteUsers(w, s, WriteDevice);
  std::string list(buf.GetString(), buf.GetSize());
  // With one user left, the list is one object in brackets: "[{}]" has 4 characters, and substr(1,
  // 2) gives "{}".
  return list.substr(1, list.size() - 2);  // without its "[" and "]"
}

void WriteScenario(Writer& w, const StubTable::Scenario& s) {
  w.StartObject();
  w.Key("name");
  Text(w, s.name);
  w.Key("state");
  Text(w, s.state);
  w.EndObject();
}

std::string ScenariosJson(const std::vector<StubTable::Scenario>& scenarios) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("scenarios");
  w.StartArray();
  for (const StubTable::Scenario& s : scenarios) WriteScenario(w, s);
  w.EndArray();
  w.EndObject();
  return buf.GetString();
}

void WriteBox(Writer& w, Box& box, const std::string& console) {
  w.StartObject();
  w.Key("id");
  Text(w, box.id());
  w.Key("first");
  w.Bool(box.first());
  w.Key("gateway");
  Text(w, box.gateway());
  w.Key("console");
  Text(w, console);
  w.Key("created");
  Text(w, Time(box.created()));
  w.Key("lastUsed");
  Text(w, Time(box.last_used()));
  // A number here, where the state's "calls" is an array.
  w.Key("calls");
  w.Uint64(box.calls());
  w.EndObject();
}

}  // namespace boxsim
