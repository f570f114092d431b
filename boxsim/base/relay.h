// A TCP relay that can cut its connections the hard way.
//
// The relay listens on a free port of 127.0.0.1 and forwards every
// connection it accepts, byte for byte, to a target address (a fake device
// or the plain-TCP gateway).  ResetAll() then ends every connection open at
// that moment with a TCP reset on both sides, as when the peer's host
// vanishes in the middle of a call:
//
//   auto relay = boxsim::Relay::Start(dev->address());
//   ... list the device at "https://" + (*relay)->address() ...
//   ... once dev->token_calls() > 0: (*relay)->ResetAll();
//
// TLS passes through untouched, so a device behind the relay still presents
// its own certificate (valid for 127.0.0.1).  All methods are thread-safe.

#ifndef ZOZURID_BOXSIM_BASE_RELAY_H_
#define ZOZURID_BOXSIM_BASE_RELAY_H_

#include <cstddef>
#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace boxsim {

// Sends all `size` bytes at `data` on the connected socket `fd` (without
// SIGPIPE); false once the connection fails or is closed.
bool SendAll(int fd, const char* data, size_t size);

// Turns Nagle's algorithm off on the TCP socket `fd`, as a relay must: what
// it forwards in pieces goes on at once.
void SetNoDelay(int fd);

class Relay {
 public:
  // Forwards to `target`, a numeric "host:port" ("127.0.0.1:40000",
  // "[::1]:40000").
  static absl::StatusOr<std::unique_ptr<Relay>> Start(const std::string& target);

  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay();  // stops; connections still open are reset

  const std::string& address() const;  // "127.0.0.1:port"

  int connections() const;  // connections accepted so far

  // Resets every connection open now, towards the client and towards the
  // target, and returns once that is done.  Later connections are relayed
  // as before.
  void ResetAll();

  struct Impl;

 private:
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BASE_RELAY_H_
