/*
 * Feeds an open stream from a queue, one write at a time. Send queues a reply and starts a write
 * only when none is running; WriteDone starts the next, and once the queue is empty ends the call
 * if Close or Cancel asked for it. The path that sets finished_ under mu_ calls End after
 * releasing the lock.
 */
#include "boxsim/gateway/held_replies.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/sync.h"

namespace boxsim {

void HeldReplies::Hold() {
  {
    // Set before Add, because a Send may arrive as soon as the stream is registered, and its
    // finished write must be recognised as a held one. The lock is dropped before Add: HeldStreams
    // calls Send with its own lock held and then takes mu_, so the opposite order could deadlock.
    MutexLock lock(&mu_);
    holding_ = true;
  }
  GatewayCall& record = call_.record();
  const bool added = call_.shared().held->Add(record.id, this);
  std::optional<absl::Status> finish;
  {
    MutexLock lock(&mu_);
    registered_ = added;
    if (!added) {
      finish = absl::ResourceExhaustedError(
          absl::StrCat("the box holds ", kMaxHeldStreams, " streams open already"));
    } else if (call_.context().IsCancelled()) {
      finish = call_.Gone();
    } else {
      record.held = true;
      if (call_.shared().sink) call_.shared().sink->UpdateCall(record);
    }
    if (finish) finished_ = true;
  }
  if (finish) call_.End(*finish);
}

bool HeldReplies::holding() {
  MutexLock lock(&mu_);
  return holding_;
}

void HeldReplies::WriteDone(bool ok) {
  grpc::ByteBuffer* next = nullptr;
  std::optional<absl::Status> finish;
  {
    MutexLock lock(&mu_);
    // The front reply is the one just written; it stays queued until now because gRPC reads the
    // buffer during the write.
    waiting_.pop_front();
    if (!ok) {
      ending_ = true;
      finished_ = true;
      finish = call_.Gone();
    } else if (!waiting_.empty()) {
      next = &waiting_.front();
    } else {
      writing_ = false;
      if (ending_) {
        finished_ = true;
        finish = end_status_;
      }
    }
  }
  if (next != nullptr) {
    call_.Write(next);
  } else if (finish) {
    call_.End(*finish);
  }
}

void HeldReplies::Cancel() {
  std::optional<absl::Status> finish;
  {
    MutexLock lock(&mu_);
    // Before registration this does nothing; Hold checks for a cancelled call itself. A second
    // Cancel finds finished_ set, or just renews the pending status.
    if (registered_ && !finished_) {
      ending_ = true;
      end_status_ = call_.Gone();
      if (!writing_) {
        finished_ = true;
        finish = end_status_;
      }
    }
  }
  if (finish) call_.End(*finish);
}

void HeldReplies::OnDone() {
  bool registered = false;
  {
    MutexLock lock(&mu_);
    registered = registered_;
  }
  // Called without mu_, since a Send holding the HeldStreams lock may be waiting for it.
  if (registered) call_.shared().held->Remove(call_.record().id);
}

absl::Status HeldReplies::Send(std::string bytes, std::string json) {
  grpc::ByteBuffer* start = nullptr;
  {
    MutexLock lock(&mu_);
    if (ending_ || finished_) return Ended();
    // The reply being written counts too: with one in progress and 63 behind it, the next is
    // refused.
    if (waiting_.size() >= kMaxWaitingReplies) {
      return absl::ResourceExhaustedError(
          absl::StrCat("call ", call_.record().id, " has ", kMaxWaitingReplies,
                       " replies waiting for its client already"));
    }
    waiting_.push_back(ToBuffer(bytes));
    GatewayCall& record = call_.record();
    AddReply(&record, std::move(json));
    if (call_.shared().sink) call_.shared().sink->UpdateCall(record);
    if (!writing_) {
      writing_ = true;
      start = &waiting_.front();
    }
  }
  if (start != nullptr) call_.Write(start);
  return absl::OkStatus();
}

absl::Status HeldReplies::Close(const absl::Status& status) {
  {
    MutexLock lock(&mu_);
    if (ending_ || finished_) return Ended();
    ending_ = true;
    end_status_ = status;
    if (writing_) return absl::OkStatus();  // after the replies waiting
    finished_ = true;
  }
  call_.End(status);
  return absl::OkStatus();
}

absl::Status HeldReplies::Ended() const {
  return absl::FailedPreconditionError(absl::StrCat("call ", call_.record().id, " has ended"));
}

}  // namespace boxsim
