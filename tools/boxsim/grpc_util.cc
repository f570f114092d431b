#include "boxsim/grpc_util.h"

#include <grpc/support/log.h>

#include <mutex>
#include <string>
#include <vector>

#include "google/protobuf/stubs/logging.h"

namespace boxsim {

grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string FromBuffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  for (const grpc::Slice& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

grpc::Status ToGrpc(const absl::Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()),
                      std::string(status.message()));
}

void QuietLibraryLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function([](gpr_log_func_args*) {});
    // Protocol Buffers logs, for instance, each request whose text is not
    // valid UTF-8; such a request is refused with INVALID_ARGUMENT anyway.
    google::protobuf::SetLogHandler(nullptr);
  });
}

}  // namespace boxsim
