// Streams held open: the calls of a server-streaming method that a stub
// with "hold" answered (stubs.h), which stay open after the stub's replies
// until the test writes more replies and ends them through the console, or
// their client cancels, or their box resets or stops.
//
//   HeldStreams held;            // one per gateway
//   held.Send(id, bytes, json);  // one more reply of call `id`
//   held.End(id, absl::OkStatus());
//   held.EndAll(absl::CancelledError("the box was reset"));
//
// Bounds: a gateway holds at most kMaxHeldStreams streams open at once (a
// stream past them ends with RESOURCE_EXHAUSTED as it would open), and a
// stream at most kMaxWaitingReplies replies that its client has not taken
// yet.  A held stream takes no thread: the gateway's call reactor writes
// each reply as gRPC takes it.
//
// Thread-safe.  A stream is removed before it goes, so that no call into it
// can come after.

#ifndef ZOZURID_BOXSIM_GATEWAY_HELD_H_
#define ZOZURID_BOXSIM_GATEWAY_HELD_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "boxsim/base/sync.h"

namespace boxsim {

inline constexpr size_t kMaxHeldStreams = 64;
inline constexpr size_t kMaxWaitingReplies = 64;

// One stream held open (the gateway's call reactor).
class HeldStream {
 public:
  virtual ~HeldStream() = default;
  // Writes one more reply, `bytes` encoded, `json` as the journal shows it.
  // FAILED_PRECONDITION once the stream is ending; RESOURCE_EXHAUSTED while
  // kMaxWaitingReplies replies wait for its client.
  virtual absl::Status Send(std::string bytes, std::string json) = 0;
  // Ends the stream with `status` once the replies before are written;
  // FAILED_PRECONDITION once it is ending.
  virtual absl::Status Close(const absl::Status& status) = 0;
};

class HeldStreams {
 public:
  // Holds `stream`, journaled as call `id`; false when kMaxHeldStreams are
  // held already, or the gateway stops.
  bool Add(uint64_t id, HeldStream* stream);
  void Remove(uint64_t id);

  // As HeldStream says, for the stream of call `id`; NOT_FOUND when no
  // stream held open has that id.
  absl::Status Send(uint64_t id, std::string bytes, std::string json);
  absl::Status End(uint64_t id, const absl::Status& status);

  // Ends every stream held open with `status`.
  void EndAll(const absl::Status& status);
  // EndAll, and no stream is held from now on.
  void Stop(const absl::Status& status);

  size_t size() const;

 private:
  // Held over each call into a stream, which may end the stream, whose end
  // removes it.
  // EndAll with mu_ held.
  void EndAllLocked(const absl::Status& status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable ReentrantMutex mu_;
  std::map<uint64_t, HeldStream*> streams_ ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_GATEWAY_HELD_H_
