#include "boxsim/box/device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <grpcpp/grpcpp.h>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/sync.h"
#include "boxsim/gateway/reflection.h"
#include "localdevice/notification.grpc.pb.h"
#include "localdevice/permission.grpc.pb.h"

namespace boxsim {

namespace ld = ::cloud::zozurid::apis::localdevice;
using Clock = std::chrono::system_clock;

namespace {

constexpr char kTokenKey[] = "raz_dapi_auth_token";

std::string RandomToken() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

}  // namespace

const std::vector<const google::protobuf::MethodDescriptor*>& DeviceApiMethods() {
  static const auto* methods = [] {
    const google::protobuf::DescriptorPool* pool =
        google::protobuf::DescriptorPool::generated_pool();
    return new std::vector<const google::protobuf::MethodDescriptor*>{
        pool->FindServiceByName(ld::PermissionManager::service_full_name())
            ->FindMethodByName("RequestAuthToken"),
        pool->FindServiceByName(ld::NotificationService::service_full_name())
            ->FindMethodByName("Notify")};
  }();
  return *methods;
}

DeviceOptions DeviceOptions::For(const Pki& pki) {
  DeviceOptions o;
  o.server_cert_pem = pki.device.cert_pem;
  o.server_key_pem = pki.device.key_pem;
  o.client_ca_pem = pki.box_crt();
  o.expected_box_crt = pki.box_crt();
  o.expected_app_crt = pki.app_crt();
  return o;
}

namespace {

// The services of a device's own server: every call is the device's.
class Services final : public ld::PermissionManager::CallbackService,
                       public ld::NotificationService::CallbackService {
 public:
  explicit Services(DeviceHub::Device* device) : device_(device) {}

  grpc::ServerUnaryReactor* RequestAuthToken(grpc::CallbackServerContext* ctx,
                                             const ld::RequestAuthTokenRequest* req,
                                             ld::RequestAuthTokenResponse* resp) override {
    device_->Admit();
    return device_->RequestAuthToken(ctx, req, resp, ctx->peer());
  }

  grpc::ServerUnaryReactor* Notify(grpc::CallbackServerContext* ctx, const ld::NotifyRequest* req,
                                   ld::NotifyResponse* resp) override {
    device_->Admit();
    return device_->Notify(ctx, req, resp, ctx->peer());
  }

 private:
  DeviceHub::Device* const device_;
};

}  // namespace

// The device's calls, from its own server (Services) or from a hub.  They
// are answered on gRPC's own threads (the callback API), so that a device
// costs no thread of its own while it waits for calls.
struct FakeDevice::Impl final : DeviceHub::Device {
  struct Issued {
    Clock::time_point expires;
    std::string peer;
  };

  // One call: answered at once, or, under a fault that stalls it, once its
  // client cancels it or the device stops.  Tells options.sink how it
  // went when it is answered.  It deletes itself once gRPC is done with it.
  class Call final : public grpc::ServerUnaryReactor {
   public:
    Call(Impl* device, grpc::CallbackServerContext* ctx, const char* method,
         const google::protobuf::Message& req, const google::protobuf::Message& resp)
        : device_(device), method_(method), req_(req), resp_(resp) {
      if (!device_->options.sink) return;
      for (const auto& [key, value] : ctx->client_metadata()) {
        AddJournalEntry(&metadata_, absl::string_view(key.data(), key.size()),
                        absl::string_view(value.data(), value.size()));
      }
      if (const auto deadline = ctx->deadline();
          deadline != std::chrono::system_clock::time_point::max()) {
        deadline_ms_ =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - time_).count();
      }
    }

    // Answers with `status`.
    void Answer(const grpc::Status& status) {
      if (device_->options.sink) {
        GatewayCall call;
        call.time = time_;
        call.arrived = start_;
        call.duration = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start_);
        call.method = method_;
        call.transport = CallTransport::kDevice;
        call.code = static_cast<absl::StatusCode>(status.error_code());
        call.message = status.error_message();
        call.request = JournalJson(req_);
        if (status.ok()) call.replies.push_back(JournalJson(resp_));
        call.metadata = std::move(metadata_);
        call.deadline_ms = deadline_ms_;
        call.uid = device_->options.uid;
        call.device_id = device_->options.device_id;
        device_->options.sink->RecordCall(std::move(call));
      }
      Finish(status);
    }

    // Leaves the call unanswered until Release.
    void Stall() {
      {
        MutexLock lock(&device_->mu);
        if (!device_->stopping) {
          device_->stalled.insert(this);
          return;
        }
      }
      Answer(Released());
    }

