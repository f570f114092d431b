/*
 * Answers one call from the stub chosen for it. Start renders and queues the whole answer before
 * anything is sent; then WriteNext and OnWriteDone take turns, one reply in flight at a time, with
 * alarms for the waits between. After the last reply the call ends with final_ or passes to held_,
 * which then takes the write results.
 */
#include "boxsim/gateway/stub_answer.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/sync.h"

namespace boxsim {

StubAnswer::StubAnswer(CallReactor& call, StubTable::Choice choice)
    : call_(call), choice_(std::move(choice)), held_(call) {}

void StubAnswer::Start() {
  GatewayCall& record = call_.record();
  record.stub = choice_.id;
  record.answerer = CallAnswerer::Stub(choice_.id);
  std::optional<StubTemplate::Answer> rendered;
  if (!Render(&rendered)) return;
  Queue(std::move(rendered));
  // Moved only now, since Render and Queue read choice_.stub, which is empty from here on; the
  // writing steps read stub_.
  stub_ = std::move(choice_.stub);
  WaitThenWrite(choice_.delay);
}

bool StubAnswer::Render(std::optional<StubTemplate::Answer>* rendered) {
  const Stub& stub = *choice_.stub;
  if (stub.templ == nullptr) return true;
  absl::StatusOr<StubTemplate::Answer> a =
      stub.templ->Render(stub, call_.request(), call_.metadata());
  if (!a.ok()) {
    call_.End(
        absl::Status(a.status().code(), absl::StrCat(choice_.id, ": ", a.status().message())));
    return false;
  }
  *rendered = *std::move(a);
  return true;
}

void StubAnswer::Queue(std::optional<StubTemplate::Answer> rendered) {
  const Stub& stub = *choice_.stub;
  GatewayCall& record = call_.record();
  grpc::GenericCallbackServerContext& ctx = call_.context();
  for (const std::string& r : rendered ? rendered->replies : stub.replies) {
    out_.push_back(ToBuffer(r));
  }
  // The stream breaks before its end: neither trailer nor status come.
  if (stub.break_after >= 0) out_.resize(stub.break_after);
  // The journal keeps the replies that go.
  std::vector<std::string> json = rendered ? std::move(rendered->reply_json) : stub.ReplyJson();
  // With three replies and a break after two, out_ holds two and the third JSON text is dropped
  // here, before AddReply counts it.
  if (json.size() > out_.size()) json.resize(out_.size());
  for (std::string& r : json) AddReply(&record, std::move(r));
  for (const auto& [key, value] : rendered ? rendered->header : stub.header) {
    ctx.AddInitialMetadata(key, value);
    AddJournalEntry(&record.header, key, value);
  }
  if (stub.break_after >= 0) {
    final_ = absl::UnavailableError(absl::StrCat(
        "connection reset: the stream broke after ", stub.break_after, " repl",
        stub.break_after == 1 ? "y" : "ies", " (breakAfter)"));
    return;
  }
  for (const auto& [key, value] : rendered ? rendered->trailer : stub.trailer) {
    ctx.AddTrailingMetadata(key, value);
    AddJournalEntry(&record.trailer, key, value);
  }
  final_ = (rendered ? rendered->error : stub.error).value_or(absl::OkStatus());
}

void StubAnswer::WaitThenWrite(std::chrono::microseconds wait) {
  if (wait.count() == 0) {
    WriteNext();
    return;
  }
  // The call ends only from the alarm's callback, so the alarm is done
  // before the reactor goes.  Each wait has an alarm of its own: the one
  // before may still be in its callback.
  bool cancelled = false;
  {
    MutexLock lock(&delay_mu_);
    // Tested under the lock that Cancel takes, so the two cannot miss each other: either the flag
    // is seen here, or Cancel finds the alarm already set.
    cancelled = cancelled_ || call_.shared().interrupted;
    if (!cancelled) {
      grpc::Alarm& alarm = delays_.emplace_back();
      alarm.Set(std::chrono::system_clock::now() + wait, [this](bool fired) {
        if (fired) {
          WriteNext();
        } else {
          call_.End(call_.Gone());
        }
      });
    }
  }
  if (cancelled) call_.End(call_.Gone());
}

void StubAnswer::WriteNext() {
  if (next_ < out_.size()) {
    call_.Write(&out_[next_++]);
  } else if (stub_->hold) {
    held_.Hold();
  } else {
    call_.End(final_);
  }
}

void StubAnswer::OnWriteDone(bool ok) {
  // Once the stream is held, writes are started by held_ and no longer by WriteNext, so their
  // results belong there.
  if (held_.holding()) {
    held_.WriteDone(ok);
    return;
  }
  if (!ok) {
    call_.End(call_.Gone());
    return;
  }
  // The gap lies only between replies: three replies have two gaps, and the status follows the
  // last reply at once.
  if (stub_->message_delay.count() > 0 && next_ < out_.size()) {
    WaitThenWrite(stub_->message_delay);
    return;
  }
  WriteNext();
}

void StubAnswer::Cancel() {
  {
    MutexLock lock(&delay_mu_);
    cancelled_ = true;
    // Cancelling a pending alarm runs its callback with false, and that callback ends the call.
    if (!delays_.empty()) delays_.back().Cancel();
  }
  held_.Cancel();
}

}  // namespace boxsim
