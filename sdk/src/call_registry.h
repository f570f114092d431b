// The calls in flight on one connection, so that closing the connection can
// end them.
//
// gRPC C++ has no way to close a channel: every call, stub and context that
// holds the channel keeps it, and the calls on it run on until their own
// deadlines. So the connection carries a client interceptor that records
// each call as it starts and lets go of it when its context goes; Close
// cancels every recorded call and makes every call that starts afterwards
// fail at once, without reaching the network.
#ifndef ZOZURID_SDK_SRC_CALL_REGISTRY_H_
#define ZOZURID_SDK_SRC_CALL_REGISTRY_H_

#include <memory>
#include <mutex>
#include <unordered_set>

#include "grpc/grpc.h"
#include "grpcpp/support/client_interceptor.h"

namespace zozurid::sdk::internal {

// Description of the status of a call that Close ended or refused.
inline constexpr char kConnectionClosed[] = "connection closed";

// Thread-safe.
class CallRegistry {
 public:
  // Cancels every call in flight with CANCELLED kConnectionClosed; from now
  // on every new call fails at once with the same status. Idempotent.
  void Close();

  // An interceptor factory for a channel whose calls this registry tracks.
  // The factory holds `registry`, which may thus outlive its owner.
  static std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
  Interceptors(std::shared_ptr<CallRegistry> registry);

  // Takes a hold on `call` and records it; false, and nothing is recorded,
  // once Close has run.
  bool Add(grpc_call* call);
  // Forgets `call` and lets go of the hold that Add took.
  void Remove(grpc_call* call);

 private:
  std::mutex mu_;
  bool closed_ = false;                  // guarded by mu_
  std::unordered_set<grpc_call*> calls_;  // guarded by mu_; each held once
};

}  // namespace zozurid::sdk::internal

#endif  // ZOZURID_SDK_SRC_CALL_REGISTRY_H_
