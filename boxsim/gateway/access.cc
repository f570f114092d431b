/*
 * Judges one call against the access requirement in its method's options, and words both the
 * requirement and the judgement. Check tests the permissions first, then the user class, then
 * notes the conditions it cannot judge; each step adds a phrase to one list, which becomes the
 * decision text. Check changes no member of the policy, and a refusal in one step does not stop
 * the later ones.
 */
#include "boxsim/gateway/access.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/text.h"

namespace boxsim {

namespace pb = ::google::protobuf;
namespace common = ::cloud::zozurid::apis::common;

namespace {

// A number that the schema's enum does not know comes out as its digits, so 999 would be held only
// if the permission set contained the text "999".
std::string PermissionName(int p) {
  const pb::EnumValueDescriptor* v = common::Permission_descriptor()->FindValueByNumber(p);
  return v != nullptr ? v->name() : absl::StrCat(p);
}

// The uid that a request is about, for TARGET_USER; empty when the request
// does not say.
std::string TargetUid(const pb::Message& request) {
  const pb::Descriptor* type = request.GetDescriptor();
  const pb::FieldDescriptor* f = nullptr;
  // The option gives a field number. When it is set but matches no field, f stays null and there
  // is no fallback to "uid".
  if (type->options().HasExtension(common::target_uid_field)) {
    f = type->FindFieldByNumber(type->options().GetExtension(common::target_uid_field));
  } else {
    f = type->FindFieldByName("uid");
  }
  // GetString by reflection is a fatal error on a repeated or non-string field, so those count as
  // naming no user.
  if (f == nullptr || f->is_repeated() || f->type() != pb::FieldDescriptor::TYPE_STRING) {
    return "";
  }
  return request.GetReflection()->GetString(request, f);
}

}  // namespace

// Two permissions A and B with ADMIN_USER give "permissions A, B; user class ADMIN_USER".
std::string RequirementWords(const common::SecurityContextRequire& r) {
  std::vector<std::string> parts;
  if (r.require_permissions_size() > 0) {
    std::vector<std::string> names;
    for (int p : r.require_permissions()) names.push_back(PermissionName(p));
    parts.push_back(absl::StrCat(names.size() == 1 ? "permission " : "permissions ",
                                 absl::StrJoin(names, ", ")));
  }
  if (r.require_user_class() != common::ANY_USER) {
    parts.push_back(absl::StrCat("user class ", common::UserClass_Name(r.require_user_class())));
  }
  if (r.require_from_backend()) parts.push_back("from backend only");
  if (r.disable_behalf_of_uid()) parts.push_back("not on behalf of another user");
  if (parts.empty()) return "annotated, no requirement";
  return absl::StrJoin(parts, "; ");
}

// The map moves into the lambda, so the users are fixed from construction on.
AccessPolicy::AccessPolicy(std::set<std::string> permissions, std::map<std::string, bool> users)
    : AccessPolicy(std::move(permissions),
                   [users = std::move(users)](const std::string& uid) -> std::optional<bool> {
                     auto it = users.find(uid);
                     if (it == users.end()) return std::nullopt;
                     return it->second;
                   }) {}

AccessPolicy::AccessPolicy(std::set<std::string> permissions, Users users)
    : permissions_(std::move(permissions)), users_(std::move(users)) {}

AccessDecision AccessPolicy::Check(const pb::MethodDescriptor& method,
                                   const pb::Message& request,
                                   std::optional<absl::string_view> caller) const {
  AccessDecision d;
  if (!method.options().HasExtension(common::scontext)) return d;
  const common::SecurityContextRequire& r = method.options().GetExtension(common::scontext);
  d.required = RequirementWords(r);
  std::vector<std::string> why;
  // Only the first refusal makes the status; later ones just extend the decision. A call that
  // lacks a permission and comes from a non-admin gets a status about the permission and a
  // decision that names both. The status is built before the text is moved away.
  auto refuse = [&](std::string what) {
    if (d.allowed) {
      d.allowed = false;
      d.refusal = absl::PermissionDeniedError(
          absl::StrCat(MethodName(method), ": ", what));
    }
    why.push_back(std::move(what));
  };

  if (r.require_permissions_size() > 0) {
    std::vector<std::string> missing, held;
    for (int p : r.require_permissions()) {
      std::string name = PermissionName(p);
      (permissions_.count(name) ? held : missing).push_back(name);
    }
    if (!missing.empty()) {
      refuse(absl::StrCat("missing permission ", absl::StrJoin(missing, ", "),
                          " (the registry's \"app\": {\"permissions\": [...]} lists those the "
                          "app holds)"));
    } else {
      why.push_back(absl::StrCat("app holds ", absl::StrJoin(held, ", ")));
    }
  }

  const common::UserClass cls = r.require_user_class();
  if (cls != common::ANY_USER) {
    // Absent and empty callers both read as "" here, so the test for a missing caller below must
    // look at the optional itself.
    const absl::string_view caller_uid = caller.value_or("");
    // Calling an empty std::function throws, so a policy without a user lookup treats a named
    // caller as unknown, which refuses the call.
    const std::optional<bool> admin =
        caller && users_ ? users_(std::string(caller_uid)) : std::nullopt;
    if (!caller) {
      why.push_back(absl::StrCat("user class not judged: no ", kCallerUidKey, " in the call"));
    } else if (!admin) {
      refuse(absl::StrCat("caller ", Quote(caller_uid), " is not a user of the registry"));
    } else if (*admin) {
      // Tested before the class is looked at, so an admin passes whichever class is required.
      why.push_back(absl::StrCat("caller ", Quote(caller_uid), " is an admin"));
    } else if (cls == common::ADMIN_USER) {
      refuse(absl::StrCat("caller ", Quote(caller_uid), " is not an admin"));
    } else if (cls == common::TARGET_USER) {
      std::string target = TargetUid(request);
      if (target.empty()) {
        why.push_back("user class not judged: the request names no user");
      } else if (target != caller_uid) {
        refuse(absl::StrCat("caller ", Quote(caller_uid), " is not the target user ",
                            Quote(target)));
      } else {
        why.push_back(absl::StrCat("caller ", Quote(caller_uid), " is the target user"));
      }
    } else {
      why.push_back(absl::StrCat("caller ", Quote(caller_uid), " is a user"));
    }
  }
  if (r.require_from_backend()) why.push_back("from backend only: not judged");
  if (r.disable_behalf_of_uid()) why.push_back("not on behalf of another user: not judged");
  // Stays empty when the annotation requires nothing, though the requirement text is then
  // "annotated, no requirement".
  d.decision = absl::StrJoin(why, "; ");
  return d;
}

}  // namespace boxsim
