#include "boxsim/box/gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/sync.h"
#include "boxsim/base/text.h"
#include "boxsim/box/users.h"
#include "boxsim/gateway/reflection.h"
#include "boxsim/gateway/service.h"
#include "common/end_device.grpc.pb.h"

namespace boxsim {

namespace common = ::cloud::zozurid::apis::common;

GatewayOptions GatewayOptions::For(const Pki& pki, std::string path) {
  GatewayOptions o;
  o.unix_socket_path = std::move(path);
  o.server_cert_pem = pki.gateway.cert_pem;
  o.server_key_pem = pki.gateway.key_pem;
  o.client_ca_pem = pki.box_crt();
  return o;
}

namespace {

// A TCP socket bound to `address` (host:port with a numeric host), not
// listening, so that connections to it are refused; -1 when it cannot be,
// with why in `why` (empty for a host name, which it leaves to the caller).
int BindTcp(const std::string& address, std::string* why) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    *why = "no port in the address";
    return -1;
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  if (!absl::SimpleAtoi(address.substr(colon + 1), &port) || port < 0 || port > 65535) {
    *why = "bad port";
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    why->clear();  // a name: leave the explanation to the caller
    return -1;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = strerror(errno);
    return -1;
  }
  // As gRPC binds its own listeners, so that either can follow the other.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    *why = strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// A TCP socket that holds `address` (host:port with a numeric host) for
// the gateway while it is down: connections to it are refused, and no
// other program may bind the port, whatever options it sets; -1 when it
// cannot be held.
int HoldTcp(const std::string& address) {
  std::string why;
  int fd = BindTcp(address, &why);
  if (fd < 0) return -1;
  // Bound with SO_REUSEADDR (so that connections of the server before, in
  // TIME_WAIT, do not stand in the way), a socket that does not listen
  // would let another bind with it too.  Listening once marks the port as
  // not to be shared; without SO_REUSEADDR from then on, it is not shared
  // once the socket stops listening again; and a listening socket shut
  // down for reading stops listening (a connection is refused) and stays
  // bound.
  int zero = 0;
  if (listen(fd, 1) != 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &zero, sizeof zero) != 0 ||
      shutdown(fd, SHUT_RD) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Why nothing can listen at `address` (host:port with a numeric host), as
// the system says; empty when it could.
std::string WhyCannotListen(const std::string& address) {
  std::string why;
  int fd = BindTcp(address, &why);
  if (fd >= 0) close(fd);
  return why;
}

// A Unix socket bound at `path`, not listening, so that connections to it
// are refused; -1 when it cannot be.
int BindUnix(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when a server accepts connections on the Unix socket at `path`.
bool SocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answers = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return answers;
}

}  // namespace

struct FakeGateway::Impl final : BuiltInService {
  std::function<void(const std::string&)> on_change;
  std::string tcp_address;

  // One run of the gateway's server, from its start to its shutdown (an
  // outage ends one, and begins the next at its end); the server goes
  // first.
  struct Run {
    std::unique_ptr<GatewayService> service;
    GenericTools tools;  // reflection and health, outside `service`
    std::unique_ptr<grpc::Server> server;
    // Made once, on first use: each in-process channel that gRPC makes
    // stays with its server until the server shuts down.
    std::shared_ptr<grpc::Channel> in_process;
  };

  // What each run is built from.
  std::string unix_socket_path;
  grpc::SslServerCredentialsOptions ssl;
  bool plain_tcp = false;
  GatewayServiceOptions service_options;
  std::function<void(const OutageState&)> on_outage;
  // The streams held open, over the runs.
  std::shared_ptr<HeldStreams> held = std::make_shared<HeldStreams>();

  // Over the runs, the listeners held during an outage, and the outage.
  mutable Mutex server_mu;
  std::unique_ptr<Run> run ABSL_GUARDED_BY(server_mu);  // null while down
  // Kept: in-process channels may outlive a run.
  std::vector<std::unique_ptr<Run>> done ABSL_GUARDED_BY(server_mu);
  int hold_unix ABSL_GUARDED_BY(server_mu) = -1;
  int hold_tcp ABSL_GUARDED_BY(server_mu) = -1;
  std::optional<OutageState> outage ABSL_GUARDED_BY(server_mu);
  CondVar outage_cv;
  std::thread outage_thread;
  // EndOutage calls: each tries to serve again at once.
  uint64_t ends_asked ABSL_GUARDED_BY(server_mu) = 0;
  bool ending ABSL_GUARDED_BY(server_mu) = false;  // Shutdown began

