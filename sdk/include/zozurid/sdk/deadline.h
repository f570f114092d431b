// Deadlines of dials and calls, on the monotonic clock.
#ifndef ZOZURID_SDK_DEADLINE_H_
#define ZOZURID_SDK_DEADLINE_H_

#include <chrono>

#include "grpc/support/time.h"
#include "grpcpp/support/time.h"

namespace zozurid::sdk {

// The point in time that bounds a dial or a call. It lies on the monotonic
// clock, so that a step of the wall clock during a run (a time correction
// once the box has its network) neither stretches nor shrinks the time
// that is left.
using Deadline = std::chrono::steady_clock::time_point;

// `deadline` on gRPC's monotonic clock (GPR_CLOCK_MONOTONIC). Deadline::max()
// gives gRPC's infinite future, and a deadline that has passed (one equal to
// now included) gives its infinite past: a call with it ends with
// DEADLINE_EXCEEDED before anything is sent. A deadline of "now" would not
// do: gRPC rounds a deadline up to its next millisecond and compares it with
// a time it read a little earlier, so such a call often goes out after all.
inline gpr_timespec ToGrpcDeadline(Deadline deadline) {
  if (deadline == Deadline::max()) return gpr_inf_future(GPR_CLOCK_MONOTONIC);
  const Deadline now = std::chrono::steady_clock::now();
  if (deadline <= now) return gpr_inf_past(GPR_CLOCK_MONOTONIC);
  // The two clocks need not share an epoch: carry over the time left.
  const std::chrono::nanoseconds left = deadline - now;
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                      gpr_time_from_nanos(left.count(), GPR_TIMESPAN));
}

}  // namespace zozurid::sdk

namespace grpc {

// Lets a Deadline go straight to grpc::ClientContext::set_deadline and
// grpc::Channel::WaitForConnected, as gRPC provides for its own time types.
template <>
class TimePoint<zozurid::sdk::Deadline> {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): as gRPC's own TimePoints
  TimePoint(const zozurid::sdk::Deadline& deadline)
      : time_(zozurid::sdk::ToGrpcDeadline(deadline)) {}
  gpr_timespec raw_time() const { return time_; }

 private:
  gpr_timespec time_;
};

}  // namespace grpc

#endif  // ZOZURID_SDK_DEADLINE_H_
