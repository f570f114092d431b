/*
 * Reads quotas from JSON and judges calls against them with sliding windows. ParseQuota and
 * ParseMethodQuotas share ReadQuota, which enforces the ranges that Admit relies on. QuotaKey
 * turns a call into the key it counts under, and Admit keeps the times of the passed calls per
 * stub and key, answering a refusal with the time left to wait. Sweep keeps the map of windows
 * from growing with callers that have gone quiet.
 */
#include "boxsim/stubs/quota.h"

#include <algorithm>
#include <iterator>

#include "absl/strings/str_cat.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/text.h"
#include "boxsim/stubs/error_details.h"
#include "google/rpc/error_details.pb.h"

namespace boxsim {

using json::Bad;

namespace {

// The quota of the object `v`, which may also have the keys `also`.
absl::StatusOr<QuotaSpec> ReadQuota(const rapidjson::Value& v, const std::string& where,
                                    std::vector<absl::string_view> also) {
  if (!v.IsObject()) {
    return Bad(where, absl::StrCat("must be an object, not ", json::TypeName(v)));
  }
  also.insert(also.begin(), {"calls", "perMs", "by"});
  if (absl::Status s = json::OnlyKeys(v, where, also); !s.ok()) return s;
  QuotaSpec q;
  auto calls = v.FindMember("calls");
  if (calls == v.MemberEnd()) return Bad(where + ".calls", "is missing");
  // Admit looks at the oldest call of a full window, so a quota of 0 calls must not get through:
  // its window would be full while empty.
  if (!calls->value.IsInt() || calls->value.GetInt() < 1) {
    return Bad(where + ".calls", "must be a whole number of calls, 1 or more");
  }
  q.calls = calls->value.GetInt();
  auto per = v.FindMember("perMs");
  if (per == v.MemberEnd()) return Bad(where + ".perMs", "is missing");
  if (!per->value.IsInt64() || per->value.GetInt64() < 1 || per->value.GetInt64() > 86400000) {
    return Bad(where + ".perMs", "must be a whole number of milliseconds from 1 to 86400000");
  }
  q.per = std::chrono::milliseconds(per->value.GetInt64());
  // Without "by", by_method stays false and the quota counts by caller.
  if (auto by = v.FindMember("by"); by != v.MemberEnd()) {
    const bool uid = by->value.IsString() && by->value.GetString() == std::string("uid");
    q.by_method = by->value.IsString() && by->value.GetString() == std::string("method");
    if (!uid && !q.by_method) return Bad(where + ".by", "must be \"uid\" or \"method\"");
  }
  return q;
}

}  // namespace

absl::StatusOr<QuotaSpec> ParseQuota(const rapidjson::Value& v, const std::string& where) {
  return ReadQuota(v, where, {});
}

absl::StatusOr<std::vector<MethodQuota>> ParseMethodQuotas(const rapidjson::Value& v,
                                                           const std::string& where) {
  if (!v.IsArray()) {
    return Bad(where, absl::StrCat("must be an array of quotas, not ", json::TypeName(v)));
  }
  std::vector<MethodQuota> out;
  for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
    MethodQuota q;
    q.name = absl::StrCat(where, "[", i, "]");
    absl::StatusOr<QuotaSpec> spec = ReadQuota(v[i], q.name, {"method"});
    if (!spec.ok()) return spec.status();
    q.spec = *spec;
    std::string name;
    // ReadQuota has already refused an entry that is not an object, so looking up a member is
    // allowed here.
    if (!v[i].HasMember("method")) return Bad(q.name + ".method", "is missing");
    if (absl::Status s = json::GetText(v[i], "method", q.name, &name); !s.ok()) return s;
    q.method = FindGatewayMethod(name);
    if (q.method == nullptr) {
      return Bad(q.name + ".method", absl::StrCat("the gateway serves no method ", Quote(name)));
    }
    q.json = json::Write(v[i]);
    out.push_back(std::move(q));
  }
  return out;
}

std::string QuotaKey(const QuotaSpec& spec, const google::protobuf::MethodDescriptor& method,
                     const std::vector<std::pair<std::string, std::string>>& metadata) {
  if (spec.by_method) return MethodName(method);
  // The first entry with this exact lower-case key wins.
  for (const auto& [k, v] : metadata) {
    if (k == "x-zdlapi-uid") return v;
  }
  // Calls without a uid all share the empty key, and so one window.
  return "";
}

// Takes time in proportion to the calls that expire, not to all those kept. With 2 calls per 1000
// ms, passed at 0 and 300, a call at 600 is refused with a wait of 400 ms; at 1000 the first has
// left and a call passes.
absl::Status QuotaWindows::Admit(const std::string& stub_id, const QuotaSpec& spec,
                                 const std::string& key,
                                 std::chrono::steady_clock::time_point now) {
  // Twice as many windows as the last sweep left: sweeping again costs
  // no more than the windows added since.
  if (windows_.size() >= std::max<size_t>(64, 2 * swept_size_)) Sweep(now);
  // Made on first use, and only after the sweep: a sweep drops empty windows, which would leave
  // this reference dangling.
  Window& w = windows_[{stub_id, key}];
  // Kept with the window because Sweep has no QuotaSpec to ask.
  w.per = spec.per;
  std::deque<std::chrono::steady_clock::time_point>& window = w.calls;
  while (!window.empty() && window.front() + spec.per <= now) window.pop_front();
  // Only a call that passes is recorded, so retrying while refused does not lengthen the wait.
  if (window.size() < static_cast<size_t>(spec.calls)) {
    window.push_back(now);
    return absl::OkStatus();
  }
  // The oldest call in the window leaves it first.
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(window.front() + spec.per - now);
  const std::string subject =
      spec.by_method ? absl::StrCat("method:", key) : absl::StrCat("uid:", key);
  const std::string what = absl::StrCat(spec.calls, " calls per ", spec.per.count(), " ms");
  google::rpc::Status details;
  google::rpc::RetryInfo retry;
  // The wait is above zero, as expired calls were removed above. It is split into whole seconds
  // and the rest: 1.5 s becomes 1 and 500000000.
  retry.mutable_retry_delay()->set_seconds(wait.count() / 1000000000);
  retry.mutable_retry_delay()->set_nanos(static_cast<int32_t>(wait.count() % 1000000000));
  details.add_details()->PackFrom(retry);
  google::rpc::QuotaFailure failure;
  google::rpc::QuotaFailure::Violation* v = failure.add_violations();
  v->set_subject(subject);
  v->set_description(absl::StrCat(stub_id, ": quota of ", what));
  details.add_details()->PackFrom(failure);
  return WithDetails(absl::ResourceExhaustedError(absl::StrCat(
                         stub_id, ": quota of ", what, " exceeded for ", subject)),
                     std::move(details));
}

void QuotaWindows::Sweep(std::chrono::steady_clock::time_point now) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    const Window& w = it->second;
    // Calls are in time order, so once the newest has expired all have. erase gives the next
    // iterator, which keeps the loop valid.
    it = w.calls.empty() || w.calls.back() + w.per <= now ? windows_.erase(it) : std::next(it);
  }
  // Sets the next threshold in Admit: with 100 windows left, the next sweep comes at 200; with 10
  // left, at the minimum of 64.
  swept_size_ = windows_.size();
}

}  // namespace boxsim
