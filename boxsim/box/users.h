// The built-in answers of common.UserManager: the box's users (state.h),
// listed, described and changed in memory, so that an application sees
// the users of its registry and what it did to them.
//
//   ListUIDs        every uid, in the order the users were added
//   QueryUserInfo   the user's uid, role and profile (nickname, avatar,
//                   phone numbers, has_app_install_permission)
//   UpdateUserInfo  sets the nickname, the avatar and the phone numbers to
//                   the request's (an empty one clears it)
//   ChangeRole      sets the role
//   DeleteUser      drops the user and its devices (clear_user_data does no
//                   more: the box keeps no data of its users)
//   CreateUser      adds a user with the role, an empty profile and no
//                   devices (the password is not kept); ALREADY_EXISTS for
//                   a uid that is taken, INVALID_ARGUMENT for one that is
//                   empty or not printable ASCII (registry.h's CanBeCaller)
//
// A uid that is no user is NOT_FOUND; a role other than ROLE_NORMAL and
// ROLE_ADMIN INVALID_ARGUMENT.  The access policy judges callers by the
// users as they are (access.h), so a user made admin passes ADMIN_USER from
// then on and a deleted one is refused.  ResetPassword, ForceResetPassword
// and CheckPassword are not built in: the box keeps no passwords, and stubs
// answer them.

#ifndef ZOZURID_BOXSIM_BOX_USERS_H_
#define ZOZURID_BOXSIM_BOX_USERS_H_

#include <string>

#include "absl/status/status.h"
#include "boxsim/box/state.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"

namespace boxsim {

// Whether UserManager's built-in answers cover `method`.
bool ServesUsers(const google::protobuf::MethodDescriptor& method);

// Answers a call of `method` (ServesUsers) with `request` into `reply`, the
// generated messages of its types, from and on `state`.  A call that
// changed a user sets `change` to a line that says what, e.g.
// `uid "bob": role set to ROLE_ADMIN`; otherwise leaves it alone.
absl::Status AnswerUsers(BoxState& state, const google::protobuf::MethodDescriptor& method,
                         const google::protobuf::Message& request,
                         google::protobuf::Message* reply, std::string* change);

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BOX_USERS_H_
