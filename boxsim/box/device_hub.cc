#include "boxsim/box/device_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/relay.h"
#include "boxsim/base/sync.h"
#include "boxsim/gateway/reflection.h"
#include "localdevice/notification.grpc.pb.h"
#include "localdevice/permission.grpc.pb.h"

namespace boxsim {

namespace ld = ::cloud::zozurid::apis::localdevice;

namespace {

constexpr uint64_t kWake = ~uint64_t{0};  // the epoll tag of the wake-up event

// Connections carried at once, over all ports; past it a connection is
// reset as it comes.  Each costs three descriptors (the client's, the
// hub's towards the server, the server's own) and no thread.
constexpr size_t kMaxConnections = 4096;
// How long a port waits before it accepts again once no descriptor was
// free.
constexpr auto kPause = std::chrono::milliseconds(100);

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
  // One connection to a device's port, carried to the server by the loop:
  // two non-blocking sockets and, each way, what was read from one and not
  // yet written to the other.  Only the loop reads, writes and closes its
  // sockets; Close only marks it and wakes the loop.
  struct Connection {
    // One way: from the client to the server (kUp) or back (kDown).
    struct Flow {
      std::vector<char> pending;  // read, not written yet
      size_t written = 0;         // of `pending`
      bool eof = false;           // the reading end ended in order
      bool done = false;          // the end was passed on (shutdown)
    };
    int listener;          // the id of the port it came to
    int fd[2];             // the client's socket, the server's
    int port = 0;          // the server's view of it: the peer's port
    bool connected = false;  // the server's socket is connected
    bool reset = false;      // one end failed, or its port closed: both reset
    bool gone = false;       // finished: deleted at the end of the batch
    uint32_t mask[2] = {0, 0};  // the events each socket is registered for
    Flow flow[2];               // kUp reads fd[0], kDown reads fd[1]
  };
  static constexpr int kClient = 0, kServer = 1;
  static constexpr int kUp = 0, kDown = 1;

  // A device's port.
  struct Listener {
    int fd;
    Device* device;
    std::set<Connection*> connections;
    bool paused = false;  // out of descriptors: not accepting for a while
  };

  // Which device a connection to the server is for, by the connection's
  // port on the hub's side, and the peer of the client's own connection.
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
  std::thread loop;

  Mutex mu;
  bool stopping ABSL_GUARDED_BY(mu) = false;
  int next_id ABSL_GUARDED_BY(mu) = 1;
  std::map<int, Listener> listeners ABSL_GUARDED_BY(mu);  // by id
  std::map<int, Route> routes ABSL_GUARDED_BY(mu);        // by the peer's port
  size_t open ABSL_GUARDED_BY(mu) = 0;                    // connections carried now
  std::vector<Connection*> to_reset ABSL_GUARDED_BY(mu);  // of ports closed: the loop resets them
  // While a port is paused (accept found no descriptor free), when to try
  // again; the loop's alone.
  std::optional<std::chrono::steady_clock::time_point> resume;
  bool freed = false;  // a connection ended in this batch of events

