/*
 * Describes a gRPC service by looking its full name up among the descriptors compiled into the
 * program, so a service whose generated code is not linked in gives NotFound.
 */
#include "zozurid/sdk/registration.h"

#include "absl/strings/str_cat.h"
#include "google/protobuf/descriptor.h"

namespace zozurid::sdk {

absl::StatusOr<RegistrationRecord> RegistrationRecordOf(absl::string_view full_name) {
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          std::string(full_name));
  if (service == nullptr) {
    return absl::NotFoundError(absl::StrCat("no registered service ", full_name));
  }
  RegistrationRecord record;
  record.service_name = service->full_name();
  record.handler_type = service->name() + "Server";
  record.metadata = service->file()->name();
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = service->method(i);
    // Streaming in either direction puts a method in streams, server flag first; only a unary
    // method goes to methods, so none appears in both.
    if (m->client_streaming() || m->server_streaming()) {
      record.streams.push_back({m->name(), m->server_streaming(), m->client_streaming()});
    } else {
      record.methods.push_back(m->name());
    }
  }
  return record;
}

}  // namespace zozurid::sdk
