#include "boxsim/gateway/service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <grpcpp/alarm.h>
#include <grpcpp/support/byte_buffer.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/text.h"
#include "boxsim/stubs/template.h"

namespace boxsim {

namespace pb = ::google::protobuf;

namespace {
class Call;
}  // namespace

struct GatewayService::Shared {
  std::shared_ptr<StubTable> stubs;
  std::mutex policy_mu;  // over policy, which a registry read again replaces
  std::shared_ptr<const AccessPolicy> policy;
  BuiltInService* built_in;

  std::shared_ptr<const AccessPolicy> Policy() {
    std::lock_guard lock(policy_mu);
    return policy;
  }
  std::shared_ptr<CallSink> sink;
  std::shared_ptr<HeldStreams> held;
  std::shared_ptr<ProxyTarget> proxy;
  std::function<void(const ProxiedAnswer&)> on_proxied;
  RewriteProxied rewrite_proxied;
  std::atomic<bool> stopping{false};
  std::atomic<bool> interrupted{false};
  // The calls not done yet, for Interrupt; taken before a call's delay_mu_.
  std::mutex calls_mu;
  std::set<Call*> calls;
  std::atomic<int> in_flight{0};
  std::condition_variable idle;  // in_flight became 0; with calls_mu

  // How a call that ended early ended: by the server's own shutdown, or by
  // its client (Call::Gone tells its deadline apart).
  absl::Status Gone() const {
    if (interrupted) return absl::UnavailableError("the gateway went down (outage)");
    return absl::CancelledError(stopping ? "the emulator shut down" : "the client went away");
  }
};

namespace {

// A proxied stream's replies that the capture keeps: the first, while they
// number fewer than the journal's kJournalReplies and take less than this
// (a stub's reply may take 4 MiB); the rest are counted.
constexpr size_t kCaptureReplyBytes = 4 * 1024 * 1024;

// Why nothing answered a call of `m`: no stub of the method at all, or
// `closest`, the stub that came nearest, and why it did not apply.
absl::Status NotEmulated(const pb::MethodDescriptor& m, const std::string& closest) {
  std::string name = MethodName(m);
  if (!closest.empty()) {
    return absl::UnimplementedError(
        absl::StrCat(name, ": no stub applies; closest: ", closest));
  }
  return absl::UnimplementedError(absl::StrCat(
      name, " is not emulated: answer it with a stub in the registry's \"stubs\", e.g. "
            "{\"method\": ",
      Quote(name), m.server_streaming() ? ", \"replies\": [{...}]}" : ", \"reply\": {...}}"));
}

absl::Status UnknownMethod(absl::string_view path) {
  const pb::MethodDescriptor* near = NearestGatewayMethod(path);
  return absl::UnimplementedError(absl::StrCat(
      "unknown method ", Quote(path), ": no gateway schema declares it",
      near != nullptr ? absl::StrCat("; did you mean ", Quote(MethodName(*near)), "?") : ""));
}

// One call, from its first byte to its status.  A stub's delay waits on a
// gRPC alarm, and a built-in answer, which may block, runs on a thread of
// its own, so that neither holds up gRPC's callback threads; the reactor
// lives until gRPC calls OnDone, which follows Finish.  A forwarded call
// relays each reply as it comes: the next is read once this one is written,
// and Finish follows the forwarded call's end.
class Call final : public grpc::ServerGenericBidiReactor,
                   public ForwardSink,
                   public HeldStream {
 public:
  Call(std::shared_ptr<GatewayService::Shared> shared, grpc::GenericCallbackServerContext* ctx)
      : shared_(std::move(shared)), ctx_(ctx), start_(std::chrono::steady_clock::now()) {
    ++shared_->in_flight;
    {
      std::lock_guard lock(shared_->calls_mu);
      shared_->calls.insert(this);
    }
    record_.time = std::chrono::system_clock::now();
    record_.arrived = start_;
    absl::string_view path = ctx->method();
    absl::ConsumePrefix(&path, "/");
    record_.method = std::string(path);
    // Only the server's in-process channel, which the console uses, has no
    // address ("unknown").
    const std::string peer = ctx->peer();
    const bool ip = absl::StartsWith(peer, "ipv4:") || absl::StartsWith(peer, "ipv6:");
    record_.transport = absl::StartsWith(peer, "unix:") ? "unix" : ip ? "tcp" : "console";
    for (const auto& [key, value] : ctx->client_metadata()) {
      metadata_.emplace_back(std::string(key.data(), key.size()),
                             std::string(value.data(), value.size()));
      // An entry that is present names a caller, even when it is empty.
      if (metadata_.back().first == kCallerUidKey) caller_ = metadata_.back().second;
      AddJournalEntry(&record_.metadata, metadata_.back().first, metadata_.back().second);
    }
    record_.uid = caller_.value_or("");
    if (const auto deadline = ctx->deadline();
        deadline != std::chrono::system_clock::time_point::max()) {
      record_.deadline_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - record_.time).count();
    }
    method_ = FindGatewayMethod(path);
    if (method_ == nullptr) {
      End(UnknownMethod(path));
      return;
    }
    record_.streams = method_->server_streaming();
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (ok) requests_.push_back(FromBuffer(in_));
    if (ok && method_->client_streaming()) {
      // The answer follows the client's last request.
      in_.Clear();
      StartRead(&in_);
      return;
    }
    if (requests_.empty()) {
      End(absl::CancelledError("the call ended before its request arrived"));
      return;
    }
    Answer();
  }

