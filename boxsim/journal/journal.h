// The journal of a running box: its most recent calls (of the gateway and
// of the device APIs), each kept from its start, in the order they started,
// and the queries on them: which calls a filter takes, and waits until
// enough of them are done.
//
//   Journal journal;
//   std::optional<GatewayCall> started = journal.Start(call);  // in flight
//   ... call.id = started->id; once done: journal.Record(call);
//   journal.WaitForDone({"VersionInfoService/Get", "alice"}, 1, deadline);
//
// It is bounded: at most `max_calls` entries that hold at most `max_bytes`
// in all (call_log.h's CallBytes; the oldest go, the newest always stays),
// each within call_log.h's BoundCall.  Emptying it (a reset, a clear) also
// keeps out the calls that were in flight then: what is journaled after
// belongs to what came after.
//
// All methods are thread-safe.  Uses only journal/call_log.h and base/.

#ifndef ZOZURID_BOXSIM_JOURNAL_JOURNAL_H_
#define ZOZURID_BOXSIM_JOURNAL_JOURNAL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "boxsim/base/sync.h"
#include "boxsim/journal/call_log.h"

namespace boxsim {

// Whether `call` is a gateway call, done, that nothing answered: no stub,
// proxy or built-in answer (no answerer) and no refusal of the access
// annotation, which answers as a box would.  That is a method without a
// stub that applies (UNIMPLEMENTED), one that no gateway schema declares, a
// request that does not decode, or a call that ended before its request
// arrived.  A device API's call is answered by its device.
bool Unanswered(const GatewayCall& call);

class Journal {
 public:
  // Which calls: those whose method contains `method` and, when `uid` is
  // given, whose caller is `uid`; with `unanswered`, only those that
  // Unanswered takes; with `held`, only streams held open (GatewayCall::held),
  // which the waits count from when they open; when `code` is given, only
  // those done with that status code; when `stub` is given, only those that
  // stub answered (its id, "reg-0" or "api-1"); and only those after the
  // entry `since` (ids greater).
  struct Filter {
    std::string method;
    std::optional<std::string> uid;
    bool unanswered = false;
    bool held = false;
    std::optional<absl::StatusCode> code;
    std::optional<std::string> stub;
    uint64_t since = 0;
    bool Matches(const GatewayCall& call) const;
  };

  static constexpr size_t kDefaultCalls = 1000;
  static constexpr size_t kDefaultBytes = 32 * 1024 * 1024;

  explicit Journal(size_t max_calls = kDefaultCalls, size_t max_bytes = kDefaultBytes)
      : max_calls_(max_calls), max_bytes_(max_bytes) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Journals a call that has started (in flight) and gives back its entry,
  // with its id; nullopt, journaling nothing, when it arrived before the
  // journal was last emptied (GatewayCall::arrived).
  std::optional<GatewayCall> Start(GatewayCall call);
  // Journals a call that is done and gives back its entry: it replaces the
  // entry of its id, or is added with an id of its own when it has none
  // (or its entry was pushed out meanwhile).  nullopt, journaling nothing,
  // for a call that started, or arrived, before the journal was last
  // emptied.  `*call` is put within the bounds first, in place, journaled
  // or not, so that whoever tells of it tells what the journal keeps.
  std::optional<GatewayCall> Record(GatewayCall* call);
  // Replaces the entry of a call still in flight (a stream held open, with
  // its replies so far) and gives it back; nullopt, journaling nothing, when
  // the journal no longer holds it.
  std::optional<GatewayCall> Update(GatewayCall call);

  // The calls that `filter` takes, in the order they started.
  std::vector<GatewayCall> Calls(const Filter& filter) const;
  // Whether at least `n` of them are done (or held open, for a filter with
  // `held`), waiting till `deadline` for it;
  // copies nothing.  It wakes when a call is done or the journal emptied,
  // and looks only at what changed since it last looked, so that many
  // waiters on a large journal cost little; a caller that must notice
  // something else meanwhile waits in short slices.
  bool WaitForDone(const Filter& filter, size_t n,
                   std::chrono::steady_clock::time_point deadline) const;
  // The entry `id` once it is done, or at `deadline` as it is then; nullopt
  // when the journal does not hold it (never journaled, or gone).
  std::optional<GatewayCall> WaitForCall(uint64_t id,
                                         std::chrono::steady_clock::time_point deadline) const;
  // The calls, once at least `n` of them are done, or at `deadline` with
  // what there is then: WaitForDone, then one copy.
  std::vector<GatewayCall> WaitForCalls(const Filter& filter, size_t n,
                                        std::chrono::steady_clock::time_point deadline) const;

  // How many times an entry was done or changed in flight (Record,
  // Update), or the journal emptied: a number that only grows.
  uint64_t changes() const;
  // Waits till `deadline` for changes() to differ from `seen`; false when
  // it did not.  For a caller that judges the calls itself and must look
  // again whatever changed, however full the journal (a call done then
  // pushes another out, and the count of done calls stays).
  bool WaitForChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

  // How long the journal has been quiet: no call in it in flight, and none
  // started, done or changed, for that long (since it was made or emptied,
  // when none ever was); zero while a call is in flight.
  std::chrono::steady_clock::duration Quiet() const;

  // Empties the journal; calls in flight are not journaled when they end.
  void Clear();

 private:
  // Appends `call`, then lets the oldest go while it holds too much.
  void AppendLocked(const GatewayCall& call) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void TrimLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether `call` started or arrived before the journal was last emptied.
  bool BeforeClearLocked(const GatewayCall& call) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const size_t max_calls_;
  const size_t max_bytes_;
  mutable Mutex mu_;
  // By id: the ids of the entries follow each other, new ones at the back.
  std::deque<GatewayCall> calls_ ABSL_GUARDED_BY(mu_);
  size_t bytes_ ABSL_GUARDED_BY(mu_) = 0;  // CallBytes of calls_
  uint64_t next_call_ ABSL_GUARDED_BY(mu_) = 1;
  uint64_t changes_ ABSL_GUARDED_BY(mu_) = 0;  // changes()
  // When the journal was last emptied, and how often it was: the calls
  // with smaller ids, or that arrived before, are not journaled again.
  uint64_t clears_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t first_call_ ABSL_GUARDED_BY(mu_) = 1;
  std::chrono::steady_clock::time_point cleared_at_ ABSL_GUARDED_BY(mu_);
  // When a call last started, was done or changed, or the journal emptied.
  std::chrono::steady_clock::time_point active_at_ ABSL_GUARDED_BY(mu_) =
      std::chrono::steady_clock::now();
  mutable CondVar call_done_;  // with mu_
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_JOURNAL_JOURNAL_H_
