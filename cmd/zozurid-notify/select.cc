/*
 * Lists a user's devices through the gateway and decides which of them to notify.
 * findTargetDevices describes each listed device for the summary and records the chosen ones as
 * indexes into the reply, so the Selection must keep that reply for as long as the indexes are
 * used. DeviceAPIHost cuts a device's URL down to host and port for the description.
 */
#include "select.h"

#include <uriparser/Uri.h>

#include "absl/strings/str_cat.h"
#include "grpcpp/client_context.h"
#include "text.h"
#include "zozurid/sdk/error.h"

namespace zozurid::notify {

absl::StatusOr<std::string> DeviceAPIHost(absl::string_view url) {
  UriUriA uri;
  const char* error_pos = nullptr;
  const char* first = url.data();
  const char* after_last = url.data() + url.size();
  if (uriParseSingleUriExA(&uri, first, after_last, &error_pos) != URI_SUCCESS) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid URI: unexpected character at offset ",
        error_pos != nullptr ? error_pos - first : 0));
  }
  std::string host;
  // A URI that parses but has no host part gives an empty string with an OK status, not an error.
  if (uri.hostText.first != nullptr) {
    const char* begin = uri.hostText.first;
    const char* end = uri.hostText.afterLast;
    // The host text of an IP literal leaves out its brackets.
    if (begin > first && begin[-1] == '[' && end < after_last && *end == ']') {
      --begin;
      ++end;
    }
    host.assign(begin, end);
    if (uri.portText.first != nullptr &&
        uri.portText.afterLast != uri.portText.first) {
      absl::StrAppend(&host, ":",
                      absl::string_view(uri.portText.first,
                                        uri.portText.afterLast - uri.portText.first));
    }
  }
  uriFreeUriMembersA(&uri);
  return host;
}

DeviceInfo describeDevice(const EndDevice* device) {
  DeviceInfo info;
  if (device == nullptr) return info;
  info.UniqueDeviceID = device->unique_deivce_id();
  info.Name = device->name();
  info.RemarkName = device->remark_name();
  info.Model = device->model();
  info.IsOnline = device->is_online();
  info.IsMobile = device->is_mobile();
  info.IsTV = device->is_tv();
  // A URL that does not parse only leaves this one field at its default; the device is still
  // described.
  absl::StatusOr<std::string> host = DeviceAPIHost(device->device_api_url());
  if (host.ok()) info.DeviceAPIHost = std::move(*host);
  return info;
}

Selection findTargetDevices(sdk::Deadline deadline, sdk::APIGateway& gateway,
                            const std::string& uid,
                            const std::string& device_id) {
  Selection s;
  s.summary.UID = uid;
  s.summary.RequestedDeviceID = device_id;

  ::cloud::zozurid::apis::common::ListEndDeviceRequest request;
  request.set_uid(uid);
  grpc::ClientContext context;
  context.set_deadline(deadline);
  grpc::Status status = gateway.Devices->ListEndDevices(&context, request, &s.reply);
  if (!status.ok()) {
    s.reply.Clear();
    s.error = sdk::Wrap("list devices", sdk::FromGrpc(status));
    return s;
  }

  for (int i = 0; i < s.reply.devices_size(); ++i) {
    const EndDevice& device = s.reply.devices(i);
    s.summary.Devices.push_back(describeDevice(&device));
    // Such a device stays in the summary but is never a target, even when requested by its id.
    if (IsBlank(device.device_api_url())) continue;
    // Without a requested id each online device is chosen; a requested device is chosen even when
    // it is offline.
    const bool chosen = device_id.empty() ? device.is_online()
                                          : device.unique_deivce_id() == device_id;
    if (chosen) s.targets.push_back(i);
  }
  if (s.targets.empty()) {
    s.error = absl::NotFoundError(
        device_id.empty()
            ? absl::StrCat("no online devices found for uid ", Quote(uid))
            : absl::StrCat("no device found for uid ", Quote(uid),
                           " and device ", Quote(device_id)));
  }
  return s;
}

}  // namespace zozurid::notify
