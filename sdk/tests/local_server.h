// An in-process gRPC server for tests, on a free loopback port, in plain
// text.
#ifndef ZOZURID_SDK_TESTS_LOCAL_SERVER_H_
#define ZOZURID_SDK_TESTS_LOCAL_SERVER_H_

#include <initializer_list>
#include <memory>
#include <string>

#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"

namespace zozurid::sdk {

// Serves `services`; sets *address to the server's "127.0.0.1:port". Null
// when the server cannot start.
inline std::unique_ptr<grpc::Server> StartLocalServer(
    std::initializer_list<grpc::Service*> services, std::string* address) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  for (grpc::Service* service : services) builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  *address = "127.0.0.1:" + std::to_string(port);
  return server;
}

}  // namespace zozurid::sdk

#endif  // ZOZURID_SDK_TESTS_LOCAL_SERVER_H_