  void OnWriteDone(bool ok) override {
    if (Holding()) {
      HeldWriteDone(ok);
      return;
    }
    if (forwarded_ != nullptr) {
      relay_failed_ = !ok;
      forwarded_->Next(ok);
      return;
    }
    if (!ok) {
      End(Gone());
      return;
    }
    if (stub_ != nullptr && stub_->message_delay.count() > 0 && next_ < out_.size()) {
      WaitThenWrite(stub_->message_delay);
      return;
    }
    WriteNext();
  }

  // The client cancelled, its deadline passed or the server shuts down: a
  // stub's delay ends at once.
  void OnCancel() override {
    std::shared_ptr<grpc::ClientContext> forwarded;
    {
      std::lock_guard lock(delay_mu_);
      cancelled_ = true;
      if (!delays_.empty()) delays_.back().Cancel();
      forwarded = forwarded_ctx_;
    }
    if (forwarded) forwarded->TryCancel();
    EndHeldStream();
  }

  // The gateway goes down (GatewayService::Interrupt): what waits ends now,
  // as for a cancel (Gone() tells the outage from it).
  void Interrupt() { OnCancel(); }

  // A stream held open ends now, or once the reply being written fails.
  void EndHeldStream() {
    std::optional<absl::Status> finish;
    {
      std::lock_guard lock(hold_mu_);
      if (registered_ && !finished_) {
        ending_ = true;
        end_status_ = Gone();
        if (!writing_) {
          finished_ = true;
          finish = end_status_;
        }
      }
    }
    if (finish) End(*finish);
  }

  // HeldStream: a reply the test adds to a stream held open.
  absl::Status Send(std::string bytes, std::string json) override {
    grpc::ByteBuffer* start = nullptr;
    {
      std::lock_guard lock(hold_mu_);
      if (ending_ || finished_) return Ended();
      if (waiting_.size() >= kMaxWaitingReplies) {
        return absl::ResourceExhaustedError(
            absl::StrCat("call ", record_.id, " has ", kMaxWaitingReplies,
                         " replies waiting for its client already"));
      }
      waiting_.push_back(ToBuffer(bytes));
      AddReply(&record_, std::move(json));
      if (shared_->sink) shared_->sink->UpdateCall(record_);
      if (!writing_) {
        writing_ = true;
        start = &waiting_.front();
      }
    }
    if (start != nullptr) StartWrite(start);
    return absl::OkStatus();
  }

  // HeldStream: the test ends a stream held open.
  absl::Status Close(const absl::Status& status) override {
    {
      std::lock_guard lock(hold_mu_);
      if (ending_ || finished_) return Ended();
      ending_ = true;
      end_status_ = status;
      if (writing_) return absl::OkStatus();  // after the replies waiting
      finished_ = true;
    }
    End(status);
    return absl::OkStatus();
  }

  void OnHeader(const Metadata& header) override {
    for (const auto& [key, value] : header) {
      ctx_->AddInitialMetadata(key, value);
      AddJournalEntry(&record_.header, key, value);
    }
    if (shared_->on_proxied) answer_.header = header;
  }

