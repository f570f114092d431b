#include "boxsim/gateway/proxy.h"

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include <grpc/grpc.h>
#include <grpc/slice.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/strip.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/sync.h"
#include "boxsim/base/text.h"
#include "zozurid/sdk/gateway.h"

namespace boxsim {

namespace {

// The path of a unix: target, "unix:PATH" or "unix:///abs/path"; empty when
// `target` is not one.
std::string UnixPath(absl::string_view target) {
  if (!absl::ConsumePrefix(&target, "unix:")) return "";
  if (absl::StartsWith(target, "//")) {
    target.remove_prefix(2);
    if (!absl::StartsWith(target, "/")) return "";  // unix://authority/...
  }
  return std::string(target);
}

bool HostPort(absl::string_view target) {
  size_t colon = target.rfind(':');
  int port = 0;
  return colon != absl::string_view::npos && colon > 0 &&
         target.find("/") == absl::string_view::npos &&
         absl::SimpleAtoi(target.substr(colon + 1), &port) && port > 0 && port < 65536;
}

Metadata Collect(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  Metadata out;
  for (const auto& [key, value] : md) {
    std::string k(key.data(), key.size());
    if (!TransportMetadataKey(k)) out.emplace_back(std::move(k), std::string(value.data(), value.size()));
  }
  return out;
}

// The first entry of `md` that gRPC cannot send on, as INTERNAL with `whose`
// before the reason ("the target's header"); OK when there is none.
absl::Status Sendable(const Metadata& md, absl::string_view whose) {
  for (const auto& [key, value] : md) {
    if (std::string why = UnsendableMetadata(key, value); !why.empty()) {
      return absl::InternalError(absl::StrCat(whose, " ", why));
    }
  }
  return absl::OkStatus();
}

// Whether the status `s` of a finished call is the target's, one that came
// with its trailer (`trailer`, gRPC's own entries left out), rather than
// one of this end.  In `debug`, its account of the call, gRPC says "Error
// received from peer" (after the code's name, if any) for a status that it
// received; an OK status always came from the target.  gRPC says the same,
// though, when the connection breaks during the answer, when this end
// cancels the call and when its deadline passes: it makes up a status then,
// UNAVAILABLE, CANCELLED or DEADLINE_EXCEEDED without any trailer entry,
// that cannot be told from the target's.  Such a status is taken for this
// end's: one of these codes is the target's only with a trailer entry, or
// with error details, which gRPC never makes up.
// (This end sets no receive limit of its own, so no other status of its
// making follows the target's header.)
bool StatusOfTarget(const grpc::Status& s, absl::string_view debug, const Metadata& trailer) {
  if (s.ok()) return true;
  // Past the code's name ("UNKNOWN:"), when there is one.
  const size_t colon = debug.find(':');
  if (colon != absl::string_view::npos &&
      std::all_of(debug.begin(), debug.begin() + colon,
                  [](char c) { return absl::ascii_isupper(c) || c == '_'; })) {
    debug.remove_prefix(colon + 1);
  }
  if (!absl::StartsWith(debug, "Error received from peer")) return false;
  switch (s.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return !trailer.empty() || !s.error_details().empty();
    default:
      return true;
  }
}

}  // namespace

// Counts a forwarded call for its target from its making until the
// reactor that holds it is gone.
class ForwardedCount {
 public:
  explicit ForwardedCount(ProxyTarget* target) : target_(target) {
    MutexLock lock(&target_->calls_mu_);
    ++target_->calls_;
  }
  ForwardedCount(const ForwardedCount&) = delete;
  ForwardedCount& operator=(const ForwardedCount&) = delete;
  ~ForwardedCount() {
    MutexLock lock(&target_->calls_mu_);
    if (--target_->calls_ == 0) target_->calls_cv_.SignalAll();
  }

 private:
  ProxyTarget* target_;
};

namespace {

// The reactor of one forwarded call: the requests go out one after the
// other; the replies come in one at a time, each read once the sink has
// passed the one before on.  Its reads start outside the reactions too
// (Next), so it holds the call open until the reading is over.
class Forwarded final : public ForwardedCall,
                        public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  Forwarded(ProxyTarget* target, std::shared_ptr<grpc::ClientContext> ctx,
            std::vector<grpc::ByteBuffer> requests, ForwardSink* sink)
      : count_(target), target_(target), ctx_(std::move(ctx)), requests_(std::move(requests)),
        sink_(sink) {}

