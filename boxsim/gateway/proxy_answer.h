// A call answered by the proxy's target (proxy.h): forwarded with its
// metadata and requests, and its answer relayed back as it comes (header,
// each reply once the one before is written, trailer and status), each
// reply perhaps replaced on its way (GatewayServiceOptions::rewrite_proxied);
// the answer told to on_proxied for the capture once it is whole.

#ifndef ZOZURID_BOXSIM_GATEWAY_PROXY_ANSWER_H_
#define ZOZURID_BOXSIM_GATEWAY_PROXY_ANSWER_H_

#include <cstddef>
#include <memory>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "boxsim/base/sync.h"
#include "boxsim/gateway/call_reactor.h"
#include "boxsim/gateway/proxy.h"

namespace boxsim {

class ProxyAnswer final : public CallAnswer, public ForwardSink {
 public:
  explicit ProxyAnswer(CallReactor& call) : call_(call) {}

  void Start() override;
  void OnWriteDone(bool ok) override;
  void Cancel() override;

  // ForwardSink: the target's answer as it comes.
  void OnHeader(const Metadata& header) override;
  void OnReply(const grpc::ByteBuffer& reply) override;
  void OnEnd(const absl::Status& status, const Metadata& trailer, bool answered) override;

 private:
  CallReactor& call_;
  Mutex mu_;  // over the two below
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  std::shared_ptr<grpc::ClientContext> forwarded_ctx_ ABSL_GUARDED_BY(mu_);
  // The forwarded call, while it relays: alive from OnReply until Next.
  ForwardedCall* forwarded_ = nullptr;
  grpc::ByteBuffer relay_;     // the reply being written
  bool relay_failed_ = false;  // a reply could not be written
  absl::Status not_passed_;    // why a reply could not pass back (rewrite_proxied)
  ProxiedAnswer answer_;       // kept for on_proxied
  size_t captured_bytes_ = 0;  // of answer_.replies
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_GATEWAY_PROXY_ANSWER_H_
