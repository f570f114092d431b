// Which methods the emulated API gateway serves: every method of every
// service that a registered schema file of the gateway's packages
// ("cloud.zozurid.apis.common" and "cloud.zozurid.apis.sys") declares.  The
// device API's package ("cloud.zozurid.apis.localdevice") is served by the
// end devices, not by the gateway.

#ifndef ZOZURID_BOXSIM_BASE_SCHEMA_H_
#define ZOZURID_BOXSIM_BASE_SCHEMA_H_

#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "google/protobuf/descriptor.h"

namespace boxsim {

// The gateway's services, ordered by full name.
const std::vector<const google::protobuf::ServiceDescriptor*>& GatewayServices();

// The gateway method called `name`, "package.Service/Rpc" with or without
// a leading "/"; nullptr when the gateway serves no such method.
const google::protobuf::MethodDescriptor* FindGatewayMethod(absl::string_view name);

// The gateway method whose name is nearest to `name` (letter case aside,
// then by edit distance), when one is near enough to be a likely slip;
// nullptr otherwise.
const google::protobuf::MethodDescriptor* NearestGatewayMethod(absl::string_view name);

// "package.Service/Rpc" of `method`.
std::string MethodName(const google::protobuf::MethodDescriptor& method);

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BASE_SCHEMA_H_