    // Answers the call as stalled once its client cancelled it, unless
    // the device's Shutdown took it to answer.
    void OnCancel() override {
      {
        MutexLock lock(&device_->mu);
        if (device_->stalled.erase(this) == 0) return;
      }
      Answer(Released());
    }
    void OnDone() override {
      Impl* device = device_;
      delete this;
      device->Done();
    }

    // How a stalled call ends.
    grpc::Status Released() const {
      return grpc::Status(grpc::StatusCode::CANCELLED,
                          method_ == kNotifyMethod ? "stalled notify released"
                                                   : "stalled token request released");
    }

   private:
    Impl* const device_;
    const std::string method_;
    const google::protobuf::Message& req_;
    const google::protobuf::Message& resp_;
    const std::chrono::system_clock::time_point time_ = std::chrono::system_clock::now();
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    JournalMetadata metadata_;  // the client's, as the journal keeps them
    std::optional<int64_t> deadline_ms_;
  };

  static constexpr char kTokenMethod[] =
      "cloud.zozurid.apis.localdevice.PermissionManager/RequestAuthToken";
  static constexpr char kNotifyMethod[] =
      "cloud.zozurid.apis.localdevice.NotificationService/Notify";

  DeviceOptions options;
  std::string address;
  std::unique_ptr<Services> services;    // those of its own server
  std::unique_ptr<GenericTools> tools;   // reflection and health, of its own server
  std::unique_ptr<grpc::Server> server;  // its own; or its port on a hub
  std::unique_ptr<DeviceHub::Port> port;

  mutable Mutex mu;
  CondVar cv;  // in_flight became 0
  bool stopping ABSL_GUARDED_BY(mu) = false;
  int in_flight ABSL_GUARDED_BY(mu) = 0;        // calls admitted and not done
  std::set<Call*> stalled ABSL_GUARDED_BY(mu);  // calls that wait for their Release
  DeviceFaults faults ABSL_GUARDED_BY(mu);
  std::map<std::string, Issued> issued ABSL_GUARDED_BY(mu);
  int token_calls ABSL_GUARDED_BY(mu) = 0;
  int notify_calls ABSL_GUARDED_BY(mu) = 0;
  std::vector<TokenGrant> grants ABSL_GUARDED_BY(mu);
  std::vector<Notification> notifications ABSL_GUARDED_BY(mu);
  std::vector<std::string> refusals ABSL_GUARDED_BY(mu);

  grpc::Status Refuse(const char* method, const absl::Status& s) {
    MutexLock lock(&mu);
    refusals.push_back(absl::StrCat(method, ": ", s.ToString()));
    return ToGrpc(s);
  }

  void Admit() override {
    MutexLock lock(&mu);
    ++in_flight;
  }

  // An admitted call is done.
  void Done() {
    MutexLock lock(&mu);
    if (--in_flight == 0) cv.SignalAll();
  }

  grpc::ServerUnaryReactor* RequestAuthToken(grpc::CallbackServerContext* ctx,
                                             const ld::RequestAuthTokenRequest* req,
                                             ld::RequestAuthTokenResponse* resp,
                                             const std::string& peer) override {
    auto* call = new Call(this, ctx, kTokenMethod, *req, *resp);
    return AnswerOrStall(call, AnswerToken(req, resp, peer));
  }

  grpc::ServerUnaryReactor* Notify(grpc::CallbackServerContext* ctx, const ld::NotifyRequest* req,
                                   ld::NotifyResponse* resp, const std::string& peer) override {
    auto* call = new Call(this, ctx, kNotifyMethod, *req, *resp);
    return AnswerOrStall(call, AnswerNotify(ctx, req, peer));
  }

  // Answers `call` with `status`, or stalls it when there is none.
  static grpc::ServerUnaryReactor* AnswerOrStall(Call* call, std::optional<grpc::Status> status) {
    if (status) {
      call->Answer(*status);
    } else {
      call->Stall();
    }
    return call;
  }

  // Counts a call in `counter` and gives the faults it meets.
  DeviceFaults CountCall(int* counter) {
    MutexLock lock(&mu);
    ++*counter;
    return faults;
  }

  // The answer to a token call from `peer`; nullopt when a fault stalls it.
  std::optional<grpc::Status> AnswerToken(const ld::RequestAuthTokenRequest* req,
                                          ld::RequestAuthTokenResponse* resp,
                                          const std::string& peer) {
    DeviceFaults f = CountCall(&token_calls);
    if (f.stall_token) return std::nullopt;
    if (f.refuse_token) return Refuse("RequestAuthToken", *f.refuse_token);
    if (absl::Status s = CheckTokenRequest(*req); !s.ok()) return Refuse("RequestAuthToken", s);
    IssueToken(peer, f, resp);
    return grpc::Status::OK;
  }

  // Whether `req` earns a token (device.h): PERMISSION_DENIED, naming what
  // fails, when it does not.
  absl::Status CheckTokenRequest(const ld::RequestAuthTokenRequest& req) const {
    if (req.box_cert() != options.expected_box_crt) {
      return absl::PermissionDeniedError("box_cert is not this box's certificate");
    }
    if (!options.expected_app_crt.empty() && req.app_cert() != options.expected_app_crt) {
      return absl::PermissionDeniedError("app_cert is not the application's certificate");
    }
    if (absl::Status s = VerifyClientChain(req.app_cert(), options.client_ca_pem); !s.ok()) {
      return absl::PermissionDeniedError(absl::StrCat("app_cert: ", s.message()));
    }
    absl::StatusOr<std::string> serial = SubjectSerialNumber(req.app_cert());
    if (!serial.ok()) {
      return absl::PermissionDeniedError(absl::StrCat("app_cert: ", serial.status().message()));
    }
    if (absl::Status s = VerifyRaw(req.app_cert(), *serial, req.signature()); !s.ok()) {
      return absl::PermissionDeniedError(absl::StrCat("signature: ", s.message()));
    }
    return absl::OkStatus();
  }

  // Issues a token to the call from `peer` into `resp` (the text and the
  // deadline as faults `f` say) and records the grant.
  void IssueToken(const std::string& peer, const DeviceFaults& f,
                  ld::RequestAuthTokenResponse* resp) {
    std::string token = f.token_text ? *f.token_text : RandomToken();
    Clock::time_point expires = Clock::now() + options.token_lifetime;
    resp->set_token(token);
    if (!f.omit_deadline) {
      auto since_epoch = expires.time_since_epoch();
      auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
      resp->mutable_deadline()->set_seconds(seconds.count());
      resp->mutable_deadline()->set_nanos(static_cast<int32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds)
              .count()));
    }
    MutexLock lock(&mu);
    issued[token] = Issued{expires, peer};
    grants.push_back(TokenGrant{token, peer});
  }

  // The answer to a Notify call from `peer`; nullopt when a fault stalls
  // it.
  std::optional<grpc::Status> AnswerNotify(grpc::CallbackServerContext* ctx,
                                           const ld::NotifyRequest* req,
                                           const std::string& peer) {
    DeviceFaults f = CountCall(&notify_calls);
    std::string token;
    Issued grant;
    if (grpc::Status s = Authenticate(ctx, &token, &grant); !s.ok()) return s;
    if (f.stall_notify) return std::nullopt;
    if (f.refuse_notify) return Refuse("Notify", *f.refuse_notify);
    Deliver(Notification{.title = req->title(),
                         .body = req->body(),
                         .has_deeplink = req->has_deeplink_url(),
                         .deeplink = req->deeplink_url(),
                         .token = token,
                         .token_peer = grant.peer,
                         .notify_peer = peer});
    return grpc::Status::OK;
  }

  // Finds the token that the Notify call `ctx` presents (into `token`) and
  // its grant (into `grant`); refuses the call (UNAUTHENTICATED) when it
  // presents none, or one that this device did not issue or that expired.
  grpc::Status Authenticate(grpc::CallbackServerContext* ctx, std::string* token,
                            Issued* grant) {
    const auto& md = ctx->client_metadata();
    auto it = md.find(kTokenKey);
    if (it == md.end()) {
      return Refuse("Notify", absl::UnauthenticatedError("missing auth token"));
    }
    token->assign(it->second.data(), it->second.size());
    MutexLock lock(&mu);
    auto found = issued.find(*token);
    if (found == issued.end() || found->second.expires < Clock::now()) {
      refusals.push_back("Notify: UNAUTHENTICATED: invalid auth token");
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid auth token");
    }
    *grant = found->second;
    return grpc::Status::OK;
  }

  // Records `n` and tells options.on_notify of it, outside the lock.
  void Deliver(const Notification& n) {
    {
      MutexLock lock(&mu);
      notifications.push_back(n);
    }
    if (options.on_notify) options.on_notify(n);
  }
};

