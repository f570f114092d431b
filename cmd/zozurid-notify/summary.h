// The summary that the command writes to standard output.
#ifndef ZOZURID_NOTIFY_SUMMARY_H_
#define ZOZURID_NOTIFY_SUMMARY_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zozurid::notify {

// One end device as the summary shows it.
struct DeviceInfo {
  std::string UniqueDeviceID;
  std::string Name;
  std::string RemarkName;
  std::string Model;
  std::string DeviceAPIHost;
  bool IsOnline = false;
  bool IsMobile = false;
  bool IsTV = false;
};

// The outcome for one target device.
struct DeviceSendResult {
  DeviceInfo Device;
  bool OK = false;
  std::string Error;
};

struct SendResult {
  std::string UID;
  std::string RequestedDeviceID;
  std::vector<DeviceInfo> Devices;
  std::vector<DeviceSendResult> Targets;
  int64_t SuccessCount = 0;
  int64_t FailureCount = 0;
};

// The compact JSON form of `result` followed by one line feed. Keys keep
// the order of the members; optional texts are left out when empty and
// empty lists are written as null. Strings escape <, > and &, U+2028 and
// U+2029, and write each byte that is not valid UTF-8 as \ufffd.
std::string EncodeSummary(const SendResult& result);

}  // namespace zozurid::notify

#endif  // ZOZURID_NOTIFY_SUMMARY_H_
