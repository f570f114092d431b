// A stream held open (held.h) after its stub's replies: the replies the test
// adds, written one at a time as the client takes them, and its end, which
// the test, the client or the box decides.  Part of a stub's answer
// (stub_answer.h), inert until Hold.

#ifndef ZOZURID_BOXSIM_GATEWAY_HELD_REPLIES_H_
#define ZOZURID_BOXSIM_GATEWAY_HELD_REPLIES_H_

#include <deque>
#include <optional>
#include <string>

#include <grpcpp/support/byte_buffer.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "boxsim/base/sync.h"
#include "boxsim/gateway/call_reactor.h"
#include "boxsim/gateway/held.h"

namespace boxsim {

class HeldReplies final : public HeldStream {
 public:
  explicit HeldReplies(CallReactor& call) : call_(call) {}

  // Holds the stream open, journaled as held; it ends at once when its
  // client has gone, or when the box holds as many as it may.
  void Hold();
  // Whether Hold was called: the writes that finish are the held replies'.
  bool holding();
  // A held reply was written (or failed): the next one waiting goes, or
  // the stream ends when the test ended it.
  void WriteDone(bool ok);
  // The client or the box ends the stream: now, or once the reply being
  // written is done.
  void Cancel();
  // gRPC is done with the call: no one finds the stream any more.
  void OnDone();

  // HeldStream: the test adds a reply, or ends the stream.
  absl::Status Send(std::string bytes, std::string json) override;
  absl::Status Close(const absl::Status& status) override;

 private:
  absl::Status Ended() const;

  CallReactor& call_;
  Mutex mu_;  // over these, and the call's record while the stream is held
  bool holding_ ABSL_GUARDED_BY(mu_) = false;     // the stub's replies are written
  bool registered_ ABSL_GUARDED_BY(mu_) = false;  // in the gateway's held streams
  bool writing_ ABSL_GUARDED_BY(mu_) = false;     // a reply of waiting_ is being written
  bool ending_ ABSL_GUARDED_BY(mu_) = false;      // the stream ends after waiting_
  bool finished_ ABSL_GUARDED_BY(mu_) = false;    // the call ends, or is about to
  absl::Status end_status_ ABSL_GUARDED_BY(mu_);
  std::deque<grpc::ByteBuffer> waiting_ ABSL_GUARDED_BY(mu_);
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_GATEWAY_HELD_REPLIES_H_