  void Start() override {
    AddHold();
    WriteNext();
    StartCall();
  }

  void Next(bool more) override {
    if (more) {
      StartRead(&in_);
      return;
    }
    ctx_->TryCancel();
    RemoveHold();
  }

  std::shared_ptr<grpc::ClientContext> context() override { return ctx_; }

  void OnWriteDone(bool ok) override {
    if (ok) WriteNext();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    if (!ok) {
      // No header: an answer that is only a status and trailer, or a call
      // that never reached the target; OnDone tells which.
      RemoveHold();
      return;
    }
    Metadata header = Collect(ctx_->GetServerInitialMetadata());
    unsent_ = Sendable(header, "the target's header");
    if (!unsent_.ok()) {
      ctx_->TryCancel();
      RemoveHold();
      return;
    }
    sink_->OnHeader(header);
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      RemoveHold();
      return;
    }
    sink_->OnReply(in_);
  }

  void OnDone(const grpc::Status& s) override {
    // The target's details ("grpc-status-details-bin") go with its status.
    absl::Status status = FromGrpc(s);
    Metadata trailer = Collect(ctx_->GetServerTrailingMetadata());
    bool answered = unsent_.ok() && StatusOfTarget(s, ctx_->debug_error_string(), trailer);
    if (answered) {
      unsent_ = Sendable(trailer, "the target's trailer");
      answered = unsent_.ok();
    }
    if (!answered) {
      trailer.clear();
      // gRPC's reason names the target as dialled: name it as it was given.
      const std::string why =
          unsent_.ok() ? absl::StrReplaceAll(s.error_message(),
                                             {{target_->dialled(), target_->name()}})
                       : std::string(unsent_.message());
      status = absl::Status(unsent_.ok() ? status.code() : unsent_.code(),
                            absl::StrCat("proxy ", target_->name(), ": ", why));
    }
    sink_->OnEnd(status, trailer, answered);
    delete this;
  }

 private:
  void WriteNext() {
    if (next_ == requests_.size()) return;
    const grpc::ByteBuffer* request = &requests_[next_++];
    if (next_ == requests_.size()) {
      StartWriteLast(request, grpc::WriteOptions());
    } else {
      StartWrite(request);
    }
  }

  ForwardedCount count_;  // first: the last to go
  const ProxyTarget* target_;  // outlives its calls (ForwardedCount)
  std::shared_ptr<grpc::ClientContext> ctx_;
  std::vector<grpc::ByteBuffer> requests_;
  size_t next_ = 0;
  ForwardSink* sink_;
  grpc::ByteBuffer in_;
  absl::Status unsent_;  // why the target's metadata cannot be passed back
};

}  // namespace

bool TransportMetadataKey(absl::string_view key) {
  return absl::StartsWith(key, "grpc-") || absl::StartsWith(key, ":") || key == "content-type" ||
         key == "user-agent" || key == "te";
}

std::string UnsendableMetadata(absl::string_view key, absl::string_view value) {
  // gRPC's own checks, which it applies when the entry is sent.
  const grpc_slice k = grpc_slice_from_static_buffer(key.data(), key.size());
  if (!grpc_header_key_is_legal(k)) {
    return absl::StrCat("entry ", Quote(key),
                        " has a key that gRPC cannot send (lower-case letters, digits, "
                        "\"-\", \"_\", \".\")");
  }
  const grpc_slice v = grpc_slice_from_static_buffer(value.data(), value.size());
  if (!grpc_is_binary_header(k) && !grpc_header_nonbin_value_is_legal(v)) {
    return absl::StrCat("entry ", Quote(key),
                        " has a text that is not printable ASCII, which gRPC cannot send "
                        "(only a \"-bin\" entry carries any bytes)");
  }
  return "";
}

