#include "boxsim/gateway/proxy_answer.h"

#include <optional>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/sync.h"

namespace boxsim {

namespace pb = ::google::protobuf;

namespace {

// A proxied stream's replies that the capture keeps: the first, while they
// number fewer than the journal's kJournalReplies and take less than this
// (a stub's reply may take 4 MiB); the rest are counted.
constexpr size_t kCaptureReplyBytes = 4 * 1024 * 1024;

}  // namespace

void ProxyAnswer::Start() {
  call_.record().answerer.kind = CallAnswerer::Kind::kProxy;
  grpc::GenericCallbackServerContext& ctx = call_.context();
  absl::StatusOr<ForwardedCall*> forwarded = call_.shared().proxy->Forward(
      &ctx, std::string(ctx.method()), call_.metadata(), call_.requests(), this);
  if (!forwarded.ok()) {
    call_.End(forwarded.status());
    return;
  }
  ForwardedCall* call = *forwarded;
  std::shared_ptr<grpc::ClientContext> context = call->context();
  bool cancelled = false;
  {
    MutexLock lock(&mu_);
    forwarded_ctx_ = context;
    cancelled = cancelled_;
  }
  forwarded_ = call;
  if (cancelled) context->TryCancel();
  call->Start();
}

void ProxyAnswer::Cancel() {
  std::shared_ptr<grpc::ClientContext> forwarded;
  {
    MutexLock lock(&mu_);
    cancelled_ = true;
    forwarded = forwarded_ctx_;
  }
  if (forwarded) forwarded->TryCancel();
}

void ProxyAnswer::OnWriteDone(bool ok) {
  relay_failed_ = !ok;
  forwarded_->Next(ok);
}

void ProxyAnswer::OnHeader(const Metadata& header) {
  for (const auto& [key, value] : header) {
    call_.context().AddInitialMetadata(key, value);
    AddJournalEntry(&call_.record().header, key, value);
  }
  if (call_.shared().on_proxied) answer_.header = header;
}

void ProxyAnswer::OnReply(const grpc::ByteBuffer& reply) {
  GatewayService::Shared& shared = call_.shared();
  GatewayCall& record = call_.record();
  std::string bytes = FromBuffer(reply);
  // The reply that passes back: the target's, or what the box makes of it.
  std::optional<std::string> rewritten;
  if (shared.rewrite_proxied) {
    absl::StatusOr<std::optional<std::string>> r =
        shared.rewrite_proxied(call_.method(), call_.request(), bytes);
    if (!r.ok()) {
      not_passed_ = absl::Status(
          r.status().code(),
          absl::StrCat("proxy ", shared.proxy->name(), ": ", r.status().message()));
      forwarded_->Next(false);
      return;
    }
    rewritten = *std::move(r);
  }
  const std::string& passed = rewritten ? *rewritten : bytes;
  // A long stream keeps its first replies, in the journal and for the
  // capture, and counts the rest; the journal what the caller got.
  if (KeepsReply(record)) {
    std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()
                                       ->GetPrototype(call_.method().output_type())
                                       ->New());
    AddReply(&record, m->ParseFromString(passed) ? JournalJson(*m) : "{}");
  } else {
    ++record.replies_left_out;
  }
  if (rewritten) answer_.rewritten = true;
  if (shared.on_proxied) {
    if (answer_.replies_left_out == 0 && answer_.replies.size() < kJournalReplies &&
        captured_bytes_ < kCaptureReplyBytes) {
      captured_bytes_ += bytes.size();
      answer_.replies.push_back(std::move(bytes));
    } else {
      ++answer_.replies_left_out;
    }
  }
  relay_ = rewritten ? ToBuffer(*rewritten) : reply;
  call_.Write(&relay_);
}

void ProxyAnswer::OnEnd(const absl::Status& status, const Metadata& trailer, bool answered) {
  bool cancelled = false;
  {
    MutexLock lock(&mu_);
    cancelled = cancelled_;
  }
  if (!not_passed_.ok()) {
    call_.End(not_passed_);
    return;
  }
  if (cancelled || relay_failed_ || call_.context().IsCancelled()) {
    call_.End(call_.Gone());
    return;
  }
  if (answered) {
    for (const auto& [key, value] : trailer) {
      call_.context().AddTrailingMetadata(key, value);
      AddJournalEntry(&call_.record().trailer, key, value);
    }
    if (call_.shared().on_proxied) {
      // Before the answer ends, so that the capture has it by the time the
      // caller has the answer (and before a shutdown completes).
      answer_.method = &call_.method();
      answer_.request = call_.requests().front();
      answer_.status = status;
      answer_.trailer = trailer;
      call_.shared().on_proxied(answer_);
    }
  }
  call_.End(status);
}

}  // namespace boxsim
