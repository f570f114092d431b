// What generic gRPC tools need of the emulated gateway: server reflection
// (grpc.reflection.v1alpha.ServerReflection and grpc.reflection.v1's, which
// tools try first) and gRPC's own health service (grpc.health.v1.Health,
// SERVING for "").  With them a tool that has no schema file lists the
// gateway's services, fetches the schema files that declare them and calls
// any method.
//
// Reflection lists every gateway service (gateway_schema.h), the health
// service and itself, and describes every schema file linked into the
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

#include <grpcpp/server_builder.h>

namespace boxsim {

class GenericTools {
 public:
  GenericTools();
  ~GenericTools();
  GenericTools(const GenericTools&) = delete;
  GenericTools& operator=(const GenericTools&) = delete;

  // Registers reflection on `builder`, and makes the server built from it
  // serve health.  gRPC switches its health service on for the whole
  // process: every server built from then on serves it too.  The tools
  // must outlive the server.
  void AddTo(grpc::ServerBuilder& builder);

 private:
  std::unique_ptr<grpc::Service> v1alpha_;
  std::unique_ptr<grpc::Service> v1_;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_GATEWAY_REFLECTION_H_
