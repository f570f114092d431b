/*
 * Answers six UserManager calls from the users held in a BoxState. ServesUsers tells by service
 * and method name whether a call belongs here, and AnswerUsers then picks the handler by name and
 * casts the generic messages to their generated types. ListUIDs and QueryUserInfo fill the reply;
 * the other four handlers get no reply to fill and instead write `change`, once the state has
 * accepted the edit.
 */
#include "boxsim/box/users.h"

#include <algorithm>
#include <array>

#include "absl/strings/str_cat.h"
#include "boxsim/base/text.h"
#include "boxsim/box/registry.h"
#include "common/users.grpc.pb.h"

namespace boxsim {

namespace {

namespace common = ::cloud::zozurid::apis::common;
namespace pb = ::google::protobuf;
using pb::DynamicCastToGenerated;

// These names must match the chain of comparisons in AnswerUsers. A name added only here is
// accepted by ServesUsers and then gets UNIMPLEMENTED.
constexpr std::array<absl::string_view, 6> kBuiltIn = {
    "ListUIDs", "QueryUserInfo", "UpdateUserInfo", "ChangeRole", "DeleteUser", "CreateUser"};

// Takes the role as a plain number, so that one the enum does not declare can be refused before it
// is stored in a user.
absl::Status CheckRole(int role) {
  if (common::Role_IsValid(role)) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("role ", role, " is neither ROLE_NORMAL nor ROLE_ADMIN"));
}

absl::Status ListUIDs(const BoxState& state, common::ListUIDsReply* reply) {
  // add_uids appends, so the reply must come in empty; a box without users leaves it so.
  for (const UserInfo& user : state.Users()) reply->add_uids(user.uid());
  return absl::OkStatus();
}

absl::Status QueryUserInfo(const BoxState& state, const common::UserID& req, UserInfo* reply) {
  // The StatusOr holds its own UserInfo, which can therefore be moved into the reply without
  // touching the state's.
  absl::StatusOr<UserInfo> user = state.FindUser(req.uid());
  if (!user.ok()) return user.status();
  *reply = *std::move(user);
  return absl::OkStatus();
}

absl::Status UpdateUserInfo(BoxState& state, const common::UpdateUserInfoRequest& req,
                            std::string* change) {
  // The edit replaces the whole list of phone numbers and merges nothing: a user with two numbers
  // and a request with one ends up with one. The uid and the role are not touched.
  absl::StatusOr<UserInfo> user = state.UpdateUser(req.uid(), [&](UserInfo& u) {
    u.set_nickname(req.nickname());
    u.set_avatar(req.avatar());
    *u.mutable_phone_number() = req.phone_number();
  });
  if (!user.ok()) return user.status();
  *change = absl::StrCat("uid ", Quote(req.uid()), ": profile set: nickname ", Quote(req.nickname()),
                         ", avatar ", Quote(req.avatar()), ", ", req.phone_number_size(),
                         req.phone_number_size() == 1 ? " phone number" : " phone numbers");
  return absl::OkStatus();
}

absl::Status ChangeRole(BoxState& state, const common::ChangeRoleReqeust& req,
                        std::string* change) {
  // The role is judged before the user is looked up, so a bad role for an unknown uid gives
  // INVALID_ARGUMENT and not NOT_FOUND. It also makes sure that Role_Name below has a name to
  // write.
  if (absl::Status s = CheckRole(req.role()); !s.ok()) return s;
  absl::StatusOr<UserInfo> user =
      state.UpdateUser(req.uid(), [&](UserInfo& u) { u.set_role(req.role()); });
  if (!user.ok()) return user.status();
  *change = absl::StrCat("uid ", Quote(req.uid()), ": role set to ", common::Role_Name(req.role()));
  return absl::OkStatus();
}

absl::Status DeleteUser(BoxState& state, const common::DeleteUserRequest& req,
                        std::string* change) {
  // The state reports an unknown uid just as false, which becomes NOT_FOUND here.
  if (!state.DeleteUser(req.uid())) {
    return absl::NotFoundError(absl::StrCat("no user ", Quote(req.uid())));
  }
  *change = absl::StrCat("uid ", Quote(req.uid()), ": deleted with its devices");
  return absl::OkStatus();
}

absl::Status CreateUser(BoxState& state, const common::CreateUserRequest& req,
                        std::string* change) {
  // Checks run from the uid to the role to the state, and the first failure is the answer: a
  // request with both a bad uid and a bad role hears about the uid.
  if (req.uid().empty() || !CanBeCaller(req.uid())) {
    return absl::InvalidArgumentError(absl::StrCat(
        "uid ", Quote(req.uid()), " cannot name a caller: a uid is printable ASCII, "
        "as gRPC metadata (x-zdlapi-uid) carries it, and not empty"));
  }
  if (absl::Status s = CheckRole(req.role()); !s.ok()) return s;
  UserInfo user;
  user.set_uid(req.uid());
  user.set_role(req.role());
  // `user` is moved from here, so the change line below reads the uid and role from the request.
  if (absl::Status s = state.CreateUser(std::move(user)); !s.ok()) return s;
  *change = absl::StrCat("uid ", Quote(req.uid()), ": created, role ",
                         common::Role_Name(req.role()));
  return absl::OkStatus();
}

}  // namespace

bool ServesUsers(const pb::MethodDescriptor& method) {
  // The full service name is compared too, so a method of another service that happens to be
  // called DeleteUser is not taken for this one.
  return method.service()->full_name() == common::UserManager::service_full_name() &&
         std::find(kBuiltIn.begin(), kBuiltIn.end(), method.name()) != kBuiltIn.end();
}

absl::Status AnswerUsers(BoxState& state, const pb::MethodDescriptor& method,
                         const pb::Message& request, pb::Message* reply, std::string* change) {
  const std::string& name = method.name();
  if (name == "ListUIDs") {
    return ListUIDs(state, DynamicCastToGenerated<common::ListUIDsReply>(reply));
  }
  if (name == "QueryUserInfo") {
    // DynamicCastToGenerated gives null for a message that is not of the generated class, and the
    // result is used unchecked. Callers must pass the generated messages of the method's own
    // types.
    return QueryUserInfo(state, *DynamicCastToGenerated<common::UserID>(&request),
                         DynamicCastToGenerated<UserInfo>(reply));
  }
  if (name == "UpdateUserInfo") {
    return UpdateUserInfo(state, *DynamicCastToGenerated<common::UpdateUserInfoRequest>(&request),
                          change);
  }
  if (name == "ChangeRole") {
    return ChangeRole(state, *DynamicCastToGenerated<common::ChangeRoleReqeust>(&request), change);
  }
  if (name == "DeleteUser") {
    return DeleteUser(state, *DynamicCastToGenerated<common::DeleteUserRequest>(&request), change);
  }
  if (name == "CreateUser") {
    return CreateUser(state, *DynamicCastToGenerated<common::CreateUserRequest>(&request), change);
  }
  // Reached for a name that no branch above handles, such as one that ServesUsers would have
  // turned down.
  return absl::UnimplementedError(absl::StrCat("no built-in answer for ", method.full_name()));
}

}  // namespace boxsim