  // Starts a run on the listeners, TCP at `address`, whose port goes to
  // `port`; false when the server cannot start.
  bool ServeLocked(const std::string& address, int* port) ABSL_EXCLUSIVE_LOCKS_REQUIRED(server_mu) {
    auto r = std::make_unique<Run>();
    grpc::ServerBuilder builder;
    // A port that another server holds must fail here rather than be shared.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    if (!unix_socket_path.empty()) {
      builder.AddListeningPort(absl::StrCat("unix:", unix_socket_path),
                               grpc::SslServerCredentials(ssl));
    }
    if (plain_tcp) builder.AddListeningPort(address, grpc::InsecureServerCredentials(), port);
    r->service = std::make_unique<GatewayService>(service_options);
    builder.RegisterCallbackGenericService(r->service.get());
    r->tools.AddTo(builder);
    r->server = builder.BuildAndStart();
    if (r->server) r->tools.ServeHealth(*r->server);
    if (!r->server || (plain_tcp && *port == 0)) return false;
    run = std::move(r);
    return true;
  }

  // Ends the run: its calls end as `interrupt` says (UNAVAILABLE for an
  // outage), the rest after a short grace.
  void StopRunLocked(bool interrupt) ABSL_EXCLUSIVE_LOCKS_REQUIRED(server_mu) {
    if (run == nullptr) return;
    if (interrupt) {
      run->service->Interrupt();
    } else {
      run->service->Stopping();
    }
    // Calls still waiting (a stub's delay, a stalled answer) are cancelled
    // after a short grace, so that a stop signal takes effect at once.  The
    // server's own grace would also wait for every client to close its
    // connection, which an idle client kept alive does only when told to
    // go: once no call is in flight, the server ends the connections.
    run->service->WaitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    run->server->Shutdown(std::chrono::system_clock::now());
    run->server->Wait();
    done.push_back(std::move(run));
  }

  void ReleaseHoldsLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(server_mu) {
    for (int* fd : {&hold_unix, &hold_tcp}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    if (!unix_socket_path.empty()) unlink(unix_socket_path.c_str());
  }

  // Why the gateway's listeners cannot serve now, as the system says.
  std::string WhyCannotServeLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(server_mu) {
    if (plain_tcp) {
      if (std::string why = WhyCannotListen(tcp_address); !why.empty()) {
        return absl::StrCat("cannot listen on ", tcp_address, ": ", why);
      }
    }
    if (!unix_socket_path.empty()) return absl::StrCat("cannot listen on ", unix_socket_path);
    return absl::StrCat("cannot listen on ", tcp_address);
  }

  // Waits for the outage's end, then serves again at the same addresses.
  // Should they be lost meanwhile (a hold that failed, a port taken in
  // the moment between the hold and the server), it tries again, at once
  // when the outage is ended again and at most a second apart, for as
  // long as the gateway runs; the outage stays active meanwhile, with
  // why in its error.
  void AwaitOutageEnd() ABSL_LOCKS_EXCLUDED(server_mu) {
    server_mu.Lock();
    auto wait = std::chrono::milliseconds(20);
    for (;;) {
      while (!ending && std::chrono::system_clock::now() < outage->ends) {
        outage_cv.WaitUntil(&server_mu, outage->ends);
      }
      if (ending) {
        server_mu.Unlock();
        return;
      }
      if (outage->keeps_connections) {
        if (run) run->service->SetDown(false);
        break;
      }
      ReleaseHoldsLocked();
      int port = 0;
      if (ServeLocked(tcp_address, &port)) break;
      // Held again while it waits, where it still can be.
      HoldLocked();
      std::string why = absl::StrCat("the gateway cannot serve again: ", WhyCannotServeLocked());
      if (why != outage->error) {
        outage->error = why;
        OutageState told = *outage;
        server_mu.Unlock();
        if (on_outage) on_outage(told);
        server_mu.Lock();
      }
      const uint64_t asked = ends_asked;
      const auto retry = std::chrono::steady_clock::now() + wait;
      wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(1));
      while (!ending && ends_asked == asked && std::chrono::steady_clock::now() < retry) {
        outage_cv.WaitUntil(&server_mu, retry);
      }
    }
    outage->active = false;
    outage->error.clear();
    outage->ended = std::chrono::system_clock::now();
    OutageState told = *outage;
    server_mu.Unlock();
    if (on_outage) on_outage(told);
  }

