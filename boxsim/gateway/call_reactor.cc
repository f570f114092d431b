#include "boxsim/gateway/call_reactor.h"

#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/sync.h"
#include "boxsim/base/text.h"
#include "boxsim/gateway/built_in_answer.h"
#include "boxsim/gateway/proxy_answer.h"
#include "boxsim/gateway/stub_answer.h"

namespace boxsim {

namespace pb = ::google::protobuf;

namespace {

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

}  // namespace

CallReactor::CallReactor(std::shared_ptr<GatewayService::Shared> shared,
                         grpc::GenericCallbackServerContext* ctx)
    : shared_(std::move(shared)), ctx_(ctx), start_(std::chrono::steady_clock::now()) {
  ++shared_->in_flight;
  {
    MutexLock lock(&shared_->calls_mu);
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
  record_.transport = absl::StartsWith(peer, "unix:") ? CallTransport::kUnix
                      : ip                              ? CallTransport::kTcp
                                                        : CallTransport::kConsole;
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

void CallReactor::OnReadDone(bool ok) {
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

void CallReactor::OnWriteDone(bool ok) {
  CallAnswer* answer = nullptr;
  {
    MutexLock lock(&mu_);
    answer = answer_.get();
  }
  // Only an answer writes.
  answer->OnWriteDone(ok);
}

// The client cancelled, its deadline passed or the server shuts down: what
// the answer waits for ends at once.
void CallReactor::OnCancel() {
  CallAnswer* answer = nullptr;
  {
    MutexLock lock(&mu_);
    cancelled_ = true;
    answer = answer_.get();
  }
  if (answer != nullptr) answer->Cancel();
}

void CallReactor::OnDone() {
  CallAnswer* answer = nullptr;
  {
    MutexLock lock(&mu_);
    answer = answer_.get();
  }
  if (answer != nullptr) answer->OnDone();
  {
    MutexLock lock(&shared_->calls_mu);
    shared_->calls.erase(this);
    if (--shared_->in_flight == 0) shared_->idle.SignalAll();
  }
  delete this;
}

void CallReactor::Answer() {
  if (!DecodeRequests()) return;
  JournalInFlight();
  if (!Admitted()) return;
  StubTable::Choice choice = shared_->stubs->Choose(*method_, *request_, metadata_);
  record_.drawn = choice.drawn;
  if (!choice.refusal.ok()) {
    // A quota: the stub's, or the method's in the registry.
    if (choice.stub != nullptr) record_.stub = choice.id;
    record_.answerer = CallAnswerer::Quota(choice.id);
    End(choice.refusal);
  } else if (choice.stub != nullptr) {
    Begin(std::make_unique<StubAnswer>(*this, std::move(choice)));
  } else if (shared_->proxy) {
    Begin(std::make_unique<ProxyAnswer>(*this));
  } else if (BuiltInService* built_in = shared_->built_in;
             built_in != nullptr && built_in->Serves(*method_)) {
    Begin(std::make_unique<BuiltInAnswer>(*this, built_in));
  } else {
    End(NotEmulated(*method_, choice.closest));
  }
}

bool CallReactor::DecodeRequests() {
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

// The place in the journal goes in the trailer, and in the header too,
// which reaches the console also when its call ends at its own deadline
// after the first reply.
void CallReactor::JournalInFlight() {
  record_.in_flight = true;
  if (shared_->sink) record_.id = shared_->sink->StartCall(record_);
  if (record_.transport == CallTransport::kConsole) {
    ctx_->AddInitialMetadata(kJournalIdKey, std::to_string(record_.id));
    ctx_->AddTrailingMetadata(kJournalIdKey, std::to_string(record_.id));
  }
}

bool CallReactor::Admitted() {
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

void CallReactor::Begin(std::unique_ptr<CallAnswer> answer) {
  CallAnswer* a = answer.get();
  bool cancelled = false;
  {
    MutexLock lock(&mu_);
    answer_ = std::move(answer);
    cancelled = cancelled_;
  }
  a->Start();
  // A cancel that came before the answer did reaches it now.
  if (cancelled) a->Cancel();
}

// A client whose deadline passes cancels the call as one that gives up
// does; the server learns the deadline a little after the client set it
// (the timeout is sent relative, and rounded up), so that it may hear of
// the cancel a little before its own deadline: within kDeadlineSlack of
// it, it counts as the deadline.
absl::Status CallReactor::Gone() const {
  constexpr auto kDeadlineSlack = std::chrono::milliseconds(50);
  if (!shared_->stopping && !shared_->interrupted && record_.deadline_ms &&
      std::chrono::system_clock::now() + kDeadlineSlack >= ctx_->deadline()) {
    return absl::DeadlineExceededError("the client's deadline passed");
  }
  return shared_->Gone();
}

void CallReactor::End(const absl::Status& status) {
  record_.in_flight = false;
  record_.code = status.code();
  record_.message = std::string(status.message());
  record_.details = ErrorDetailsJson(status);
  // Journaled before the status goes out, so that a caller that has its
  // answer finds the call done in the journal, never still in flight.
  record_.duration = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start_);
  if (shared_->sink) shared_->sink->RecordCall(record_);
  Finish(ToGrpc(status));
}

}  // namespace boxsim
