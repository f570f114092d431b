// A stub's quota: how many calls it answers in a window of time, per
// caller or per method, before it refuses them as a busy server does.
//
//   "quota": {"calls": 2, "perMs": 1000, "by": "uid"}
//
// Past "calls" calls in any "perMs" milliseconds (a sliding window) of one
// caller (x-zdlapi-uid; "by": "uid", the default) or of the method ("by":
// "method"), a call ends with RESOURCE_EXHAUSTED carrying a
// google.rpc.RetryInfo (the time until a call would pass) and a
// google.rpc.QuotaFailure that names the quota.  A refused call does not
// count against the window.
//
// The registry's "quotas" list holds quotas of whole methods, whatever
// answers their calls (a stub, the built-in answer, a proxy):
//
//   "quotas": [{"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
//               "calls": 10, "perMs": 1000, "by": "uid"}]
//
// A call of the method is judged by them, in order, before any stub is
// tried; the first that refuses it answers.

#ifndef ZOZURID_BOXSIM_STUBS_QUOTA_H_
#define ZOZURID_BOXSIM_STUBS_QUOTA_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "google/protobuf/descriptor.h"
#include "rapidjson/document.h"

namespace boxsim {

struct QuotaSpec {
  int calls = 0;
  std::chrono::milliseconds per{0};
  bool by_method = false;  // else by caller
};

// "quota" `v`, named `where` in errors (INVALID_ARGUMENT).
absl::StatusOr<QuotaSpec> ParseQuota(const rapidjson::Value& v, const std::string& where);

// A quota of a whole method: an entry of the registry's "quotas".
struct MethodQuota {
  std::string name;  // "quotas[0]": its place, which its refusals name
  const google::protobuf::MethodDescriptor* method = nullptr;
  QuotaSpec spec;
  std::string json;  // the entry as it was written, compact
};

// The registry's "quotas" list `v`, named `where` ("quotas") in errors.
absl::StatusOr<std::vector<MethodQuota>> ParseMethodQuotas(const rapidjson::Value& v,
                                                           const std::string& where);

// Whom a call counts against under `spec`: the method's full name, or the
// caller (x-zdlapi-uid of `metadata`, empty without).
std::string QuotaKey(const QuotaSpec& spec, const google::protobuf::MethodDescriptor& method,
                     const std::vector<std::pair<std::string, std::string>>& metadata);

// The windows of the quotas of one box's stubs.  Not thread-safe: the
// caller holds its own lock.
//
// A window whose calls have all passed out of it is dropped (an amortised
// sweep as the number of windows grows), so that the memory kept follows
// the callers of the last window's length, not every caller there was.
class QuotaWindows {
 public:
  // Whether one more call of the stub `stub_id` by `key` (the caller or the
  // method, as `spec` says) passes at `now`; counts it when it does.  When
  // it does not, the status to answer with (RESOURCE_EXHAUSTED, with its
  // details).  `now` never goes back from one call to the next.
  absl::Status Admit(const std::string& stub_id, const QuotaSpec& spec, const std::string& key,
                     std::chrono::steady_clock::time_point now);
  void Clear() {
    windows_.clear();
    swept_size_ = 0;
  }
  // Forgets the windows of the stub `stub_id` (a stub replaced).
  void Clear(const std::string& stub_id) {
    windows_.erase(windows_.lower_bound({stub_id, ""}),
                   windows_.lower_bound({stub_id + '\0', ""}));
  }
  // The windows kept.
  size_t size() const { return windows_.size(); }

 private:
  struct Window {
    std::chrono::milliseconds per{0};
    std::deque<std::chrono::steady_clock::time_point> calls;  // oldest first
  };
  // Drops every window whose calls have all passed at `now`.
  void Sweep(std::chrono::steady_clock::time_point now);

  std::map<std::pair<std::string, std::string>, Window> windows_;
  size_t swept_size_ = 0;  // windows kept after the last sweep
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_STUBS_QUOTA_H_
