// The gateway's methods as the console shows them: every service and
// method with its kind of streaming, its access requirement and its request
// and reply types, and for each request type a template in Protocol Buffers
// JSON with every field and a sample value of its type.

#ifndef ZOZURID_BOXSIM_GATEWAY_METHODS_H_
#define ZOZURID_BOXSIM_GATEWAY_METHODS_H_

#include <string>

#include "google/protobuf/descriptor.h"

namespace boxsim {

// {"services": [{"name", "methods": [{"name" (full), "method" (short),
//  "clientStreaming", "serverStreaming", "requestType", "replyType",
//  "required" (in words; "" when none), "permissions": [...], "userClass"
//  ("" for any user), "notJudged": [...], "template": {...}}]}]}, services
// and methods by name.
std::string MethodsJson();

// A message of `type` in Protocol Buffers JSON with every field set to a
// sample value of its type (nested messages to a few levels).
std::string TemplateJson(const google::protobuf::Descriptor* type);

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_GATEWAY_METHODS_H_
