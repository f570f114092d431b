#include "boxsim/gateway/built_in_answer.h"

#include <memory>
#include <system_error>
#include <thread>

#include "absl/strings/str_cat.h"
#include "boxsim/base/grpc_util.h"

namespace boxsim {

namespace pb = ::google::protobuf;

void BuiltInAnswer::Start() {
  call_.record().answerer.kind = CallAnswerer::Kind::kBuiltIn;
  try {
    // The thread keeps the service's shared state until it is done with it:
    // the call may end, and the gateway go, while it still returns from
    // End.  (That the call ended is known only through gRPC, whose own
    // hand-over between threads the thread sanitizer cannot see; the shared
    // count it can.)
    std::thread([this, keep = call_.shared_owner()] {
      std::unique_ptr<pb::Message> reply(pb::MessageFactory::generated_factory()
                                             ->GetPrototype(call_.method().output_type())
                                             ->New());
      final_ = built_in_->Answer(call_.method(), call_.request(), reply.get(),
                                 [this] { return call_.context().IsCancelled(); });
      if (!final_.ok()) {
        call_.End(final_);
        return;
      }
      reply_ = ToBuffer(reply->SerializeAsString());
      call_.record().replies.push_back(JournalJson(*reply));
      call_.Write(&reply_);
    }).detach();
  } catch (const std::system_error& e) {
    // Out of threads (the system's limit): the call is refused as a busy
    // server refuses it, and the emulator goes on.
    call_.End(absl::ResourceExhaustedError(
        absl::StrCat("the box cannot start a thread for the built-in answer: ", e.what())));
  }
}

void BuiltInAnswer::OnWriteDone(bool ok) { call_.End(ok ? final_ : call_.Gone()); }

}  // namespace boxsim
