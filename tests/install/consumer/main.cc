// A program built against the installed kit only. It includes the one
// client it uses, as an application that needs one service does, and names
// no other schema's code, yet every schema file must be registered once
// the kit is loaded.
#include <chrono>
#include <cstdio>
#include <string>

#include "google/protobuf/descriptor.h"
#include "grpcpp/create_channel.h"
#include "zozurid/sdk/clients/end_device.h"
#include "zozurid/sdk/error.h"
#include "zozurid/sdk/error_details.h"

int main() {
  const google::protobuf::DescriptorPool* pool =
      google::protobuf::DescriptorPool::generated_pool();
  int missing = 0;
  for (const char* file : {"sys/package_manager.proto", "sys/version.proto",
                           "common/security_context.proto", "common/end_device.proto",
                           "localdevice/notification.proto", "google/rpc/status.proto",
                           "google/rpc/error_details.proto"}) {
    if (pool->FindFileByName(file) == nullptr) {
      std::fprintf(stderr, "not registered: %s\n", file);
      ++missing;
    }
  }
  auto conn = grpc::CreateChannel("unix:///nonexistent.socket",
                                  grpc::InsecureChannelCredentials());
  auto devices = zozurid::sdk::common::NewEndDeviceServiceClient(conn);
  std::string code(zozurid::sdk::GrpcCodeName(grpc::StatusCode::NOT_FOUND));
  // A call's error details, as the kit reads them.
  google::rpc::RetryInfo retry;
  retry.mutable_retry_delay()->set_seconds(2);
  google::rpc::Status details;
  details.set_code(14);
  details.add_details()->PackFrom(retry);
  const auto delay = zozurid::sdk::RetryDelay(
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy", details.SerializeAsString()));
  if (devices == nullptr || code != "NotFound" || delay != std::chrono::seconds(2)) {
    std::fprintf(stderr, "kit: client %p, code name %s, retry delay %s\n",
                 static_cast<void*>(devices.get()), code.c_str(), delay ? "wrong" : "none");
    return 1;
  }
  std::printf("%s: kit linked, schemas registered\n", missing ? "FAIL" : "ok");
  return missing ? 1 : 0;
}
