/*
 * Relays TCP connections from a loopback port to one fixed numeric address. Start parses the
 * target, opens the listening socket and an eventfd, and only then starts the single thread that
 * runs Impl::Run. That thread alone accepts, forwards and closes connections. Other threads leave
 * requests in fields under `mu` and wake its poll through the eventfd; ResetAll then waits until
 * its request has been served.
 */
#include "boxsim/base/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/sync.h"

namespace boxsim {

namespace {

// Closes `fd` so that the peer gets a TCP reset rather than an orderly end.
void CloseWithReset(int fd) {
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

}  // namespace

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Blocks until the kernel has taken all the bytes. After false, some of them may already have gone
// out.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE and by default end the
    // process.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

struct Relay::Impl {
  struct Pair {
    int client;
    int target;
  };

  int listen_fd = -1;
  int wake_fd = -1;
  // Large enough for either an IPv4 or an IPv6 address; target_len says how much of it is in use.
  sockaddr_storage target{};
  socklen_t target_len = 0;
  std::string address;
  std::thread thread;
  std::vector<Pair> pairs;  // the relay thread's alone

  mutable Mutex mu;
  CondVar cv;
  bool stopping ABSL_GUARDED_BY(mu) = false;
  // ResetAll counts this up; the relay thread sets resets_done equal to it after a reset. The two
  // differ only while a request is open.
  unsigned resets_asked ABSL_GUARDED_BY(mu) = 0;
  unsigned resets_done ABSL_GUARDED_BY(mu) = 0;
  int accepted ABSL_GUARDED_BY(mu) = 0;

  void Wake() {
    // An eventfd takes eight bytes and adds them to its counter, so several wakes before the
    // thread reads merge into one.
    uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }

  // For the relay thread only, as `pairs` has no lock.
  void ResetPairs() {
    for (const Pair& p : pairs) {
      CloseWithReset(p.client);
      CloseWithReset(p.target);
    }
    pairs.clear();
  }

  void Accept() {
    int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int upstream = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream < 0 ||
        connect(upstream, reinterpret_cast<sockaddr*>(&target), target_len) != 0) {
      if (upstream >= 0) close(upstream);
      // A client whose target cannot be reached sees a reset, and is not counted in `accepted`.
      CloseWithReset(client);
      return;
    }
    // Bytes go on as they come: a reply split in two must not wait for
    // the peer to acknowledge its first part.
    for (int fd : {client, upstream}) SetNoDelay(fd);
    pairs.push_back({client, upstream});
    // The lock is for the counter, which connections() reads from other threads.
    MutexLock lock(&mu);
    ++accepted;
  }

  // Moves what `from` has to `to`; false when the connection is over.
  static bool Forward(int from, int to) {
    char buf[65536];
    ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return true;
    // Zero bytes mean an orderly end; that and any error but EINTR end the whole pair, both
    // directions.
    return n > 0 && SendAll(to, buf, static_cast<size_t>(n));
  }

  void Run() {
    for (;;) {
      // Rebuilt each round with fixed places: 0 listens, 1 wakes, and pair i has its client at 2 +
      // 2i and its target at 3 + 2i. Pair 1 is thus at 4 and 5.
      std::vector<pollfd> fds = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.target, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) {
        // Reading sets the counter back to zero; otherwise poll would return at once every time.
        uint64_t count;
        (void)!read(wake_fd, &count, sizeof count);
        MutexLock lock(&mu);
        // One pass answers all requests made so far. If three threads have asked since the last
        // pass, a single reset brings resets_done level and releases them all.
        if (stopping || resets_done != resets_asked) {
          ResetPairs();
          resets_done = resets_asked;
          cv.SignalAll();
        }
        if (stopping) return;
        continue;  // the descriptors polled are gone
      }
      std::vector<Pair> open;
      for (size_t i = 0; i < pairs.size(); ++i) {
        const Pair& p = pairs[i];
        bool alive = true;
        // Any event counts, hang-ups and errors included, since recv then reports the end.
        if (fds[2 + 2 * i].revents != 0) alive = Forward(p.client, p.target);
        // Skipped once the first direction has failed, as the pair is about to be closed.
        if (alive && fds[3 + 2 * i].revents != 0) alive = Forward(p.target, p.client);
        if (alive) {
          open.push_back(p);
        } else {
          close(p.client);
          close(p.target);
        }
      }
      pairs = std::move(open);
      // Comes last because a new pair has no entry in `fds`; accepted before the loop, it would be
      // looked up past the end.
      if (fds[0].revents != 0) Accept();
    }
  }
};

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: set the flag, wake the thread out of poll, join it, and only then close the
// descriptors it was using. The thread resets the remaining connections before it ends.
Relay::~Relay() {
  {
    MutexLock lock(&impl_->mu);
    impl_->stopping = true;
  }
  impl_->Wake();
  impl_->thread.join();
  close(impl_->listen_fd);
  close(impl_->wake_fd);
}

absl::StatusOr<std::unique_ptr<Relay>> Relay::Start(const std::string& target) {
  auto impl = std::make_unique<Impl>();
  // The last colon splits off the port, so "[::1]:80" gives the host "[::1]", which loses its
  // brackets below, and port 80.
  size_t colon = target.rfind(':');
  int port = 0;
  if (colon == std::string::npos ||
      !absl::SimpleAtoi(target.substr(colon + 1), &port) || port <= 0 || port > 65535) {
    return absl::InvalidArgumentError(absl::StrCat("relay target ", target, ": no port"));
  }
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Two views of the same storage; the one whose parse succeeds fills in family and port.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&impl->target);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&impl->target);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    impl->target_len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    impl->target_len = sizeof *v6;
  } else {
    return absl::InvalidArgumentError(
        absl::StrCat("relay target ", target, ": not a numeric address"));
  }

  impl->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname below reads it back into
  // `addr`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (impl->listen_fd < 0 ||
      bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl->listen_fd, 64) != 0 ||
      getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    if (impl->listen_fd >= 0) close(impl->listen_fd);
    return absl::InternalError(absl::StrCat("relay: listen: ", strerror(e)));
  }
  impl->wake_fd = eventfd(0, EFD_CLOEXEC);
  if (impl->wake_fd < 0) {
    int e = errno;
    close(impl->listen_fd);
    return absl::InternalError(absl::StrCat("relay: eventfd: ", strerror(e)));
  }
  impl->address = absl::StrCat("127.0.0.1:", ntohs(addr.sin_port));
  // Started last, when all that Run reads is in place. The raw pointer stays good as the
  // unique_ptr moves, since the Impl itself stays where it is on the heap.
  impl->thread = std::thread([p = impl.get()] { p->Run(); });
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

const std::string& Relay::address() const { return impl_->address; }

int Relay::connections() const {
  MutexLock lock(&impl_->mu);
  return impl_->accepted;
}

void Relay::ResetAll() {
  MutexLock lock(&impl_->mu);
  // With 2 asked and 2 done, this call takes ticket 3; the relay thread sees the difference,
  // resets, and sets done to 3. The test is >= because a pass may have served later tickets too.
  unsigned ticket = ++impl_->resets_asked;
  impl_->Wake();
  WaitFor(impl_->cv, impl_->mu, [&] {
    impl_->mu.AssertHeld();
    return impl_->resets_done >= ticket;
  });
}

}  // namespace boxsim
