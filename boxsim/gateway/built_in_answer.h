// A call answered by the gateway's built-in service (service.h's
// BuiltInService): its answer, which may block, is made on a thread of its
// own, so that it holds up none of gRPC's callback threads; then its one
// reply and its status.

#ifndef ZOZURID_BOXSIM_GATEWAY_BUILT_IN_ANSWER_H_
#define ZOZURID_BOXSIM_GATEWAY_BUILT_IN_ANSWER_H_

#include <grpcpp/support/byte_buffer.h>

#include "absl/status/status.h"
#include "boxsim/gateway/call_reactor.h"
#include "boxsim/gateway/service.h"

namespace boxsim {

class BuiltInAnswer final : public CallAnswer {
 public:
  BuiltInAnswer(CallReactor& call, BuiltInService* built_in)
      : call_(call), built_in_(built_in) {}

  void Start() override;
  void OnWriteDone(bool ok) override;
  // The built-in answer asks whether the call was cancelled as it goes.
  void Cancel() override {}

 private:
  CallReactor& call_;
  BuiltInService* built_in_;
  grpc::ByteBuffer reply_;
  absl::Status final_;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_GATEWAY_BUILT_IN_ANSWER_H_
