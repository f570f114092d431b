#include "boxsim/box/device_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/relay.h"
#include "boxsim/gateway/reflection.h"
#include "localdevice/notification.grpc.pb.h"
#include "localdevice/permission.grpc.pb.h"

namespace boxsim {

namespace ld = ::cloud::zozurid::apis::localdevice;

namespace {

constexpr uint64_t kWake = ~uint64_t{0};  // the epoll tag of the wake-up event

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// The port that `fd` is bound to; 0 when it cannot be told.
int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// The peer of `fd` as gRPC writes a peer: "ipv4:127.0.0.1:54321".
std::string PeerOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return absl::StrCat("ipv4:", ip, ":", ntohs(a.sin_port));
}

// The port of a gRPC peer "ipv4:127.0.0.1:54321"; 0 for any other.
int PeerPort(const std::string& peer) {
  if (peer.rfind("ipv4:", 0) != 0) return 0;
  int port = 0;
  if (!absl::SimpleAtoi(absl::string_view(peer).substr(peer.rfind(':') + 1), &port)) return 0;
  return port;
}

}  // namespace

struct DeviceHub::Impl final : ld::PermissionManager::CallbackService,
                               ld::NotificationService::CallbackService {
  // One connection to a device's port, carried to the server.  Its fds
  // stay open until both directions are done (Finish), so that Close may
  // shut them down under `mu` at any time before.
  struct Connection {
    int listener;         // the id of the port it came to
    int client;
    int target = -1;      // towards the server, once made
    int port = 0;         // the server's view of it: the peer's port
    bool closed = false;  // its port was closed: it ends
    bool reset = false;   // one end failed: both are reset
    int ends = 0;         // directions done
  };

  // A device's port.
  struct Listener {
    int fd;
    Device* device;
    std::set<Connection*> connections;
  };

  // Which device a connection to the server is for, by the connection's
  // port on the hub's side, and the peer of the client's connection.
  struct Route {
    Connection* connection;
    Device* device;
    std::string peer;
  };

  GenericTools tools{DeviceApiServices()};  // reflection and health
  std::unique_ptr<grpc::Server> server;
  sockaddr_in target{};
  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread acceptor;

  std::mutex mu;
  std::condition_variable cv;  // threads became 0
  bool stopping = false;
  int next_id = 1;
  std::map<int, Listener> listeners;  // by id
  std::map<int, Route> routes;        // by the peer's port
  int threads = 0;                    // carrying connections

  ~Impl() override {
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  // The device of a call from `peer`, admitted, and the client's own peer;
  // null when no port carries the call's connection.
  Device* Find(const std::string& peer, std::string* client) {
    std::lock_guard lock(mu);
    auto it = routes.find(PeerPort(peer));
    if (it == routes.end()) return nullptr;
    it->second.device->Admit();
    *client = it->second.peer;
    return it->second.device;
  }

  static grpc::ServerUnaryReactor* NoDevice(grpc::CallbackServerContext* ctx) {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no device API here"));
    return reactor;
  }

  grpc::ServerUnaryReactor* RequestAuthToken(grpc::CallbackServerContext* ctx,
                                             const ld::RequestAuthTokenRequest* req,
                                             ld::RequestAuthTokenResponse* resp) override {
    std::string peer;
    Device* device = Find(ctx->peer(), &peer);
    return device ? device->RequestAuthToken(ctx, req, resp, peer) : NoDevice(ctx);
  }

  grpc::ServerUnaryReactor* Notify(grpc::CallbackServerContext* ctx, const ld::NotifyRequest* req,
                                   ld::NotifyResponse* resp) override {
    std::string peer;
    Device* device = Find(ctx->peer(), &peer);
    return device ? device->Notify(ctx, req, resp, peer) : NoDevice(ctx);
  }

  // Takes the connections waiting on the ports that epoll says are ready.
  void Accept() {
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epoll_fd, events, 64, -1);
      if (n < 0 && errno != EINTR) return;
      std::lock_guard lock(mu);
      if (stopping) return;
      for (int i = 0; i < n; ++i) {
        auto it = listeners.find(static_cast<int>(events[i].data.u64));
        if (events[i].data.u64 == kWake || it == listeners.end()) continue;
        for (int client; (client = accept4(it->second.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          auto* c = new Connection{it->first, client};
          it->second.connections.insert(c);
          ++threads;
          std::thread([this, c] { Carry(c); }).detach();
        }
      }
    }
  }

  // Connects `c` to the server and carries it, both ways, until it ends.
  void Carry(Connection* c) {
    int target_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = Loopback(0);
    bool ok = target_fd >= 0 &&
              bind(target_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    const std::string peer = PeerOf(c->client);
    {
      std::lock_guard lock(mu);
      c->target = target_fd;
      auto it = listeners.find(c->listener);
      if (ok && !c->closed && it != listeners.end()) {
        // Known before the server hears of the connection.
        c->port = LocalPort(target_fd);
        routes[c->port] = Route{c, it->second.device, peer};
      } else {
        ok = false;
      }
    }
    ok = ok && connect(target_fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    {
      std::lock_guard lock(mu);
      if (!ok || c->closed) {
        c->reset = true;
        shutdown(c->client, SHUT_RDWR);
        if (c->target >= 0) shutdown(c->target, SHUT_RDWR);
      }
      ++threads;
    }
    std::thread([this, c] {
      Copy(c, c->target, c->client);
      Finish(c);
    }).detach();
    Copy(c, c->client, c->target);
    Finish(c);
  }

  // Copies what comes from `from` to `to` until `from` ends; passes an
  // orderly end on as one, and resets both on a failure.
  void Copy(Connection* c, int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        shutdown(to, SHUT_WR);
        return;
      }
      if (n < 0 || !SendAll(to, buf, static_cast<size_t>(n))) {
        std::lock_guard lock(mu);
        c->reset = true;
        shutdown(from, SHUT_RDWR);
        shutdown(to, SHUT_RDWR);
        return;
      }
    }
  }

  // One direction of `c` is done; the last closes it.
  void Finish(Connection* c) {
    std::unique_lock lock(mu);
    if (++c->ends == 2) {
      if (auto r = routes.find(c->port); r != routes.end() && r->second.connection == c) {
        routes.erase(r);
      }
      if (auto l = listeners.find(c->listener); l != listeners.end()) {
        l->second.connections.erase(c);
      }
      for (int fd : {c->client, c->target}) {
        if (fd < 0) continue;
        if (c->reset) {
          linger hard{1, 0};  // the peer sees a reset, as from the device
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        close(fd);
      }
      delete c;
    }
    if (--threads == 0) cv.notify_all();
  }

  // Closes the port `id` and ends its connections; under `mu`.
  void CloseLocked(int id) {
    auto it = listeners.find(id);
    if (it == listeners.end()) return;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
    close(it->second.fd);
    for (Connection* c : it->second.connections) {
      c->closed = true;
      c->reset = true;
      shutdown(c->client, SHUT_RDWR);
      if (c->target >= 0) shutdown(c->target, SHUT_RDWR);
      if (auto r = routes.find(c->port); r != routes.end() && r->second.connection == c) {
        routes.erase(r);
      }
    }
    listeners.erase(it);
  }
};

const std::vector<const google::protobuf::ServiceDescriptor*>& DeviceApiServices() {
  static const auto* services = [] {
    const google::protobuf::DescriptorPool* pool =
        google::protobuf::DescriptorPool::generated_pool();
    return new std::vector<const google::protobuf::ServiceDescriptor*>{
        pool->FindServiceByName(ld::PermissionManager::service_full_name()),
        pool->FindServiceByName(ld::NotificationService::service_full_name())};
  }();
  return *services;
}

DeviceHub::DeviceHub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

absl::StatusOr<std::shared_ptr<DeviceHub>> DeviceHub::Start(const std::string& cert_pem,
                                                            const std::string& key_pem,
                                                            const std::string& client_ca_pem) {
  QuietLibraryLogging();
  auto impl = std::make_unique<Impl>();
  grpc::SslServerCredentialsOptions ssl(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_root_certs = client_ca_pem;
  ssl.pem_key_cert_pairs.push_back({key_pem, cert_pem});
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &port);
  builder.RegisterService(static_cast<ld::PermissionManager::CallbackService*>(impl.get()));
  builder.RegisterService(static_cast<ld::NotificationService::CallbackService*>(impl.get()));
  impl->tools.AddTo(builder);
  impl->server = builder.BuildAndStart();
  if (!impl->server || port == 0) {
    return absl::UnavailableError("device APIs: cannot listen on 127.0.0.1");
  }
  impl->tools.ServeHealth(*impl->server);
  impl->target = Loopback(static_cast<uint16_t>(port));
  impl->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWake;
  if (impl->epoll_fd < 0 || impl->wake_fd < 0 ||
      epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, impl->wake_fd, &wake) != 0) {
    return absl::InternalError(absl::StrCat("device APIs: epoll: ", strerror(errno)));
  }
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->Accept(); });
  std::shared_ptr<DeviceHub> hub(new DeviceHub(std::move(impl)));
  hub->self_ = hub;
  return hub;
}