  ~Impl() override {
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  void Wake() {
    uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }

  // The device of a call from `peer`, admitted, and the client's own peer;
  // null when no port carries the call's connection.
  Device* Find(const std::string& peer, std::string* client) {
    MutexLock lock(&mu);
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

  // The epoll tags: a connection's socket is the connection's address with
  // the side in its lowest bit (connections are aligned, so bit 1 is
  // clear); a port is its id shifted, with bit 1 set; the wake-up is kWake.
  static uint64_t Tag(Connection* c, int side) { return reinterpret_cast<uint64_t>(c) | side; }
  static uint64_t ListenerTag(int id) { return (static_cast<uint64_t>(id) << 2) | 2; }

  // Registers the socket `side` of `c` for the events it waits for now:
  // reading while its way has nothing pending and has not ended, writing
  // while the other way has something pending (or the server's socket
  // connects).  A socket waiting for nothing is not registered at all, so
  // that a hang-up it reports cannot wake the loop again and again.
  void Watch(Connection* c, int side) {
    const Connection::Flow& in = c->flow[side];  // read from this socket
    const Connection::Flow& out = c->flow[1 - side];  // written to it
    uint32_t want = 0;
    if (!in.eof && in.pending.empty() && (side == kClient || c->connected)) want |= EPOLLIN;
    if (!out.pending.empty() || (side == kServer && !c->connected)) want |= EPOLLOUT;
    if (want == c->mask[side]) return;
    epoll_event e{};
    e.events = want;
    e.data.u64 = Tag(c, side);
    const int op = c->mask[side] == 0 ? EPOLL_CTL_ADD : want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (epoll_ctl(epoll_fd, op, c->fd[side], &e) != 0) {
      c->reset = true;
      return;
    }
    c->mask[side] = want;
  }

  // Writes what `way` has pending to its socket; false when the connection
  // failed.
  bool Flush(Connection* c, int way) {
    Connection::Flow& f = c->flow[way];
    const int to = c->fd[1 - way];
    while (f.written < f.pending.size()) {
      ssize_t n = send(to, f.pending.data() + f.written, f.pending.size() - f.written,
                       MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      f.written += static_cast<size_t>(n);
    }
    f.pending.clear();
    f.written = 0;
    // Towards a server not connected yet, the end waits for the connection.
    if (f.eof && !f.done && (way == kDown || c->connected)) {
      // An orderly end is passed on as one.
      shutdown(to, SHUT_WR);
      f.done = true;
    }
    return true;
  }

  // Reads what the socket of `way` has and passes it on; false when the
  // connection failed.
  bool Pump(Connection* c, int way) {
    Connection::Flow& f = c->flow[way];
    char buf[16384];
    ssize_t n;
    do {
      n = recv(c->fd[way], buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) {
      f.eof = true;
    } else {
      f.pending.assign(buf, buf + n);
    }
    return Flush(c, way);
  }

  // Handles what epoll said of the socket `side` of `c`.
  void Ready(Connection* c, int side, uint32_t events) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (c->gone) return;
    bool ok = !c->reset;
    if (ok && side == kServer && !c->connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int error = 0;
      socklen_t len = sizeof error;
      ok = getsockopt(c->fd[kServer], SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
      c->connected = ok;
      ok = ok && Flush(c, kUp);
    } else if (ok) {
      // A hang-up or failure shows on the read or write the socket waits
      // for (registered for neither, it is not registered at all).
      const uint32_t waits = c->mask[side];
      const uint32_t ended = events & (EPOLLERR | EPOLLHUP);
      if ((waits & EPOLLIN) && (events & EPOLLIN || ended)) ok = Pump(c, side);
      if (ok && (waits & EPOLLOUT) && (events & EPOLLOUT || ended)) ok = Flush(c, 1 - side);
    }
    if (!ok) c->reset = true;
    Settle(c);
  }

  // Registers `c` for what it waits for next, or finishes it: reset when
  // it failed, closed in order once both ways are done.
  void Settle(Connection* c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!c->reset) {
      for (int side : {kClient, kServer}) Watch(c, side);
    }
    if (c->reset || (c->flow[kUp].done && c->flow[kDown].done)) Finish(c);
  }

  // Closes both sockets of `c` (the peers see a reset when it failed, as
  // from the device) and forgets it; it is deleted at the end of the batch.
  void Finish(Connection* c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (c->gone) return;
    c->gone = true;
    if (auto r = routes.find(c->port); r != routes.end() && r->second.connection == c) {
      routes.erase(r);
    }
    if (auto l = listeners.find(c->listener); l != listeners.end()) {
      l->second.connections.erase(c);
    }
    for (int side : {kClient, kServer}) {
      const int fd = c->fd[side];
      if (fd < 0) continue;
      if (c->reset) {
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      close(fd);  // also takes it out of epoll
    }
    --open;
    freed = true;
  }

  // Takes the connections waiting on the port `id`.
  void Accept(int id, std::vector<Connection*>& made) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = listeners.find(id);
    if (it == listeners.end() || it->second.paused) return;
    Listener& l = it->second;
    for (;;) {
      int client = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // No descriptor to take it with: the port waits a while, its
          // clients in its backlog, rather than wake the loop in vain.
          epoll_event none{};
          none.data.u64 = ListenerTag(id);
          epoll_ctl(epoll_fd, EPOLL_CTL_MOD, l.fd, &none);
          l.paused = true;
          resume = std::chrono::steady_clock::now() + kPause;
        }
        return;
      }
      if (open >= kMaxConnections) {
        // Past the bound, a connection is refused at once, with a reset.
        linger hard{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(client);
        continue;
      }
      auto* c = new Connection{id, {client, -1}};
      ++open;
      l.connections.insert(c);
      made.push_back(c);
      SetNoDelay(client);
      int server_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      c->fd[kServer] = server_fd;
      sockaddr_in local = Loopback(0);
      if (server_fd < 0 ||
          bind(server_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        c->reset = true;
        Settle(c);
        continue;
      }
      SetNoDelay(server_fd);
      // Known before the server hears of the connection.
      c->port = LocalPort(server_fd);
      routes[c->port] = Route{c, l.device, PeerOf(client)};
      int r;
      do {
        r = connect(server_fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
      } while (r != 0 && errno == EINTR);
      if (r == 0) {
        c->connected = true;
      } else if (errno != EINPROGRESS) {
        c->reset = true;
      }
      Settle(c);
    }
  }

  // Lets the ports paused for want of descriptors accept again.
  void Resume() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    resume.reset();
    for (auto& [id, l] : listeners) {
      if (!l.paused) continue;
      l.paused = false;
      epoll_event ready{};
      ready.events = EPOLLIN;
      ready.data.u64 = ListenerTag(id);
      epoll_ctl(epoll_fd, EPOLL_CTL_MOD, l.fd, &ready);
    }
  }

  // The loop: accepts on every port and carries every connection, until
  // the hub stops.
  void Run() {
    epoll_event events[64];
    std::vector<Connection*> finished;
    for (;;) {
      int timeout = -1;
      {
        MutexLock lock(&mu);
        if (resume) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(
              *resume - std::chrono::steady_clock::now());
          timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
      }
      int n = epoll_wait(epoll_fd, events, 64, timeout);
      if (n < 0 && errno != EINTR) return;
      MutexLock lock(&mu);
      std::vector<Connection*> touched;
      for (int i = 0; i < std::max(n, 0); ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kWake) {
          uint64_t count;
          (void)!read(wake_fd, &count, sizeof count);
        } else if (tag & 2) {
          Accept(static_cast<int>(tag >> 2), touched);
        } else {
          auto* c = reinterpret_cast<Connection*>(tag & ~uint64_t{3});
          Ready(c, static_cast<int>(tag & 1), events[i].events);
          touched.push_back(c);
        }
      }
      for (Connection* c : std::exchange(to_reset, {})) {
        c->reset = true;
        Finish(c);
        touched.push_back(c);
      }
      if (stopping) {
        for (auto& [port, route] : routes) touched.push_back(route.connection);
        for (Connection* c : touched) {
          c->reset = true;
          Finish(c);
        }
      }
      // Descriptors came free, or the pause is over.
      if (resume && (freed || std::chrono::steady_clock::now() >= *resume)) Resume();
      freed = false;
      // Deleted once no event of the batch can name them any more.
      std::sort(touched.begin(), touched.end());
      touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
      for (Connection* c : touched) {
        if (c->gone) delete c;
      }
      if (stopping) return;
    }
  }

  // Closes the port `id`: refused from now on, and its connections reset
  // by the loop; under `mu`.
  void CloseLocked(int id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = listeners.find(id);
    if (it == listeners.end()) return;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
    close(it->second.fd);
    for (Connection* c : it->second.connections) {
      // Its calls end at once: neither way carries anything more.
      for (int fd : c->fd) {
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
      }
      if (auto r = routes.find(c->port); r != routes.end() && r->second.connection == c) {
        routes.erase(r);
      }
      to_reset.push_back(c);
    }
    listeners.erase(it);
    Wake();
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
  impl->loop = std::thread([raw] { raw->Run(); });
  std::shared_ptr<DeviceHub> hub(new DeviceHub(std::move(impl)));
  hub->self_ = hub;
  return hub;
}

DeviceHub::~DeviceHub() {
  {
    MutexLock lock(&impl_->mu);
    impl_->stopping = true;
    while (!impl_->listeners.empty()) impl_->CloseLocked(impl_->listeners.begin()->first);
    impl_->Wake();
  }
  impl_->loop.join();
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  impl_->server->Wait();
}

absl::StatusOr<std::unique_ptr<DeviceHub::Port>> DeviceHub::Listen(Device* device) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr = Loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 128) != 0) {
    if (fd >= 0) close(fd);
    return absl::UnavailableError("fake device cannot listen on 127.0.0.1");
  }
  MutexLock lock(&impl_->mu);
  const int id = impl_->next_id++;
  epoll_event ready{};
  ready.events = EPOLLIN;
  ready.data.u64 = Impl::ListenerTag(id);
  if (epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, fd, &ready) != 0) {
    int e = errno;
    close(fd);
    return absl::InternalError(absl::StrCat("device API: epoll: ", strerror(e)));
  }
  impl_->listeners[id] = Impl::Listener{fd, device, {}, false};
  return std::unique_ptr<Port>(
      new Port(self_.lock(), id, absl::StrCat("127.0.0.1:", LocalPort(fd))));
}

void DeviceHub::Close(int port_id) {
  MutexLock lock(&impl_->mu);
  impl_->CloseLocked(port_id);
}

DeviceHub::Port::~Port() { Close(); }

void DeviceHub::Port::Close() {
  if (closed_) return;
  closed_ = true;
  hub_->Close(id_);
}

}  // namespace boxsim
