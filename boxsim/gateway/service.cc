#include "boxsim/gateway/service.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "boxsim/gateway/call_reactor.h"

namespace boxsim {

GatewayService::GatewayService(GatewayServiceOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->stubs = options.stubs ? std::move(options.stubs) : std::make_shared<StubTable>();
  shared_->policy = options.policy ? std::move(options.policy) : std::make_shared<AccessPolicy>();
  shared_->built_in = options.built_in;
  shared_->sink = std::move(options.sink);
  shared_->proxy = std::move(options.proxy);
  shared_->on_proxied = std::move(options.on_proxied);
  shared_->rewrite_proxied = std::move(options.rewrite_proxied);
  shared_->held = options.held ? std::move(options.held) : std::make_shared<HeldStreams>();
}

GatewayService::~GatewayService() = default;

void GatewayService::Stopping() { shared_->stopping = true; }

void GatewayService::Interrupt() {
  shared_->interrupted = true;
  std::lock_guard lock(shared_->calls_mu);
  for (CallReactor* call : shared_->calls) call->Interrupt();
}

void GatewayService::SetPolicy(std::shared_ptr<const AccessPolicy> policy) {
  std::lock_guard lock(shared_->policy_mu);
  shared_->policy = std::move(policy);
}

int GatewayService::InFlight() const { return shared_->in_flight; }

bool GatewayService::WaitIdle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(shared_->calls_mu);
  return shared_->idle.wait_until(lock, deadline, [this] { return shared_->in_flight == 0; });
}

HeldStreams& GatewayService::held() { return *shared_->held; }

grpc::ServerGenericBidiReactor* GatewayService::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  return new CallReactor(shared_, ctx);
}

}  // namespace boxsim
