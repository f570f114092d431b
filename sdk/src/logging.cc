#include "zozurid/sdk/logging.h"

#include <mutex>

#include "google/protobuf/stubs/logging.h"
#include "grpc/support/log.h"

namespace zozurid::sdk {

void QuietLibraryLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function([](gpr_log_func_args*) {});
    // Protocol Buffers logs, for instance, each message whose text is not
    // valid UTF-8.
    google::protobuf::SetLogHandler(nullptr);
  });
}

}  // namespace zozurid::sdk
