// How the per-service client headers declare a service's client; see
// zozurid/sdk/clients.h.
#ifndef ZOZURID_SDK_CLIENTS_DECLARE_H_
#define ZOZURID_SDK_CLIENTS_DECLARE_H_

#include <memory>

#include "grpcpp/channel.h"
#include "grpcpp/support/sync_stream.h"

// Declares FooClient, NewFooClient and FooServer for the generated service
// Foo of the package cloud.zozurid.apis.Pkg.
#define ZOZURID_CLIENT(Pkg, Svc)                                                         \
  using Svc##Client = ::cloud::zozurid::apis::Pkg::Svc::StubInterface;                   \
  using Svc##Server = ::cloud::zozurid::apis::Pkg::Svc::Service;                         \
  inline std::unique_ptr<Svc##Client> New##Svc##Client(                                  \
      const std::shared_ptr<::grpc::ChannelInterface>& conn) {                           \
    return ::cloud::zozurid::apis::Pkg::Svc::NewStub(conn);                              \
  }

// Declares the reader Foo_BarClient and the sender Foo_BarServer of the
// server-stream RPC Bar of service Foo (needs zozurid/sdk/stream.h).
#define ZOZURID_STREAM(Svc, Rpc)                                           \
  using Svc##_##Rpc##Reply = ::zozurid::sdk::internal::StreamMethodTraits< \
      decltype(&Svc##Client::Rpc)>::ReplyType;                             \
  using Svc##_##Rpc##Client =                                              \
      ::zozurid::sdk::ServerStreamReader<Svc##_##Rpc##Reply>;              \
  using Svc##_##Rpc##Server = ::grpc::ServerWriter<Svc##_##Rpc##Reply>;

#endif  // ZOZURID_SDK_CLIENTS_DECLARE_H_