absl::Status ProxyTarget::Check(const std::string& target, const std::string& certs_dir) {
  if (absl::StartsWith(target, "unix:")) {
    std::string path = UnixPath(target);
    if (path.empty() || path.back() == '/') {
      return absl::InvalidArgumentError(absl::StrCat(
          "--proxy ", Quote(target), ": give unix:PATH or unix:///absolute/path of a socket"));
    }
    if (certs_dir.empty()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "--proxy ", Quote(target),
          " needs --proxy-certs DIR: the folder with the box's box.crt, app.crt and app.key"));
    }
    return absl::OkStatus();
  }
  if (!HostPort(target)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "--proxy ", Quote(target), ": give HOST:PORT (plain) or unix:PATH (mutual TLS)"));
  }
  if (!certs_dir.empty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "--proxy-certs is for a unix: target; ", Quote(target), " is dialled without TLS"));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::shared_ptr<ProxyTarget>> ProxyTarget::Open(const std::string& target,
                                                               const std::string& certs_dir) {
  if (absl::Status s = Check(target, certs_dir); !s.ok()) return s;
  std::shared_ptr<ProxyTarget> proxy(new ProxyTarget());
  proxy->name_ = target;
  std::string dial = target;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (absl::StartsWith(target, "unix:")) {
    std::string path = UnixPath(target);
    absl::StatusOr<zozurid::sdk::DialOption> cred = zozurid::sdk::BuildClientCredOption(
        absl::StrCat(certs_dir, "/box.crt"), absl::StrCat(certs_dir, "/app.key"),
        absl::StrCat(certs_dir, "/app.crt"));
    if (!cred.ok()) {
      return absl::Status(cred.status().code(),
                          absl::StrCat("--proxy-certs ", Quote(certs_dir), ": ",
                                       cred.status().message()));
    }
    creds = cred->creds;
    // The socket is reached through its folder, held open from now on: a
    // path under /vuzuzi names the host's socket even once the emulator's
    // private /vuzuzi hides it.  gRPC dials a unix: target with the
    // authority "localhost", as the kit dials the box's gateway.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    proxy->dir_fd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (proxy->dir_fd_ < 0) {
      return absl::FailedPreconditionError(absl::StrCat(
          "--proxy ", Quote(target), ": cannot open the folder ", Quote(dir), ": ",
          std::strerror(errno)));
    }
    dial = absl::StrCat("unix:/proc/self/fd/", proxy->dir_fd_, "/", base);
    proxy->dialled_ = dial;
    if (dial.size() - 5 >= sizeof(sockaddr_un{}.sun_path)) {
      return absl::InvalidArgumentError(
          absl::StrCat("--proxy ", Quote(target), ": the socket's name is too long"));
    }
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  // As the kit's channels: connections of this channel's own.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A target that comes back is dialled again within seconds, not after
  // gRPC's default backoff of up to two minutes.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  // No receive limit of its own: an answer over gRPC's default limits
  // passes on, and the caller's own limits judge it, as they would judge
  // the target's answer without the proxy.
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, 64 << 20);
  proxy->channel_ = grpc::CreateCustomChannel(dial, creds, args);
  if (proxy->channel_ == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat("--proxy ", Quote(target), ": invalid target"));
  }
  return proxy;
}

ProxyTarget::~ProxyTarget() {
  {
    MutexLock lock(&calls_mu_);
    WaitFor(calls_cv_, calls_mu_, [this] {
      calls_mu_.AssertHeld();
      return calls_ == 0;
    });
  }
  channel_.reset();
  if (dir_fd_ >= 0) close(dir_fd_);
}

absl::StatusOr<ForwardedCall*> ProxyTarget::Forward(grpc::CallbackServerContext* parent,
                                                    const std::string& method_path,
                                                    const Metadata& metadata,
                                                    const std::vector<std::string>& requests,
                                                    ForwardSink* sink) {
  Metadata sent;
  for (const auto& [key, value] : metadata) {
    if (TransportMetadataKey(key) || absl::StartsWith(key, "x-boxsim-")) continue;
    sent.emplace_back(key, value);
  }
  if (absl::Status s = Sendable(sent, "the call's metadata"); !s.ok()) {
    return absl::Status(s.code(), absl::StrCat("proxy ", name_, ": ", s.message()));
  }
  // The child of the server's call: its deadline, and cancelled with it.
  std::shared_ptr<grpc::ClientContext> ctx = grpc::ClientContext::FromCallbackServerContext(*parent);
  for (const auto& [key, value] : sent) ctx->AddMetadata(key, value);
  std::vector<grpc::ByteBuffer> buffers;
  buffers.reserve(requests.size());
  for (const std::string& r : requests) buffers.push_back(ToBuffer(r));
  auto* call = new Forwarded(this, ctx, std::move(buffers), sink);
  grpc::GenericStub stub(channel_);
  stub.PrepareBidiStreamingCall(ctx.get(), method_path, grpc::StubOptions(), call);
  return call;
}

}  // namespace boxsim
