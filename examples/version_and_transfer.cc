// version-and-transfer: asks the box for its version, then follows one
// file-transfer task as the box reports its progress.
//
//   version-and-transfer TASK_ID
//
// What this shows:
//   - a unary call that takes google.protobuf.Empty (Version->Get);
//   - a server-stream call (FileTransfer->QueryTask): OpenStream sends the
//     request, and Recv gives each message, then either the end of the
//     stream (IsEndOfStream) or the error that ended it.
//
// Exit status: 0 when the stream ended normally, 1 on an error (including
// an error that ends the stream after some progress), 2 for bad usage.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "common/filetrans.pb.h"
#include "google/protobuf/empty.pb.h"
#include "grpcpp/client_context.h"
#include "sys/version.pb.h"
#include "zozurid/sdk/clients.h"
#include "zozurid/sdk/error.h"
#include "zozurid/sdk/gateway.h"
#include "zozurid/sdk/stream.h"

namespace sdk = zozurid::sdk;
namespace common = cloud::zozurid::apis::common;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: version-and-transfer TASK_ID\n");
    return 2;
  }
  const sdk::Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  absl::StatusOr<std::unique_ptr<sdk::APIGateway>> gateway = sdk::NewAPIGateway(deadline);
  if (!gateway.ok()) {
    std::fprintf(stderr, "connect to the gateway: %s\n",
                 std::string(gateway.status().message()).c_str());
    return 1;
  }
  sdk::APIGateway& gw = **gateway;

  // Unary: the box's version.
  {
    grpc::ClientContext context;
    context.set_deadline(deadline);
    cloud::zozurid::apis::sys::VersionInfo version;
    grpc::Status status = gw.Version->Get(&context, google::protobuf::Empty(), &version);
    if (!status.ok()) {
      std::fprintf(stderr, "version: %s\n", std::string(sdk::FromGrpc(status).message()).c_str());
      return 1;
    }
    std::printf("box version %s\n", version.version().c_str());
  }

  // Server stream: the task's progress, one message per change. The reader
  // keeps the call context, so it is handed over rather than kept here.
  common::TaskID task;
  task.set_id(argv[1]);
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(deadline);
  auto stream = sdk::OpenStream(*gw.FileTransfer, &sdk::common::FileTransferServiceClient::QueryTask,
                                std::move(context), task);
  for (;;) {
    absl::StatusOr<common::Task> update = stream->Recv();
    if (sdk::IsEndOfStream(update.status())) break;  // the box ended the stream normally
    if (!update.ok()) {
      // An error status from the box, or the deadline; earlier updates
      // were real progress.
      std::fprintf(stderr, "task %s: %s\n", argv[1],
                   std::string(update.status().message()).c_str());
      return 1;
    }
    std::printf("task %s: %s %s\n", argv[1], update->file_name().c_str(),
                common::TaskStatus_Name(update->status()).c_str());
  }
  gw.Close();  // ends any call still in flight
  return 0;
}