DeviceHub::~DeviceHub() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    while (!impl_->listeners.empty()) impl_->CloseLocked(impl_->listeners.begin()->first);
  }
  uint64_t one = 1;
  (void)!write(impl_->wake_fd, &one, sizeof one);
  impl_->acceptor.join();
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  impl_->server->Wait();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->threads == 0; });
}

absl::StatusOr<std::unique_ptr<DeviceHub::Port>> DeviceHub::Listen(Device* device) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr = Loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 128) != 0) {
    if (fd >= 0) close(fd);
    return absl::UnavailableError("fake device cannot listen on 127.0.0.1");
  }
  std::lock_guard lock(impl_->mu);
  const int id = impl_->next_id++;
  epoll_event ready{};
  ready.events = EPOLLIN;
  ready.data.u64 = static_cast<uint64_t>(id);
  if (epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, fd, &ready) != 0) {
    int e = errno;
    close(fd);
    return absl::InternalError(absl::StrCat("device API: epoll: ", strerror(e)));
  }
  impl_->listeners[id] = Impl::Listener{fd, device, {}};
  return std::unique_ptr<Port>(
      new Port(self_.lock(), id, absl::StrCat("127.0.0.1:", LocalPort(fd))));
}

void DeviceHub::Close(int port_id) {
  std::lock_guard lock(impl_->mu);
  impl_->CloseLocked(port_id);
}

DeviceHub::Port::~Port() { Close(); }

void DeviceHub::Port::Close() {
  if (closed_) return;
  closed_ = true;
  hub_->Close(id_);
}

}  // namespace boxsim
