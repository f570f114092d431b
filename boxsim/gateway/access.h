// How the emulated gateway applies a method's access annotation (the
// `scontext` option of its schema) to one call.
//
//   permissions  the calling application must hold every permission the
//                method names; the registry's "app": {"permissions": [...]}
//                lists those it holds (default: none)
//   user class   the calling user is the call metadata entry "x-zdlapi-uid"
//                (kCallerUidKey).  A call without it is let through with the
//                user class not judged.  Otherwise (an empty entry too) the
//                caller must be a user of the registry, and:
//                  NORMAL_USER  any user of the registry
//                  ADMIN_USER   a user with "role": "admin"
//                  TARGET_USER  the user the request is about: the field
//                               that the request type's target_uid_field
//                               names, else its text field "uid"; an
//                               admin passes too.  A request with neither
//                               is let through, not judged.
//   from backend only, not on behalf of another user:
//                let through, not judged (the emulator cannot tell)
//
// A refused call gets PERMISSION_DENIED that names what is missing, before
// any stub or built-in answer.

#ifndef ZOZURID_BOXSIM_GATEWAY_ACCESS_H_
#define ZOZURID_BOXSIM_GATEWAY_ACCESS_H_

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "common/security_context.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"

namespace boxsim {

// The call metadata key that carries the calling user's uid: the entry
// META_KEY_X_ZDLAPI_UID of SecurityContextMetaKey.
inline constexpr char kCallerUidKey[] = "x-zdlapi-uid";

struct AccessDecision {
  // The requirement in words ("permission USER_DOCUMENT; user class
  // TARGET_USER"); empty when the method declares none.
  std::string required;
  bool allowed = true;
  // Why, in words: "app holds USER_DOCUMENT", "missing permission
  // USER_DOCUMENT", "user class not judged: no x-zdlapi-uid".
  std::string decision;
  absl::Status refusal;  // PERMISSION_DENIED when not allowed
};

// The requirement of `r` in words, as above.
std::string RequirementWords(const ::cloud::zozurid::apis::common::SecurityContextRequire& r);

class AccessPolicy {
 public:
  // Whether the user `uid` is an admin; nullopt when `uid` is no user.
  using Users = std::function<std::optional<bool>(const std::string& uid)>;

  AccessPolicy() = default;  // no permissions, no users
  // `permissions`: names of Permission values the app holds; `users`: each
  // user of the registry, true for an admin.
  AccessPolicy(std::set<std::string> permissions, std::map<std::string, bool> users);
  // The users as `users` says at each call, so that users created, deleted
  // or given another role while the box runs are judged as they are then.
  // `users` is called on gRPC threads.
  AccessPolicy(std::set<std::string> permissions, Users users);

  // The decision on a call of `method` with `request` (of the method's
  // request type) from `caller_uid`: nullopt when the call names no caller;
  // an entry that is present names one, even when it is empty.
  AccessDecision Check(const google::protobuf::MethodDescriptor& method,
                       const google::protobuf::Message& request,
                       std::optional<absl::string_view> caller_uid) const;

 private:
  std::set<std::string> permissions_;
  Users users_;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_GATEWAY_ACCESS_H_