  void OnReply(const grpc::ByteBuffer& reply) override {
    std::string bytes = FromBuffer(reply);
    // The reply that passes back: the target's, or what the box makes of it.
    std::optional<std::string> rewritten;
    if (shared_->rewrite_proxied) {
      absl::StatusOr<std::optional<std::string>> r =
          shared_->rewrite_proxied(*method_, *request_, bytes);
      if (!r.ok()) {
        not_passed_ = absl::Status(
            r.status().code(), absl::StrCat("proxy ", shared_->proxy->name(), ": ",
                                            r.status().message()));
        forwarded_->Next(false);
        return;
      }
      rewritten = *std::move(r);
    }
    const std::string& passed = rewritten ? *rewritten : bytes;
    // A long stream keeps its first replies, in the journal and for the
    // capture, and counts the rest; the journal what the caller got.
    if (KeepsReply(record_)) {
      std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()
                                         ->GetPrototype(method_->output_type())
                                         ->New());
      AddReply(&record_, m->ParseFromString(passed) ? JournalJson(*m) : "{}");
    } else {
      ++record_.replies_left_out;
    }
    if (rewritten) answer_.rewritten = true;
    if (shared_->on_proxied) {
      if (answer_.replies_left_out == 0 && answer_.replies.size() < kJournalReplies &&
          captured_bytes_ < kCaptureReplyBytes) {
        captured_bytes_ += bytes.size();
        answer_.replies.push_back(std::move(bytes));
      } else {
        ++answer_.replies_left_out;
      }
    }
    relay_ = rewritten ? ToBuffer(*rewritten) : reply;
    StartWrite(&relay_);
  }

  void OnEnd(const absl::Status& status, const Metadata& trailer, bool answered) override {
    bool cancelled = false;
    {
      std::lock_guard lock(delay_mu_);
      cancelled = cancelled_;
    }
    if (!not_passed_.ok()) {
      End(not_passed_);
      return;
    }
    if (cancelled || relay_failed_ || ctx_->IsCancelled()) {
      End(Gone());
      return;
    }
    if (answered) {
      for (const auto& [key, value] : trailer) {
        ctx_->AddTrailingMetadata(key, value);
        AddJournalEntry(&record_.trailer, key, value);
      }
      if (shared_->on_proxied) {
        // Before the answer ends, so that the capture has it by the time
        // the caller has the answer (and before a shutdown completes).
        answer_.method = method_;
        answer_.request = requests_.front();
        answer_.status = status;
        answer_.trailer = trailer;
        shared_->on_proxied(answer_);
      }
    }
    End(status);
  }

  void OnDone() override {
    bool registered = false;
    {
      std::lock_guard lock(hold_mu_);
      registered = registered_;
    }
    if (registered) shared_->held->Remove(record_.id);
    {
      std::lock_guard lock(shared_->calls_mu);
      shared_->calls.erase(this);
      if (--shared_->in_flight == 0) shared_->idle.notify_all();
    }
    delete this;
  }

 private:
  // Answers the call once its requests have arrived, by the steps that
  // service.h lists after the first (the constructor ends the call of an
  // unknown method): a step that ends or answers the call is the last.
  void Answer() {
    if (!DecodeRequests()) return;
    JournalInFlight();
    if (!Admitted()) return;
    StubTable::Choice choice = shared_->stubs->Choose(*method_, *request_, metadata_);
    record_.drawn = choice.drawn;
    if (!choice.refusal.ok()) {
      // A quota: the stub's, or the method's in the registry.
      if (choice.stub != nullptr) record_.stub = choice.id;
      record_.answered_by = choice.id;
      End(choice.refusal);
    } else if (choice.stub != nullptr) {
      AnswerWithStub(std::move(choice));
    } else if (shared_->proxy) {
      Forward();
    } else if (BuiltInService* built_in = shared_->built_in;
               built_in != nullptr && built_in->Serves(*method_)) {
      AnswerBuiltIn(built_in);
    } else {
      End(NotEmulated(*method_, choice.closest));
    }
  }

  // Decodes every request for the journal and keeps the first, the one
  // that stubs and the access annotation judge; false, with the call ended
  // (INVALID_ARGUMENT), when one does not decode.
  bool DecodeRequests() {
    pb::MessageFactory* factory = pb::MessageFactory::generated_factory();
    const pb::Message* prototype = factory->GetPrototype(method_->input_type());
    std::vector<std::string> json;
    for (const std::string& bytes : requests_) {
      std::unique_ptr<pb::Message> m(prototype->New());
      if (!m->ParseFromString(bytes)) {
        End(absl::InvalidArgumentError(
            absl::StrCat("the request is not a ", method_->input_type()->full_name())));
        return false;
      }
      json.push_back(JournalJson(*m));
      if (!request_) request_ = std::move(m);
    }
    record_.request = method_->client_streaming()
                          ? absl::StrCat("[", absl::StrJoin(json, ","), "]")
                          : json.front();
    return true;
  }

