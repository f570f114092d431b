// The HTTP server under the web console: cpp-httplib's server, with its
// routes and handlers as usual, but connections served so that clients
// which are slow or idle cannot take the console from everyone else:
//
//   - A request must arrive whole, head and body, within kRequestTime of
//     its first byte; past it the connection is closed.  (The library's own
//     read timeout holds for each read alone, so that a client sending a
//     byte now and then would keep its connection for ever.)
//   - A connection waits at most kIdle for its next request.
//   - Each connection is served on a thread of its own from the moment it
//     is accepted, up to kMaxConnections at once (further ones wait for a
//     thread), so that connections in either wait leave threads enough for
//     the others.  Threads end when no connection waits for one.
//
// A handler, or a content provider, may ask ClientLeft() whether the client
// of the request it serves went away, to give up waiting on its behalf.

#ifndef ZOZURID_BOXSIM_CONSOLE_SERVER_H_
#define ZOZURID_BOXSIM_CONSOLE_SERVER_H_

#include <chrono>
#include <cstddef>

#include <httplib.h>

namespace boxsim {

class ConsoleServer : public httplib::Server {
 public:
  static constexpr auto kRequestTime = std::chrono::seconds(10);
  static constexpr auto kIdle = std::chrono::seconds(5);
  static constexpr size_t kMaxConnections = 256;

  ConsoleServer();

  // Whether the client of the request being served on this thread has
  // closed its connection (or it failed).  False on any other thread.
  static bool ClientLeft();

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_CONSOLE_SERVER_H_
