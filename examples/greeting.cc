/*
 * Builds a greeting from one QueryUserInfo call and keeps nothing between calls; the uid serves as
 * request, metadata entry and fallback name.
 */
#include "greeting.h"

#include "common/users.pb.h"
#include "grpcpp/client_context.h"

namespace common = cloud::zozurid::apis::common;

std::string Greeting(zozurid::sdk::APIGateway& gateway, const std::string& uid,
                     zozurid::sdk::Deadline deadline) {
  common::UserID request;
  request.set_uid(uid);
  common::UserInfo info;
  // A client context serves a single call, so each greeting makes its own.
  grpc::ClientContext context;
  context.set_deadline(deadline);
  // The user on whose behalf the application calls.
  context.AddMetadata("x-zdlapi-uid", uid);
  grpc::Status status = gateway.Users->QueryUserInfo(&context, request, &info);
  if (!status.ok() || info.nickname().empty()) return "Hello, " + uid + "!";
  return "Hello, " + info.nickname() + "!";
}
