/*
 * Builds the state that a gateway service shares with its calls and hands it to a reactor for each
 * call that arrives. The control methods work through that state, and Interrupt also reaches into
 * the calls listed there. While the down flag is set, a new call gets a reactor that does nothing
 * but refuse it.
 */
#include "boxsim/gateway/service.h"

#include <chrono>
#include <utility>

#include "boxsim/base/sync.h"
#include "boxsim/gateway/call_reactor.h"

namespace boxsim {

GatewayService::GatewayService(GatewayServiceOptions options)
    : shared_(std::make_shared<Shared>()) {
  // Null stubs, policy and held streams are replaced here, so held() can dereference its pointer
  // without a test; the sink, the proxy and the two callbacks stay empty.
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
  // The flag goes up before the walk: listed calls are told directly, and a stub answer that comes
  // to a wait later reads the flag in WaitThenWrite and ends there.
  shared_->interrupted = true;
  MutexLock lock(&shared_->calls_mu);
  for (CallReactor* call : shared_->calls) call->Interrupt();
}

void GatewayService::SetPolicy(std::shared_ptr<const AccessPolicy> policy) {
  MutexLock lock(&shared_->policy_mu);
  shared_->policy = std::move(policy);
}

int GatewayService::InFlight() const { return shared_->in_flight; }

void GatewayService::SetDown(bool down) { shared_->down = down; }

namespace {

// Ends its call at once: the gateway is down, keeping its connections.
class DownReactor final : public grpc::ServerGenericBidiReactor {
 public:
  DownReactor() {
    Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the gateway is down (outage)"));
  }
  void OnDone() override { delete this; }
};

}  // namespace

bool GatewayService::WaitIdle(std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(&shared_->calls_mu);
  return WaitUntil(shared_->idle, shared_->calls_mu, deadline, [this] {
    shared_->calls_mu.AssertHeld();
    return shared_->in_flight == 0;
  });
}

HeldStreams& GatewayService::held() { return *shared_->held; }

grpc::ServerGenericBidiReactor* GatewayService::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  if (shared_->down) return new DownReactor();
  return new CallReactor(shared_, ctx);
}

}  // namespace boxsim
