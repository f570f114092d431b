// What generic gRPC tools need of the emulated gateway: server reflection
// (grpc.reflection.v1alpha.ServerReflection and grpc.reflection.v1's, which
// tools try first) and gRPC's own health service (grpc.health.v1.Health,
// SERVING for "" and for each service that reflection lists, NOT_FOUND for
// any other name, in Check and Watch alike).  With them a tool that has no schema file lists the
// gateway's services, fetches the schema files that declare them and calls
// any method.  A device API's server serves them too, for its own services.
//
// Reflection lists the server's services (by default every gateway
// service, base/schema.h's GatewayServices), the health service and
// itself, and describes every schema file linked into the
// program, each answer with the files it imports, directly or not, that
// the stream has not carried yet.  An unknown file, symbol, type or
// extension is answered with NOT_FOUND in error_response, and the stream
// goes on: one response per request until the client half-closes.
//
// Both are services of their own on the gateway's server, beside the
// gateway's generic service, so their calls never reach it: they are not
// access-checked and not reported as gateway calls.

#ifndef ZOZURID_BOXSIM_GATEWAY_REFLECTION_H_
#define ZOZURID_BOXSIM_GATEWAY_REFLECTION_H_

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "google/protobuf/descriptor.h"

namespace boxsim {

class GenericTools {
 public:
  // For the gateway's server: every gateway service.
  GenericTools();
  // For a server of `services`.
  explicit GenericTools(const std::vector<const google::protobuf::ServiceDescriptor*>& services);
  ~GenericTools();
  GenericTools(const GenericTools&) = delete;
  GenericTools& operator=(const GenericTools&) = delete;

  // Registers reflection on `builder`, and makes the server built from it
  // serve health.  gRPC switches its health service on for the whole
  // process: every server built from then on serves it too.  The tools
  // must outlive the server.
  void AddTo(grpc::ServerBuilder& builder);

  // Has the health service of `server`, built from a builder given to
  // AddTo, answer SERVING for each service that reflection lists.
  void ServeHealth(grpc::Server& server) const;

 private:
  std::shared_ptr<const std::vector<std::string>> services_;
  std::unique_ptr<grpc::Service> v1alpha_;
  std::unique_ptr<grpc::Service> v1_;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_GATEWAY_REFLECTION_H_
