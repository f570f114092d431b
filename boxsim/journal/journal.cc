/*
 * Keeps calls in a queue whose ids run without a gap, so that an entry sits at its id less the
 * front entry's id. Start adds a call in flight, Update replaces it while it is open and Record
 * when it is done; each bounds the call first and trims the oldest entries after. The queue, its
 * byte count and the marks of the last clear change together under one mutex. Record, Update and
 * Clear also raise the change count and wake the waiters, which test their own conditions again.
 */
#include "boxsim/journal/journal.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "absl/strings/match.h"
#include "boxsim/base/sync.h"

namespace boxsim {

bool Unanswered(const GatewayCall& call) {
  return !call.in_flight && call.answerer.kind == CallAnswerer::Kind::kNone && call.allowed &&
         call.transport != CallTransport::kDevice;
}

// An empty `method` takes every method. A call in flight already carries a code, kOk by default,
// so a filter on the code passes it over until it is done.
bool Journal::Filter::Matches(const GatewayCall& call) const {
  return absl::StrContains(call.method, method) && (!uid || call.uid == *uid) &&
         (!unanswered || Unanswered(call)) && (!held || call.held) &&
         (!code || (!call.in_flight && call.code == *code)) &&
         (!stub || call.stub == *stub) && (since == 0 || call.id > since);
}

// The id catches a call started before the clear, the arrival time one that never got an id. With
// first_call_ at 10, ids 1 to 9 are refused; an unset arrival time refuses nothing.
bool Journal::BeforeClearLocked(const GatewayCall& call) const {
  if (call.id != 0 && call.id < first_call_) return true;
  return call.arrived != std::chrono::steady_clock::time_point() && call.arrived < cleared_at_;
}

void Journal::AppendLocked(const GatewayCall& call) {
  calls_.push_back(call);
  bytes_ += CallBytes(calls_.back());
  TrimLocked();
}

void Journal::TrimLocked() {
  // Entries go from the front only, which keeps the ids gapless for lookups by index.
  while (calls_.size() > max_calls_ || (calls_.size() > 1 && bytes_ > max_bytes_)) {
    bytes_ -= CallBytes(calls_.front());
    calls_.pop_front();
  }
}

std::optional<GatewayCall> Journal::Start(GatewayCall call) {
  BoundCall(&call);
  MutexLock lock(&mu_);
  if (BeforeClearLocked(call)) return std::nullopt;
  call.id = next_call_++;
  AppendLocked(call);
  active_at_ = std::chrono::steady_clock::now();
  return call;
}

std::optional<GatewayCall> Journal::Record(GatewayCall* bounded) {
  BoundCall(bounded);
  // An id given below goes into this copy alone: the caller's call is cut, but keeps the id it
  // came with.
  GatewayCall call = *bounded;
  {
    MutexLock lock(&mu_);
    if (BeforeClearLocked(call)) return std::nullopt;
    // With entries 5 to 9 and next_call_ at 10, id 7 is calls_[2], while 0 or 3 falls outside and
    // the call is added as 10. In an empty journal front equals next_call_, so no id is in range.
    const uint64_t front = calls_.empty() ? next_call_ : calls_.front().id;
    if (call.id >= front && call.id < next_call_) {
      GatewayCall& entry = calls_[call.id - front];
      bytes_ += CallBytes(call);
      // The old entry has to be measured before it is overwritten, or bytes_ would drift from what
      // the queue holds.
      bytes_ -= CallBytes(entry);
      entry = call;
      TrimLocked();
    } else {
      // Ended before it started (no request), or pushed out meanwhile: the
      // journal keeps it as the newest.
      call.id = next_call_++;
      AppendLocked(call);
    }
    ++changes_;
    active_at_ = std::chrono::steady_clock::now();
  }
  call_done_.SignalAll();
  return call;
}

std::optional<GatewayCall> Journal::Update(GatewayCall call) {
  BoundCall(&call);
  {
    MutexLock lock(&mu_);
    const uint64_t front = calls_.empty() ? next_call_ : calls_.front().id;
    // Needs no BeforeClearLocked: after a clear, front is at least first_call_, above the ids
    // given before it.
    if (call.id == 0 || call.id < front || call.id >= next_call_) return std::nullopt;
    GatewayCall& entry = calls_[call.id - front];
    bytes_ += CallBytes(call);
    bytes_ -= CallBytes(entry);
    entry = call;
    TrimLocked();
    ++changes_;
    active_at_ = std::chrono::steady_clock::now();
  }
  call_done_.SignalAll();
  return call;
}

std::chrono::steady_clock::duration Journal::Quiet() const {
  MutexLock lock(&mu_);
  for (const GatewayCall& call : calls_) {
    if (call.in_flight) return std::chrono::steady_clock::duration::zero();
  }
  return std::chrono::steady_clock::now() - active_at_;
}

std::vector<GatewayCall> Journal::Calls(const Filter& filter) const {
  MutexLock lock(&mu_);
  std::vector<GatewayCall> out;
  for (const GatewayCall& c : calls_) {
    if (filter.Matches(c)) out.push_back(c);
  }
  return out;
}

bool Journal::WaitForDone(const Filter& filter, size_t n,
                          std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(&mu_);
  // Counted as the journal changes: entries come at the back with the next
  // ids, end once (in flight, then done), and go from the front, or all at
  // once when the journal is emptied.  `done` holds the ids of the done
  // calls the filter takes, `in_flight` those of the calls still in flight.
  std::set<uint64_t> done, in_flight;
  uint64_t clears = clears_, next = 0;
  auto reached = [&] {
    mu_.AssertHeld();
    if (clears != clears_) {
      done.clear();
      in_flight.clear();
      clears = clears_;
    }
    const uint64_t front = calls_.empty() ? next_call_ : calls_.front().id;
    done.erase(done.begin(), done.lower_bound(front));
    in_flight.erase(in_flight.begin(), in_flight.lower_bound(front));
    // Returns whether the call is settled, not whether it matches. One in flight is tracked even
    // if the filter does not take it yet, as its code or stub may change by its end.
    auto look = [&](uint64_t id) {
      mu_.AssertHeld();
      const GatewayCall& c = calls_[id - front];
      if (c.in_flight && !(filter.held && c.held)) return false;
      if (filter.Matches(c)) done.insert(id);
      return true;
    };
    for (auto it = in_flight.begin(); it != in_flight.end();) {
      it = look(*it) ? in_flight.erase(it) : std::next(it);
    }
    // Ids pushed out between two looks are skipped: with next at 8, front at 10 and next_call_ at
    // 13, it looks at 10, 11 and 12.
    for (uint64_t id = std::max(next, front); id < next_call_; ++id) {
      if (!look(id)) in_flight.insert(id);
    }
    next = next_call_;
    return done.size() >= n;
  };
  return WaitUntil(call_done_, mu_, deadline, reached);
}

std::optional<GatewayCall> Journal::WaitForCall(
    uint64_t id, std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(&mu_);
  // Ids grow along the journal: look the entry up by halves.
  auto find = [&]() -> const GatewayCall* {
    mu_.AssertHeld();
    auto it = std::lower_bound(calls_.begin(), calls_.end(), id,
                               [](const GatewayCall& c, uint64_t v) { return c.id < v; });
    return it != calls_.end() && it->id == id ? &*it : nullptr;
  };
  WaitUntil(call_done_, mu_, deadline, [&] {
    const GatewayCall* c = find();
    return c == nullptr || !c->in_flight;
  });
  // Looked up afresh, since the queue may have changed while the wait had released the mutex.
  const GatewayCall* c = find();
  if (c == nullptr) return std::nullopt;
  return *c;
}

std::vector<GatewayCall> Journal::WaitForCalls(
    const Filter& filter, size_t n, std::chrono::steady_clock::time_point deadline) const {
  WaitForDone(filter, n, deadline);
  // The lock is taken anew here, so the copy can differ from what was counted; it also includes
  // matching calls still in flight.
  return Calls(filter);
}

uint64_t Journal::changes() const {
  MutexLock lock(&mu_);
  return changes_;
}

// Read changes() before judging the calls: a change made in between then ends this wait at once.
bool Journal::WaitForChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(&mu_);
  return WaitUntil(call_done_, mu_, deadline, [&] {
    mu_.AssertHeld();
    return changes_ != seen;
  });
}

void Journal::Clear() {
  {
    MutexLock lock(&mu_);
    calls_.clear();
    bytes_ = 0;
    ++clears_;
    ++changes_;
    // Ids go on rather than restart, so an old call's late Record cannot hit a new entry.
    first_call_ = next_call_;
    cleared_at_ = std::chrono::steady_clock::now();
    active_at_ = cleared_at_;
  }
  call_done_.SignalAll();
}

}  // namespace boxsim
