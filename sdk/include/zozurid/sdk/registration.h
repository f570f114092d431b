// Registration records of the services that stream.
#ifndef ZOZURID_SDK_REGISTRATION_H_
#define ZOZURID_SDK_REGISTRATION_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace zozurid::sdk {

struct StreamDesc {
  std::string name;
  bool server_streams = false;
  bool client_streams = false;
};

// What a service registers with a gRPC server: its full name, the name of
// its server interface, its unary RPCs and its streaming RPCs in schema
// order, and the schema file that declares it. The generated server
// interface (FooServer in clients.h) carries the handlers; this is the
// same content, read from the registered descriptor.
struct RegistrationRecord {
  std::string service_name;          // "cloud.zozurid.apis.common.FileTransferService"
  std::string handler_type;          // "FileTransferServiceServer"
  std::vector<std::string> methods;  // unary RPCs
  std::vector<StreamDesc> streams;   // streaming RPCs
  std::string metadata;              // "common/filetrans.proto"
};

// The record of the registered service `full_name`; NotFound when no
// registered schema declares it.
absl::StatusOr<RegistrationRecord> RegistrationRecordOf(absl::string_view full_name);

// The record of a generated service class, e.g.
// RegistrationRecordOf<cloud::zozurid::apis::common::FileTransferService>().
template <typename Service>
RegistrationRecord RegistrationRecordOf() {
  return *RegistrationRecordOf(Service::service_full_name());
}

}  // namespace zozurid::sdk

#endif  // ZOZURID_SDK_REGISTRATION_H_
