// mount-disk: asks the box to mount a disk, and handles the refusal that
// an application meets when it does not hold the permission a method needs.
//
//   mount-disk UUID
//
// What this shows: the gateway checks the permissions that each method's
// schema requires (MountDisk requires USER_DOCUMENT) against those granted
// to the calling application, and refuses the call with PERMISSION_DENIED
// before the box does anything. A refusal is not a failure of the box:
// tell the user which permission the application lacks.
//
// Exit status: 0 when the disk was mounted, 3 when the box refused for a
// missing permission, 1 on any other error, 2 for bad usage.
#include <chrono>
#include <cstdio>
#include <string>

#include "common/peripheral_device.pb.h"
#include "google/protobuf/empty.pb.h"
#include "grpcpp/client_context.h"
#include "zozurid/sdk/clients.h"
#include "zozurid/sdk/error.h"
#include "zozurid/sdk/gateway.h"

namespace sdk = zozurid::sdk;
namespace common = cloud::zozurid::apis::common;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mount-disk UUID\n");
    return 2;
  }
  const sdk::Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  absl::StatusOr<std::unique_ptr<sdk::APIGateway>> gateway = sdk::NewAPIGateway(deadline);
  if (!gateway.ok()) {
    std::fprintf(stderr, "connect to the gateway: %s\n",
                 std::string(gateway.status().message()).c_str());
    return 1;
  }

  common::MountDiskRequest request;
  request.set_uuid(argv[1]);
  google::protobuf::Empty reply;
  grpc::ClientContext context;
  context.set_deadline(deadline);
  grpc::Status status = (*gateway)->PeripheralDevice->MountDisk(&context, request, &reply);
  (*gateway)->Close();  // ends any call still in flight

  switch (status.error_code()) {
    case grpc::StatusCode::OK:
      std::printf("disk %s mounted\n", argv[1]);
      return 0;
    case grpc::StatusCode::PERMISSION_DENIED:
      // The message names the missing permission.
      std::printf("cannot mount disk %s: the application lacks a permission (%s)\n", argv[1],
                  status.error_message().c_str());
      return 3;
    default:
      std::fprintf(stderr, "mount disk %s: %s\n", argv[1],
                   std::string(sdk::FromGrpc(status).message()).c_str());
      return 1;
  }
}