  // Tells the sink of the call, in flight, and a call sent from the
  // console its place in the journal: in the trailer, and in the header
  // too, which reaches the console also when its call ends at its own
  // deadline after the first reply.
  void JournalInFlight() {
    BoundCall(&record_);
    record_.in_flight = true;
    if (shared_->sink) record_.id = shared_->sink->StartCall(record_);
    if (record_.transport == "console") {
      ctx_->AddInitialMetadata(kJournalIdKey, std::to_string(record_.id));
      ctx_->AddTrailingMetadata(kJournalIdKey, std::to_string(record_.id));
    }
  }

  // Journals what the access annotation decides of the call; false, with
  // the call ended by its refusal, when it refuses.
  bool Admitted() {
    AccessDecision d = shared_->Policy()->Check(*method_, *request_, caller_);
    record_.required = d.required;
    record_.allowed = d.allowed;
    record_.decision = d.decision;
    if (!d.allowed) {
      End(d.refusal);
      return false;
    }
    return true;
  }

  // Answers with the stub that `choice` chose, after its delay.
  void AnswerWithStub(StubTable::Choice choice) {
    const Stub& stub = *choice.stub;
    record_.stub = choice.id;
    record_.answered_by = choice.id;
    std::optional<StubTemplate::Answer> rendered;
    if (!RenderStub(stub, choice.id, &rendered)) return;
    QueueAnswer(stub, std::move(rendered));
    stub_ = std::move(choice.stub);
    WaitThenWrite(choice.delay);
  }

  // Renders `stub`, named `id`, for this call into `rendered` when it has
  // placeholders (and leaves `rendered` empty when it has none); false, with
  // the call ended, when a value does not fit.
  bool RenderStub(const Stub& stub, const std::string& id,
                  std::optional<StubTemplate::Answer>* rendered) {
    if (stub.templ == nullptr) return true;
    absl::StatusOr<StubTemplate::Answer> a = stub.templ->Render(stub, *request_, metadata_);
    if (!a.ok()) {
      End(absl::Status(a.status().code(), absl::StrCat(id, ": ", a.status().message())));
      return false;
    }
    *rendered = *std::move(a);
    return true;
  }

  // Journals the replies of `stub`'s answer (`rendered`, when it was
  // rendered for this call) and makes them ready to send, with its header,
  // trailer and final status.
  void QueueAnswer(const Stub& stub, std::optional<StubTemplate::Answer> rendered) {
    if (rendered) {
      record_.replies = std::move(rendered->reply_json);
    } else {
      record_.replies = stub.ReplyJson();
    }
    BoundCall(&record_);
    for (const std::string& r : rendered ? rendered->replies : stub.replies) {
      out_.push_back(ToBuffer(r));
    }
    for (const auto& [key, value] : rendered ? rendered->header : stub.header) {
      ctx_->AddInitialMetadata(key, value);
      AddJournalEntry(&record_.header, key, value);
    }
    if (stub.break_after >= 0) {
      // The stream breaks before its end: neither trailer nor status come.
      out_.resize(stub.break_after);
      if (record_.replies.size() > out_.size()) record_.replies.resize(out_.size());
      final_ = absl::UnavailableError(absl::StrCat(
          "connection reset: the stream broke after ", stub.break_after, " repl",
          stub.break_after == 1 ? "y" : "ies", " (breakAfter)"));
      return;
    }
    for (const auto& [key, value] : rendered ? rendered->trailer : stub.trailer) {
      ctx_->AddTrailingMetadata(key, value);
      AddJournalEntry(&record_.trailer, key, value);
    }
    final_ = (rendered ? rendered->error : stub.error).value_or(absl::OkStatus());
  }

  // Sends the next part of the queued answer once `wait` has passed, at
  // once when it is zero; a call cancelled before or during the wait ends
  // there.
  void WaitThenWrite(std::chrono::microseconds wait) {
    if (wait.count() == 0) {
      WriteNext();
      return;
    }
    // Finish comes only from the alarm's callback, so the alarm is done
    // before the reactor goes.  Each wait has an alarm of its own: the one
    // before may still be in its callback.
    bool cancelled = false;
    {
      std::lock_guard lock(delay_mu_);
      cancelled = cancelled_ || shared_->interrupted;
      if (!cancelled) {
        grpc::Alarm& alarm = delays_.emplace_back();
        alarm.Set(std::chrono::system_clock::now() + wait, [this](bool fired) {
          if (fired) {
            WriteNext();
          } else {
            End(Gone());
          }
        });
      }
    }
    if (cancelled) End(Gone());
  }

