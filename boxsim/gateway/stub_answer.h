// A call answered by a stub (stubs/stubs.h): its replies, rendered for the
// call when the stub has placeholders, each after the stub's delay and the
// time between a stream's replies; then the stub's status, or a break of
// the stream (breakAfter), or the stream held open (held_replies.h).

#ifndef ZOZURID_BOXSIM_GATEWAY_STUB_ANSWER_H_
#define ZOZURID_BOXSIM_GATEWAY_STUB_ANSWER_H_

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <grpcpp/alarm.h>
#include <grpcpp/support/byte_buffer.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "boxsim/base/sync.h"
#include "boxsim/gateway/call_reactor.h"
#include "boxsim/gateway/held_replies.h"
#include "boxsim/stubs/stubs.h"
#include "boxsim/stubs/table.h"
#include "boxsim/stubs/template.h"

namespace boxsim {

class StubAnswer final : public CallAnswer {
 public:
  // Answers `call` with the stub that `choice` chose.
  StubAnswer(CallReactor& call, StubTable::Choice choice);

  void Start() override;
  void OnWriteDone(bool ok) override;
  void Cancel() override;
  void OnDone() override { held_.OnDone(); }

 private:
  // Renders the stub for this call into `rendered` when it has placeholders
  // (and leaves `rendered` empty when it has none); false, with the call
  // ended, when a value does not fit.
  bool Render(std::optional<StubTemplate::Answer>* rendered);
  // Journals the replies of the stub's answer (`rendered`, when it was
  // rendered for this call) and makes them ready to send, with its header,
  // trailer and final status.
  void Queue(std::optional<StubTemplate::Answer> rendered);
  // Sends the next reply once `wait` has passed, at once when it is zero; a
  // call cancelled before or during the wait ends there.
  void WaitThenWrite(std::chrono::microseconds wait);
  // Sends the next reply, or ends the call with final_ after the last, or
  // holds the stream open when the stub says so.
  void WriteNext();

  CallReactor& call_;
  StubTable::Choice choice_;
  std::shared_ptr<const Stub> stub_;  // held till the end
  std::vector<grpc::ByteBuffer> out_;
  size_t next_ = 0;
  absl::Status final_;
  Mutex delay_mu_;  // over the two below
  bool cancelled_ ABSL_GUARDED_BY(delay_mu_) = false;
  std::deque<grpc::Alarm> delays_ ABSL_GUARDED_BY(delay_mu_);  // the last is the one waiting
  HeldReplies held_;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_GATEWAY_STUB_ANSWER_H_
