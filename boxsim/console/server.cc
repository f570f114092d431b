#include "boxsim/console/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace boxsim {

namespace {

using Clock = std::chrono::steady_clock;

// How long one write may wait for the client to take more (the library's
// own default).
constexpr auto kWriteTime = std::chrono::seconds(5);

// Waits until `sock` is ready for `events` (or hung up, or failed: the read
// or write that follows says which), at most until `until`; false when the
// time is up.
bool WaitFor(int sock, short events, Clock::time_point until) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{sock, events, 0};
    int n = poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, 60000)));
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
    if (n == 0 && Clock::now() >= until) return false;
  }
}

// The numeric address and port of one end of `sock`.
void Endpoint(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t length = sizeof(a);
  auto* addr = reinterpret_cast<sockaddr*>(&a);
  if ((peer ? getpeername(sock, addr, &length) : getsockname(sock, addr, &length)) != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// One accepted connection, as the library reads its requests and writes
// its answers; reads give up at the deadline of the request being read, or
// once `stopping` says so.
class Connection : public httplib::Stream {
 public:
  Connection(int sock, std::function<bool()> stopping)
      : sock_(sock), stopping_(std::move(stopping)) {}

  // A new request begins: its head and body must be read by `deadline`.
  void StartRequest(Clock::time_point deadline) { deadline_ = deadline; }
  // Whether a read gave up: at the deadline, or for a server that stops.
  bool cut() const { return cut_; }

  // Waits at most `wait` for the first byte of a next request; false when
  // none came.
  bool WaitForRequest(Clock::duration wait) {
    return start_ < end_ || WaitReadable(Clock::now() + wait);
  }

  // Whether the client has closed its end, or the connection failed.
  bool Gone() const {
    pollfd p{sock_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;  // nothing came: still there
    char c;
    ssize_t n = recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  bool is_readable() const override { return start_ < end_ || WaitReadable(deadline_); }

  bool is_writable() const override {
    return WaitFor(sock_, POLLOUT, Clock::now() + kWriteTime) && !Gone();
  }

  ssize_t read(char* ptr, size_t size) override {
    if (start_ == end_) {
      if (!WaitReadable(deadline_)) {
        cut_ = true;
        return -1;
      }
      // Large reads (a body) go straight through; small ones (a head,
      // which the library reads a byte at a time) from a buffer.
      const bool direct = size >= buf_.size();
      ssize_t n;
      do {
        n = recv(sock_, direct ? ptr : buf_.data(), direct ? size : buf_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (direct || n <= 0) return n;
      start_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - start_);
    std::memcpy(ptr, buf_.data() + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }

  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override {
    if (!WaitFor(sock_, POLLOUT, Clock::now() + kWriteTime)) return -1;
    ssize_t n;
    do {
      n = send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Endpoint(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Endpoint(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // Waits until there is something to read, at most until `until`, a
  // little at a time so that a server that stops is noticed; false when
  // the time is up or the server stops.
  bool WaitReadable(Clock::time_point until) const {
    while (!stopping_()) {
      if (WaitFor(sock_, POLLIN, std::min(until, Clock::now() + std::chrono::milliseconds(100)))) {
        return true;
      }
      if (Clock::now() >= until) return false;
    }
    return false;
  }

  const int sock_;
  const std::function<bool()> stopping_;
  Clock::time_point deadline_;
  bool cut_ = false;
  std::array<char, 4096> buf_;
  size_t start_ = 0, end_ = 0;  // what buf_ holds that was not read yet
};

// Runs each job (a connection) at once on a thread of its own, up to `max`
// threads; a thread takes the next waiting job when its own is done, and
// ends when none waits.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : max_(max) {}

  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    JoinEnded();
    jobs_.push_back(std::move(fn));
    if (running_ < max_) {
      try {
        threads_.emplace_back([this] { Work(); });
        ++running_;
      } catch (const std::system_error&) {
        // Out of threads (the system's limit): the connection waits for a
        // thread that is done with its own, or for the next that starts.
      }
    }
  }

  // Returns once every job given so far is done.
  void shutdown() override {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
    JoinEnded();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    while (!jobs_.empty()) {
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    ended_.push_back(std::this_thread::get_id());
    if (--running_ == 0) idle_.notify_all();
  }

  // Joins the threads that have left Work() (which they did: they let go
  // of mu_ last, and this holds it).
  void JoinEnded() {
    for (std::thread::id id : ended_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      it->join();
      threads_.erase(it);
    }
    ended_.clear();
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable idle_;  // running_ became 0
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> ended_;
};

// The connection whose request this thread serves, if any.
thread_local const Connection* serving = nullptr;

}  // namespace

ConsoleServer::ConsoleServer() {
  new_task_queue = [] { return new ConnectionThreads(kMaxConnections); };
  // What the answers' Keep-Alive header tells clients.
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kIdle).count());
}

bool ConsoleServer::ClientLeft() { return serving != nullptr && serving->Gone(); }

bool ConsoleServer::process_and_close_socket(socket_t sock) {
  // The library writes an answer's head and body apart: with Nagle's
  // algorithm the body would wait for the client to acknowledge the head,
  // which a client delays by up to 40 ms on a connection kept alive.
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // As the library serves a connection, with a deadline for each request.
  Connection connection(sock, [this] { return svr_sock_ == INVALID_SOCKET; });
  bool ok = false;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!connection.WaitForRequest(kIdle)) break;
    connection.StartRequest(Clock::now() + kRequestTime);
    bool closed = false;
    serving = &connection;
    ok = process_request(connection, left == 1, closed, nullptr);
    serving = nullptr;
    if (!ok || closed || connection.cut()) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace boxsim