FakeDevice::FakeDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeDevice::~FakeDevice() { Shutdown(); }

absl::StatusOr<std::unique_ptr<FakeDevice>> FakeDevice::Start(
    DeviceOptions options, DeviceFaults faults) {
  QuietLibraryLogging();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  {
    MutexLock lock(&impl->mu);  // not shared yet: for the lock checker
    impl->faults = std::move(faults);
  }
  const DeviceOptions& o = impl->options;
  bool v6 = o.listen_host.find(':') != std::string::npos;
  std::string host = v6 ? absl::StrCat("[", o.listen_host, "]") : o.listen_host;

  grpc::SslServerCredentialsOptions ssl(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_root_certs = o.client_ca_pem;
  ssl.pem_key_cert_pairs.push_back({o.server_key_pem, o.server_cert_pem});

  int port = 0;
  impl->services = std::make_unique<Services>(impl.get());
  grpc::ServerBuilder builder;
  builder.AddListeningPort(absl::StrCat(host, ":0"), grpc::SslServerCredentials(ssl),
                           &port);
  builder.RegisterService(
      static_cast<ld::PermissionManager::CallbackService*>(impl->services.get()));
  builder.RegisterService(
      static_cast<ld::NotificationService::CallbackService*>(impl->services.get()));
  impl->tools = std::make_unique<GenericTools>(DeviceApiServices());
  impl->tools->AddTo(builder);
  impl->server = builder.BuildAndStart();
  if (!impl->server || port == 0) {
    return absl::UnavailableError(absl::StrCat("fake device cannot listen on ", host));
  }
  impl->tools->ServeHealth(*impl->server);
  impl->address = absl::StrCat(host, ":", port);
  return std::unique_ptr<FakeDevice>(new FakeDevice(std::move(impl)));
}

absl::StatusOr<std::unique_ptr<FakeDevice>> FakeDevice::StartOn(
    const std::shared_ptr<DeviceHub>& hub, DeviceOptions options, DeviceFaults faults) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  {
    MutexLock lock(&impl->mu);  // not shared yet: for the lock checker
    impl->faults = std::move(faults);
  }
  auto port = hub->Listen(impl.get());
  if (!port.ok()) return port.status();
  impl->port = *std::move(port);
  impl->address = impl->port->address();
  return std::unique_ptr<FakeDevice>(new FakeDevice(std::move(impl)));
}