  // Holds the listeners, refusing, so that no other server takes them.
  void HoldLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(server_mu) {
    if (!unix_socket_path.empty() && hold_unix < 0) hold_unix = BindUnix(unix_socket_path);
    if (plain_tcp && hold_tcp < 0) hold_tcp = HoldTcp(tcp_address);
  }

  mutable Mutex mu;
  CondVar cv;
  bool stopped ABSL_GUARDED_BY(mu) = false;
  std::shared_ptr<BoxState> state;  // set at start
  absl::Status list_status ABSL_GUARDED_BY(mu);
  bool stall_listing ABSL_GUARDED_BY(mu) = false;
  std::vector<std::string> listed_uids ABSL_GUARDED_BY(mu);

  bool Serves(const google::protobuf::MethodDescriptor& method) const override {
    return method.service()->full_name() == common::EndDeviceService::service_full_name() ||
           ServesUsers(method);
  }

  // Answers run on threads of the generic service's own. Shutdown waits
  // until none runs any more, under `mu`, before the gateway goes away:
  // that the call ended is known only through gRPC, whose own handing over
  // between threads the thread sanitizer cannot see.
  int answering ABSL_GUARDED_BY(mu) = 0;

  absl::Status Answer(const google::protobuf::MethodDescriptor& method,
                      const google::protobuf::Message& request,
                      google::protobuf::Message* reply,
                      const std::function<bool()>& cancelled) override {
    {
      MutexLock lock(&mu);
      ++answering;
    }
    absl::Status status = AnswerBuiltIn(method, request, reply, cancelled);
    MutexLock lock(&mu);
    if (--answering == 0) cv.SignalAll();
    return status;
  }

  absl::Status AnswerBuiltIn(const google::protobuf::MethodDescriptor& method,
                             const google::protobuf::Message& request,
                             google::protobuf::Message* reply,
                             const std::function<bool()>& cancelled) {
    using google::protobuf::DynamicCastToGenerated;
    if (ServesUsers(method)) {
      std::string change;
      absl::Status status = AnswerUsers(*state, method, request, reply, &change);
      if (!change.empty() && on_change) on_change(change);
      return status;
    }
    if (auto* req = DynamicCastToGenerated<common::ListEndDeviceRequest>(&request)) {
      return ListEndDevices(*req, DynamicCastToGenerated<common::ListEndDeviceReply>(reply),
                            cancelled);
    }
    if (auto* req = DynamicCastToGenerated<common::RemoveEndDeviceRequest>(&request)) {
      return RemoveEndDevice(*req);
    }
    if (auto* req = DynamicCastToGenerated<common::SetDeviceRemarkNameRequest>(&request)) {
      return SetDeviceRemarkName(*req);
    }
    return absl::UnimplementedError(absl::StrCat("no built-in answer for ", method.full_name()));
  }

  absl::Status ListEndDevices(const common::ListEndDeviceRequest& req,
                              common::ListEndDeviceReply* reply,
                              const std::function<bool()>& cancelled) {
    MutexLock lock(&mu);
    listed_uids.push_back(req.uid());
    while (stall_listing) {
      if (cancelled()) return absl::CancelledError("stalled listing cancelled");
      cv.WaitFor(&mu, std::chrono::milliseconds(50));
    }
    if (!list_status.ok()) return list_status;
    for (EndDevice& d : state->Listing(req.uid())) *reply->add_devices() = std::move(d);
    return absl::OkStatus();
  }

  absl::Status RemoveEndDevice(const common::RemoveEndDeviceRequest& req) {
    if (!state->Remove(req.uid(), req.unique_deivce_id())) {
      return NoSuchDevice(req.uid(), req.unique_deivce_id());
    }
    if (on_change) {
      on_change(absl::StrCat("uid ", Quote(req.uid()), ": device ",
                             Quote(req.unique_deivce_id()), " removed"));
    }
    return absl::OkStatus();
  }

