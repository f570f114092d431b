// Verification: whether a box's journal holds the calls a test expects, and
// when it does not, why (POST /api/verify; doc/testing.md).  A pattern
// names a method and, as a stub's conditions do (stubs.h), the fields its
// request must have and its caller:
//
//   {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
//    "match": {"uid": "alice"}, "uid": "alice", "atLeast": 1, "waitMs": 2000}
//   {"method": "cloud.zozurid.apis.localdevice.NotificationService/Notify",
//    "uid": "alice", "deviceId": "alice-phone", "match": {"title": "Hi"}, "count": 1}
//   {"sequence": [{"method": "cloud.zozurid.apis.common.EndDeviceService/ListEndDevices"},
//                 {"method": "cloud.zozurid.apis.localdevice.NotificationService/Notify",
//                  "deviceId": "alice-phone"}],
//    "waitMs": 5000}
//
// A pattern: "method", a gateway method or one of the device API's that the
// emulated devices serve (device.h's DeviceApiMethods); "match" and
// "metadata" as in a stub; "uid", short for "metadata": {"x-zdlapi-uid":
// UID}, compared with the journal's uid (the caller, "" for a call made on
// no one's behalf; for a device API's call, the device's user); "deviceId",
// the device of a device API's call.  The journal keeps of the metadata
// only the caller, and secret fields only as "[redacted]" (call_log.h): a
// pattern on another metadata key or on a field with a secret's name can
// never be verified, and is refused.
//
// One pattern comes with one of "count": N (exactly N calls), "atLeast": N
// and "atMost": N, whole numbers from 0; "atLeast": 1 when none is given.
// "sequence", a list of patterns, holds when calls that match them were
// made in that order (each started after the one before; others may come
// between).  "waitMs" (0 to 60000, default 0) waits for calls to come,
// until the count or the sequence holds; a count already above "atMost" or
// "count" answers at once, since more calls cannot lower it.
//
// Only calls that are done count, in the order they started.  A call whose
// request the journal cut short (over 64 KiB) cannot be compared with a
// "match": the count holds only when it holds whether such calls match or
// not, and a sequence does not count on them; the answer says how many
// could not be verified, and why.
//
// What it answers (Verdict::json):
//   {"count": 2}                                       the count holds
//   {"matched": [3, 7]}                                the sequence holds: its calls
//   {"error": "expected at least 1 call of M with match.uid \"alice\", got 0
//     (2 calls of the method did not match)", "count": 0, "matched": [],
//    "closest": [{"id": 7, "differences": ["match.uid is \"alice\", the request has \"bob\""]}]}
//   {"error": "expected sequence[1], a call of M, after call 3 (sequence[0]), got none
//     (...)", "index": 1, "matched": [3], "closest": [...]}
// "matched" lists the calls that matched (for a count, the newest ten,
// newest first); "closest" up to three calls of the method that did not
// match (for a sequence, of those after the previous match), those whose
// conditions held most first, the newest first among equals, each with
// every difference in the words of the closest-stub message (secrets
// redacted alike); empty when the count failed for too many calls.

#ifndef ZOZURID_BOXSIM_CONSOLE_VERIFY_H_
#define ZOZURID_BOXSIM_CONSOLE_VERIFY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "boxsim/box/state.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/stubs.h"

namespace boxsim {

class Verification {
 public:
  // Reads the body of a POST /api/verify; INVALID_ARGUMENT, naming the
  // place as stub errors do, for a bad one:
  //   match: no field "uidd" in cloud.zozurid.apis.common.UserID
  //   sequence[1].match.password: cannot be verified: the journal keeps ...
  //   atLeast: must be a whole number of calls, 0 or more
  static absl::StatusOr<Verification> Parse(absl::string_view body);

  // How long it may wait for calls; zero: it answers at once.
  std::chrono::milliseconds wait() const { return wait_; }
  // With "quietMs": the wait also ends once the box has had no call in
  // flight, and none done, for that long (BoxState::JournalQuiet).
  std::optional<std::chrono::milliseconds> quiet() const { return quiet_; }

  struct Verdict {
    bool holds = false;
    std::string json;  // as above
    // Whether calls that come later could make it hold.
    bool may_yet_hold = true;
  };

  // Compares the patterns with `calls`, the journal's calls in the order
  // they started.  What it learns of a done call is kept for the next
  // Check.
  Verdict Check(const std::vector<GatewayCall>& calls);

  // Checks `state`'s journal; while that does not hold and may yet, checks
  // again as calls end, until it holds, wait() is over, the box is quiet()
  // for long enough, or `give_up` (asked about every 200 ms) says so.
  Verdict Run(const BoxState& state, const std::function<bool()>& give_up);

 private:
  struct Pattern {
    std::shared_ptr<const Stub> conditions;  // method, match, metadata
    std::string method;                      // the full name
    std::optional<std::string> device_id;
    int match_conditions = 0;  // what Differences can count in "match"
    std::string words;         // "M with match.uid \"alice\""
  };

  // What one done call is to one pattern.
  struct Compared {
    enum class Is { kMatch, kOther, kUnverifiable } is = Is::kOther;
    int held = 0;  // the conditions that held
    std::vector<std::string> differences;
  };

  enum class Bound { kExactly, kAtLeast, kAtMost };

  Verification() = default;

  static absl::StatusOr<Pattern> ReadPattern(const rapidjson::Value& v, const std::string& where);
  // `call`, done, of the pattern's method, compared with `patterns_[i]`;
  // kept for the next Check.
  const Compared& Compare(size_t i, const GatewayCall& call);
  Verdict CheckCount(const std::vector<GatewayCall>& calls);
  Verdict CheckSequence(const std::vector<GatewayCall>& calls);
  // How the verdict says it waited, after `before`: "within 5000 ms", or
  // with quiet(), "by the time the box was quiet for 250 ms (at most
  // 60000 ms)"; empty when it did not wait.
  std::string Waited(absl::string_view before) const;
  // The calls of `calls` Run copies: those of the patterns' method, or all.
  Journal::Filter Filter() const;

  std::vector<Pattern> patterns_;
  bool sequence_ = false;
  Bound bound_ = Bound::kAtLeast;
  uint64_t n_ = 1;
  std::chrono::milliseconds wait_{0};
  std::optional<std::chrono::milliseconds> quiet_;
  std::vector<std::unordered_map<uint64_t, Compared>> known_;  // per pattern, by call id
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_CONSOLE_VERIFY_H_
