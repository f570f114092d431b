/*
 * Turns box state into JSON text: one device as a compact object, or the whole box as an indented
 * document. Both share WriteDevice, a template over the writer type, so a device has the same keys
 * in either layout. Each call works only from its arguments and its own buffer.
 */
#include "boxsim/box/export.h"

#include "boxsim/base/text.h"
#include "boxsim/box/registry.h"
#include "rapidjson/document.h"
#include "rapidjson/prettywriter.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace boxsim {

namespace {

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

void Text(Writer& w, const std::string& s) { WriteJsonString(w, s); }

// Writes compact JSON that the box made itself (a fault, a stub as it was
// read) as part of the document `w` writes.
template <typename JsonWriter>
void Embed(JsonWriter& w, const std::string& json) {
  // Parsing and replaying the value, instead of copying its bytes, lets the writer apply its own
  // layout and separators; `json` must hold one valid JSON value.
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  doc.Accept(w);
}

template <typename JsonWriter>
void WriteDevice(JsonWriter& w, const DeviceState& d) {
  w.StartObject();
  WriteDeviceKeys(w, d);
  // A device without a fault gets no "fault" key at all, not an empty object.
  if (d.fault.any()) {
    w.Key("fault");
    Embed(w, RegistryFaultJson(d.fault));
  }
  w.EndObject();
}

}  // namespace

std::string DeviceJson(const DeviceState& device) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  WriteDevice(w, device);
  return std::string(buf.GetString(), buf.GetSize());
}

std::string ExportRegistryJson(const BoxState::Snapshot& state,
                               const std::vector<StubTable::Listed>& stubs,
                               const std::vector<MethodQuota>& quotas) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.SetIndent(' ', 2);
  w.StartObject();
  w.Key("app");
  w.StartObject();
  w.Key("permissions");
  w.StartArray();
  for (const std::string& p : state.app_permissions) Text(w, p);
  w.EndArray();
  w.EndObject();
  w.Key("users");
  WriteUsers(w, state, WriteDevice<Writer>);
  w.Key("stubs");
  w.StartArray();
  for (const StubTable::Listed& s : stubs) Embed(w, s.stub->json);
  w.EndArray();
  // With no quotas the key is left out, whereas "permissions" and "stubs" are written even as
  // empty arrays.
  if (!quotas.empty()) {
    w.Key("quotas");
    w.StartArray();
    for (const MethodQuota& q : quotas) Embed(w, q.json);
    w.EndArray();
  }
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

}  // namespace boxsim