  // Answers with `built_in`'s answer, on a thread of its own since it may
  // block.
  void AnswerBuiltIn(BuiltInService* built_in) {
    record_.answered_by = "built-in";
    // The thread keeps the service's shared state until it is done with it:
    // the call may end, and the gateway go, while it still returns from
    // End.  (That the call ended is known only through gRPC, whose own
    // hand-over between threads the thread sanitizer cannot see; the
    // shared count it can.)
    try {
      std::thread([this, built_in, keep = shared_] {
        std::unique_ptr<pb::Message> reply(
            pb::MessageFactory::generated_factory()->GetPrototype(method_->output_type())->New());
        final_ = built_in->Answer(*method_, *request_, reply.get(),
                                  [this] { return ctx_->IsCancelled(); });
        if (final_.ok()) {
          out_.push_back(ToBuffer(reply->SerializeAsString()));
          record_.replies.push_back(JournalJson(*reply));
        }
        WriteNext();
      }).detach();
    } catch (const std::system_error& e) {
      // Out of threads (the system's limit): the call is refused as a busy
      // server refuses it, and the emulator goes on.
      End(absl::ResourceExhaustedError(
          absl::StrCat("the box cannot start a thread for the built-in answer: ", e.what())));
    }
  }

  // Hands the call to the proxy's target.
  void Forward() {
    record_.answered_by = "proxy";
    absl::StatusOr<ForwardedCall*> forwarded = shared_->proxy->Forward(
        ctx_, std::string(ctx_->method()), metadata_, requests_, this);
    if (!forwarded.ok()) {
      End(forwarded.status());
      return;
    }
    ForwardedCall* call = *forwarded;
    std::shared_ptr<grpc::ClientContext> context = call->context();
    bool cancelled = false;
    {
      std::lock_guard lock(delay_mu_);
      forwarded_ctx_ = context;
      cancelled = cancelled_;
    }
    forwarded_ = call;
    if (cancelled) context->TryCancel();
    call->Start();
  }

  // Sends the next reply, or ends the call with `final_` after the last,
  // or holds it open when its stub says so.
  void WriteNext() {
    if (next_ < out_.size()) {
      StartWrite(&out_[next_++]);
    } else if (stub_ != nullptr && stub_->hold) {
      Hold();
    } else {
      End(final_);
    }
  }

  bool Holding() {
    std::lock_guard lock(hold_mu_);
    return holding_;
  }

  absl::Status Ended() const {
    return absl::FailedPreconditionError(absl::StrCat("call ", record_.id, " has ended"));
  }

  // Holds the stream open after its stub's replies (held.h), journaled as
  // held; it ends at once when its client has gone, or when the box holds
  // as many as it may.
  void Hold() {
    {
      std::lock_guard lock(hold_mu_);
      holding_ = true;
    }
    const bool added = shared_->held->Add(record_.id, this);
    std::optional<absl::Status> finish;
    {
      std::lock_guard lock(hold_mu_);
      registered_ = added;
      if (!added) {
        finish = absl::ResourceExhaustedError(absl::StrCat(
            "the box holds ", kMaxHeldStreams, " streams open already"));
      } else if (ctx_->IsCancelled()) {
        finish = Gone();
      } else {
        record_.held = true;
        if (shared_->sink) shared_->sink->UpdateCall(record_);
      }
      if (finish) finished_ = true;
    }
    if (finish) End(*finish);
  }