  static absl::Status NoSuchDevice(const std::string& uid, const std::string& id) {
    return absl::NotFoundError(absl::StrCat("no device ", Quote(id), " for uid ", Quote(uid)));
  }

  absl::Status SetDeviceRemarkName(const common::SetDeviceRemarkNameRequest& req) {
    auto renamed = state->Update(req.uid(), req.unique_device_id(), [&](DeviceState& d) {
      d.listed.set_remark_name(req.remark_name());
    });
    if (!renamed.ok()) return NoSuchDevice(req.uid(), req.unique_device_id());
    if (on_change) {
      on_change(absl::StrCat("uid ", Quote(req.uid()), ": device ",
                             Quote(req.unique_device_id()), " remark name set to ",
                             Quote(req.remark_name())));
    }
    return absl::OkStatus();
  }
};

FakeGateway::FakeGateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeGateway::~FakeGateway() { Shutdown(); }

absl::StatusOr<std::unique_ptr<FakeGateway>> FakeGateway::Start(
    GatewayOptions options) {
  QuietLibraryLogging();
  if (options.unix_socket_path.empty() && !options.plain_tcp) {
    return absl::InvalidArgumentError("gateway needs a Unix socket or plain TCP");
  }
  auto impl = std::make_unique<Impl>();
  impl->on_change = std::move(options.on_change);
  impl->on_outage = std::move(options.on_outage);
  impl->state = options.state ? std::move(options.state) : std::make_shared<BoxState>();
  if (!options.unix_socket_path.empty()) {
    std::filesystem::path path(options.unix_socket_path);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return absl::InternalError(absl::StrCat("create ", path.parent_path().string(),
                                              ": ", ec.message()));
    }
    if (SocketAnswers(path.string())) {
      return absl::FailedPreconditionError(
          absl::StrCat("another server answers on ", path.string()));
    }
    std::filesystem::remove(path, ec);
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = options.client_ca_pem;
    ssl.pem_key_cert_pairs.push_back({options.server_key_pem, options.server_cert_pem});
    impl->unix_socket_path = path.string();
    impl->ssl = ssl;
  }
  impl->plain_tcp = options.plain_tcp;
  int port = 0;
  GatewayServiceOptions& service = impl->service_options;
  service.stubs = std::move(options.stubs);
  service.policy = std::move(options.policy);
  service.built_in = impl.get();
  service.sink = impl->state;
  service.proxy = std::move(options.proxy);
  service.on_proxied = std::move(options.on_proxied);
  service.rewrite_proxied = std::move(options.rewrite_proxied);
  service.held = impl->held;
  bool serving = false;
  {
    MutexLock lock(&impl->server_mu);
    serving = impl->ServeLocked(options.tcp_address, &port);
  }
  if (!serving) {
    if (options.plain_tcp) {
      std::string why = WhyCannotListen(options.tcp_address);
      return absl::UnavailableError(absl::StrCat(
          "cannot listen on ", options.tcp_address,
          why.empty() ? " (give a numeric host:port that is free)" : ": " + why));
    }
    return absl::UnavailableError(
        absl::StrCat("cannot listen on ", options.unix_socket_path));
  }
  if (options.plain_tcp) {
    std::string host = options.tcp_address.substr(0, options.tcp_address.rfind(':'));
    impl->tcp_address = absl::StrCat(host, ":", port);
  }
  return std::unique_ptr<FakeGateway>(new FakeGateway(std::move(impl)));
}

const std::string& FakeGateway::tcp_address() const { return impl_->tcp_address; }

void FakeGateway::SetDevices(const std::string& uid, std::vector<EndDevice> devices) {
  impl_->state->SetListing(uid, std::move(devices));
}

void FakeGateway::AddDevice(const std::string& uid, EndDevice device) {
  impl_->state->AddDevice(DeviceState{uid, std::move(device), {}, false});
}

void FakeGateway::FailListing(absl::Status status) {
  MutexLock lock(&impl_->mu);
  impl_->list_status = std::move(status);
}

void FakeGateway::StallListing(bool stall) {
  {
    MutexLock lock(&impl_->mu);
    impl_->stall_listing = stall;
  }
  impl_->cv.SignalAll();
}

