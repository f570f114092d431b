#include "boxsim/grpc_util.h"

#include <grpc/support/log.h>

#include <string>

namespace boxsim {

grpc::Status ToGrpc(const absl::Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()),
                      std::string(status.message()));
}

void QuietGrpcLogging() {
  gpr_set_log_function([](gpr_log_func_args*) {});
}

}  // namespace boxsim