  // A reply of a stream held open was written (or failed): the next one
  // waiting goes, or the stream ends when the test ended it.
  void HeldWriteDone(bool ok) {
    grpc::ByteBuffer* next = nullptr;
    std::optional<absl::Status> finish;
    {
      std::lock_guard lock(hold_mu_);
      waiting_.pop_front();
      if (!ok) {
        ending_ = true;
        finished_ = true;
        finish = Gone();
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
      StartWrite(next);
    } else if (finish) {
      End(*finish);
    }
  }

  // How a call that ended early ended: by the server's shutdown, by its
  // client's deadline, or by its client.  A client whose deadline passes
  // cancels the call as one that gives up does; the server learns the
  // deadline a little after the client set it (the timeout is sent
  // relative, and rounded up), so that it may hear of the cancel a little
  // before its own deadline: within kDeadlineSlack of it, it counts as the
  // deadline.
  absl::Status Gone() const {
    constexpr auto kDeadlineSlack = std::chrono::milliseconds(50);
    if (!shared_->stopping && !shared_->interrupted && record_.deadline_ms &&
        std::chrono::system_clock::now() + kDeadlineSlack >= ctx_->deadline()) {
      return absl::DeadlineExceededError("the client's deadline passed");
    }
    return shared_->Gone();
  }

  void End(const absl::Status& status) {
    record_.in_flight = false;
    record_.code = status.code();
    record_.message = std::string(status.message());
    record_.details = ErrorDetailsJson(status);
    // Journaled before the status goes out, so that a caller that has its
    // answer finds the call done in the journal, never still in flight.
    record_.duration = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start_);
    BoundCall(&record_);
    if (shared_->sink) shared_->sink->RecordCall(record_);
    Finish(ToGrpc(status));
  }

  std::shared_ptr<GatewayService::Shared> shared_;
  grpc::GenericCallbackServerContext* ctx_;
  std::chrono::steady_clock::time_point start_;
  GatewayCall record_;
  const pb::MethodDescriptor* method_ = nullptr;
  Metadata metadata_;
  std::optional<std::string> caller_;
  grpc::ByteBuffer in_;
  std::vector<std::string> requests_;  // as they arrived
  std::unique_ptr<pb::Message> request_;  // the first, decoded
  std::shared_ptr<const Stub> stub_;   // the stub that answers, held till the end
  std::vector<grpc::ByteBuffer> out_;
  size_t next_ = 0;
  absl::Status final_;
  std::mutex delay_mu_;  // over the four below
  bool cancelled_ = false;
  std::deque<grpc::Alarm> delays_;  // the last is the one waiting
  std::shared_ptr<grpc::ClientContext> forwarded_ctx_;
  // The forwarded call, while it relays: alive from OnReply until Next.
  ForwardedCall* forwarded_ = nullptr;
  grpc::ByteBuffer relay_;     // the reply being written
  bool relay_failed_ = false;  // a reply could not be written
  absl::Status not_passed_;    // why a reply could not pass back (rewrite_proxied)
  ProxiedAnswer answer_;       // kept for on_proxied
  size_t captured_bytes_ = 0;  // of answer_.replies
  // A stream held open (held.h): the replies the test added that are being
  // written or wait for it, and how it ends.
  std::mutex hold_mu_;  // over these and record_ while the stream is held
  bool holding_ = false;    // the stub's replies are written
  bool registered_ = false;  // in shared_->held
  bool writing_ = false;     // a reply of waiting_ is being written
  bool ending_ = false;      // the stream ends after waiting_
  bool finished_ = false;    // Finish is called, or about to be
  absl::Status end_status_;
  std::deque<grpc::ByteBuffer> waiting_;
};

}  // namespace

GatewayService::GatewayService(GatewayServiceOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->stubs = options.stubs ? std::move(options.stubs) : std::make_shared<StubTable>();
  shared_->policy = options.policy ? std::move(options.policy) : std::make_shared<AccessPolicy>();
  shared_->built_in = options.built_in;
  shared_->sink = std::move(options.sink);
  shared_->proxy = std::move(options.proxy);
  shared_->on_proxied = std::move(options.on_proxied);
  shared_->rewrite_proxied = std::move(options.rewrite_proxied);
  shared_->held = options.held ? std::move(options.held) : std::make_shared<HeldStreams>();
}

GatewayService::~GatewayService() = default;

void GatewayService::Stopping() { shared_->stopping = true; }

void GatewayService::Interrupt() {
  shared_->interrupted = true;
  std::lock_guard lock(shared_->calls_mu);
  for (Call* call : shared_->calls) call->Interrupt();
}

void GatewayService::SetPolicy(std::shared_ptr<const AccessPolicy> policy) {
  std::lock_guard lock(shared_->policy_mu);
  shared_->policy = std::move(policy);
}

int GatewayService::InFlight() const { return shared_->in_flight; }

bool GatewayService::WaitIdle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(shared_->calls_mu);
  return shared_->idle.wait_until(lock, deadline, [this] { return shared_->in_flight == 0; });
}

HeldStreams& GatewayService::held() { return *shared_->held; }

grpc::ServerGenericBidiReactor* GatewayService::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  return new Call(shared_, ctx);
}

}  // namespace boxsim