std::vector<EndDevice> FakeGateway::devices(const std::string& uid) const {
  return impl_->state->Listing(uid);
}

void FakeGateway::SetPolicy(std::shared_ptr<const AccessPolicy> policy) {
  MutexLock lock(&impl_->server_mu);
  impl_->service_options.policy = policy;
  if (impl_->run) impl_->run->service->SetPolicy(std::move(policy));
}

std::shared_ptr<grpc::Channel> FakeGateway::InProcessChannel() const {
  MutexLock lock(&impl_->server_mu);
  if (!impl_->run) return nullptr;
  if (!impl_->run->in_process) {
    impl_->run->in_process = impl_->run->server->InProcessChannel(grpc::ChannelArguments());
  }
  return impl_->run->in_process;
}

int FakeGateway::calls_in_flight() const {
  MutexLock lock(&impl_->server_mu);
  return impl_->run ? impl_->run->service->InFlight() : 0;
}

absl::Status FakeGateway::Outage(std::chrono::milliseconds length, bool keep_connections) {
  if (length.count() < 1 || length.count() > 600000) {
    return absl::InvalidArgumentError("ms: an outage lasts from 1 to 600000 ms");
  }
  OutageState told;
  {
    MutexLock lock(&impl_->server_mu);
    if (impl_->ending) return absl::FailedPreconditionError("the gateway is stopping");
    const auto now = std::chrono::system_clock::now();
    if (impl_->outage && impl_->outage->active) {
      impl_->outage->ends = now + length;
      impl_->outage_cv.SignalAll();
    } else {
      if (keep_connections && impl_->run) {
        impl_->run->service->SetDown(true);
      } else {
        keep_connections = false;
        impl_->StopRunLocked(/*interrupt=*/true);
        // The listeners stay the gateway's, refusing, until it serves again.
        impl_->HoldLocked();
      }
      impl_->outage = OutageState{true, now, now + length, std::nullopt, "", keep_connections};
      // The thread of the last outage is done with the lock.
      if (impl_->outage_thread.joinable()) impl_->outage_thread.join();
      impl_->outage_thread = std::thread([impl = impl_.get()] { impl->AwaitOutageEnd(); });
    }
    told = *impl_->outage;
  }
  if (impl_->on_outage) impl_->on_outage(told);
  return absl::OkStatus();
}

void FakeGateway::EndOutage() {
  MutexLock lock(&impl_->server_mu);
  if (!impl_->outage || !impl_->outage->active) return;
  impl_->outage->ends = std::min(impl_->outage->ends, std::chrono::system_clock::now());
  ++impl_->ends_asked;
  impl_->outage_cv.SignalAll();
}

std::optional<OutageState> FakeGateway::outage() const {
  MutexLock lock(&impl_->server_mu);
  return impl_->outage;
}

std::vector<std::string> FakeGateway::listed_uids() const {
  MutexLock lock(&impl_->mu);
  return impl_->listed_uids;
}

void FakeGateway::Shutdown() {
  {
    MutexLock lock(&impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  {
    MutexLock lock(&impl_->server_mu);
    impl_->ending = true;
    impl_->outage_cv.SignalAll();
  }
  if (impl_->outage_thread.joinable()) impl_->outage_thread.join();
  // Streams held open end as the box closes, not as calls cut off.
  impl_->held->Stop(absl::CancelledError("the box closed"));
  {
    MutexLock lock(&impl_->server_mu);
    impl_->StopRunLocked(/*interrupt=*/false);
    for (int* fd : {&impl_->hold_unix, &impl_->hold_tcp}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
  MutexLock lock(&impl_->mu);
  WaitFor(impl_->cv, impl_->mu, [this] {
    impl_->mu.AssertHeld();
    return impl_->answering == 0;
  });
}

HeldStreams& FakeGateway::held() { return *impl_->held; }

EndDevice MakeEndDevice(std::string unique_id, std::string device_api_url,
                        bool online, std::string name) {
  EndDevice d;
  d.set_unique_deivce_id(std::move(unique_id));
  d.set_device_api_url(std::move(device_api_url));
  d.set_is_online(online);
  d.set_name(std::move(name));
  return d;
}

}  // namespace boxsim