const std::string& FakeDevice::address() const { return impl_->address; }

void FakeDevice::SetFaults(DeviceFaults faults) {
  MutexLock lock(&impl_->mu);
  impl_->faults = std::move(faults);
}

void FakeDevice::Shutdown() {
  std::set<Impl::Call*> stalled;
  {
    MutexLock lock(&impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    stalled.swap(impl_->stalled);
  }
  // Stalled calls are answered first, so that the server need not wait for
  // them; taken out of the set, none is answered twice.
  for (Impl::Call* call : stalled) call->Answer(call->Released());
  if (impl_->server) {
    impl_->server->Shutdown(Clock::now() + std::chrono::seconds(1));
    impl_->server->Wait();
  }
  // On a hub: no call reaches the device once its port is closed, and the
  // calls on its connections end as the connections do.
  if (impl_->port) impl_->port->Close();
  MutexLock lock(&impl_->mu);
  WaitFor(impl_->cv, impl_->mu, [this] {
    impl_->mu.AssertHeld();
    return impl_->in_flight == 0;
  });
}

int FakeDevice::token_calls() const {
  MutexLock lock(&impl_->mu);
  return impl_->token_calls;
}

int FakeDevice::notify_calls() const {
  MutexLock lock(&impl_->mu);
  return impl_->notify_calls;
}

std::vector<TokenGrant> FakeDevice::grants() const {
  MutexLock lock(&impl_->mu);
  return impl_->grants;
}

std::vector<Notification> FakeDevice::notifications() const {
  MutexLock lock(&impl_->mu);
  return impl_->notifications;
}

std::vector<std::string> FakeDevice::refusals() const {
  MutexLock lock(&impl_->mu);
  return impl_->refusals;
}

absl::StatusOr<std::unique_ptr<HeldPort>> HeldPort::Start(Mode mode) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return absl::InternalError(absl::StrCat("socket: ", strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Never accepting is enough for a silent port: connections wait,
  // established, in the backlog, and whatever the client sends stays unread.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (mode == Mode::kSilent && listen(fd, 64) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    close(fd);
    return absl::InternalError(absl::StrCat("hold a loopback port: ", strerror(e)));
  }
  return std::unique_ptr<HeldPort>(
      new HeldPort(fd, absl::StrCat("127.0.0.1:", ntohs(addr.sin_port))));
}

HeldPort::~HeldPort() { close(fd_); }

absl::StatusOr<std::string> UnusedLoopbackAddress() {
  // A port bound for a moment and released again when the holder goes.
  absl::StatusOr<std::unique_ptr<HeldPort>> port = HeldPort::Start(HeldPort::Mode::kRefusing);
  if (!port.ok()) return port.status();
  return (*port)->address();
}

}  // namespace boxsim
