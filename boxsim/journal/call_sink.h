// Where a call reports itself as it goes: the one way from a gateway's or
// a device API's call to the journal.  The box's state (box/state.h)
// implements it; a call knows nothing of what is behind it.
//
//   uint64_t id = sink->StartCall(record);  // the request is in: in flight
//   sink->UpdateCall(record);               // a stream held open changed
//   sink->RecordCall(record);               // done, before its status goes
//
// All methods may be called from any thread, at once.

#ifndef ZOZURID_BOXSIM_JOURNAL_CALL_SINK_H_
#define ZOZURID_BOXSIM_JOURNAL_CALL_SINK_H_

#include <cstdint>

#include "boxsim/journal/call_log.h"

namespace boxsim {

class CallSink {
 public:
  virtual ~CallSink() = default;
  // A call whose request has arrived, in flight and without an id: its id
  // in the journal, or 0 when the journal leaves it out (it arrived before
  // the journal was last emptied).
  virtual uint64_t StartCall(GatewayCall call) = 0;
  // A call in flight that changed (a stream held open, as it opens and
  // with each reply the test adds), with the id StartCall gave.
  virtual void UpdateCall(GatewayCall call) = 0;
  // A call that is done, whether or not it was started (id 0 for one that
  // ended before its request arrived), just before its status is sent, so
  // that a caller that has its answer finds it done.
  virtual void RecordCall(GatewayCall call) = 0;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_JOURNAL_CALL_SINK_H_
