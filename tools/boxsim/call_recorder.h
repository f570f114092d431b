// A record of every call a gRPC server answers, made by a server
// interceptor: the method, the transport it came over, how it ended and how
// long it took.  It knows nothing of access rules: `required` stays empty,
// `allowed` true, and `answered_by` is "built-in" unless the call ended
// UNIMPLEMENTED.

#ifndef ZOZURID_TOOLS_BOXSIM_CALL_RECORDER_H_
#define ZOZURID_TOOLS_BOXSIM_CALL_RECORDER_H_

#include <functional>

#include <grpcpp/server_builder.h>

#include "boxsim/call_log.h"

namespace boxsim {

// Makes the server that `builder` builds call `on_call` once for every
// call, as its status is sent, on the gRPC thread that sends it.
void RecordCalls(grpc::ServerBuilder& builder, std::function<void(const GatewayCall&)> on_call);

}  // namespace boxsim

#endif  // ZOZURID_TOOLS_BOXSIM_CALL_RECORDER_H_
