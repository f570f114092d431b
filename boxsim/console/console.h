// The emulator's web console: one page that shows a box's users and
// devices, every notification a device accepted, the gateway's methods (to
// try each one), the journal of calls and the stubs, live, with controls
// that switch devices online or offline, set their faults, send calls, add
// and remove stubs and reset the box; and the JSON API that the page itself
// and test suites use (doc/console.md and doc/testing.md say more).
//
// Its routes, one a line as METHOD PATH (the route table, routes.h,
// declares them; doc/console.md lists them too):
//
//   GET /                         the page, which loads its files:
//   GET /app.js                   its script,
//   GET /style.css                its style
//   GET /favicon.svg              and its icon
//   GET /api/state                {"seed", "outage", "users": [{"uid", "role",
//                                  "devices": [...]}], "notifications": [...],
//                                  "calls": [...], "registryError",
//                                  "app": {"permissions"}}
//                                 (notifications and calls newest first)
//   GET /api/events               server-sent events: first "state" (as
//                                 above), then "device", "device-removed",
//                                 "notification", "call" and "outage", each
//                                 one JSON object
//   POST /api/outage              {"ms": T}: the gateway down for T ms;
//   DELETE /api/outage            ends it
//   POST /api/reset               the box as its registry says
//   GET /api/export               the box as it is now, as a registry
//                                 (export.h)
//   POST /api/devices/UID/ID      {"online": false}, {"fault": {...}} in the
//                                 registry's form, or {"fault": null}:
//                                 changes the device, answers its new state
//   PUT /api/app                  {"permissions": [...]}: the app's
//                                 permissions from now on
//   POST /api/users               a user in the registry's form: 201
//   POST /api/users/UID/devices   a device in the registry's form: 201
//   PUT /api/users/UID            the user's role and profile keys given
//   DELETE /api/users/UID         removes the user and its devices
//   DELETE /api/users/UID/devices/ID
//                                 removes the device
//   GET /api/stubs                the stubs in force (?unused=1: unhit ones)
//   POST /api/stubs               {"stubs": [...]}: adds a batch
//   DELETE /api/stubs             removes every added stub
//   DELETE /api/stubs/ID          removes stub ID
//   PUT /api/stubs/ID             a stub in place of stub ID
//   GET /api/scenarios            {"scenarios": [{"name", "state"}]}
//   PUT /api/scenarios/NAME       {"state": S}: the scenario's state
//   GET /api/calls                the journal (filters, waits)
//   DELETE /api/calls             empties it
//   POST /api/calls/ID/messages   {"message": {...}}: a reply on call ID, a
//                                 stream held open;
//   POST /api/calls/ID/end        {"code": ...}: ends it
//   POST /api/verify              whether the journal holds the calls a
//                                 pattern or a sequence asks for (verify.h)
//   GET /api/methods              every gateway method, its access and a
//                                 request template
//   POST /api/try                 a call through the gateway, as a client's
//
// These are the emulator's own box's (boxes.h).  Every box's are at
// /boxes/ID/ too (ID "b0" for the emulator's own): /boxes/ID/ is its page,
// which reaches its files and API by relative paths, /boxes/ID/api/state
// its state, and so on; an unknown ID answers 404 naming it.  The boxes
// themselves:
//
//   GET /api/boxes                {"boxes": [{"id", "first", "gateway",
//                                  "console", "created", "lastUsed",
//                                  "calls"}]}, the emulator's own first
//   POST /api/boxes               {} or {"registry": {...}}: makes a box, as
//                                 the emulator's registry says or as the one
//                                 given (400 naming the place of a mistake);
//                                 201 {"id", "gateway", "console"}; 429 at
//                                 the limit of boxes
//   DELETE /api/boxes/ID          closes the box (its event streams end):
//                                 204; 404 for an unknown id, 409 for the
//                                 emulator's own
//   GET /boxes/ID                 redirects to /boxes/ID/, the box's page
//
// It listens on a loopback address only.  A request whose Host header is
// not the console's own address is refused with 403, so that a page of
// another site cannot reach the console through a name that it rebinds to
// the loopback address.  A POST is refused with 403 when it carries an
// Origin other than the console's own, 415 unless its body is
// application/json, 400 for a body that says no valid change, 404 for an
// unknown device and 409 for a fault on a device without a device API.
// Event streams, journal waits, verifications that wait and tries hold a
// place each while they are open, 64 at most, of all boxes together (a
// further one is refused with 503), and give it up when their client leaves
// or their box closes; tries in flight are cancelled by Shutdown().  A
// request for a box holds it in use (Box::InUse) while it is served, an
// event stream while it is open.
// Connections are served as server.h says: each request held to a
// deadline, each connection on a thread of its own.
// Errors answer {"error": TEXT}.  Nothing secret is shown: no keys and no
// token values.

#ifndef ZOZURID_BOXSIM_CONSOLE_CONSOLE_H_
#define ZOZURID_BOXSIM_CONSOLE_CONSOLE_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "boxsim/box/boxes.h"

namespace boxsim {

struct ConsoleAddress {
  std::string host;  // "127.0.0.1", "::1", "localhost", ...
  int port = 0;      // 0: the system picks one
};

// Parses "[HOST:]PORT" ("[::1]:PORT" for IPv6; HOST defaults to
// 127.0.0.1).  HOST must be a loopback address: 127.0.0.0/8, ::1 or
// localhost; anything else is INVALID_ARGUMENT with a message that says so.
absl::StatusOr<ConsoleAddress> ParseConsoleAddress(absl::string_view text);

class Console {
 public:
  // Serves the console of `boxes`, which must outlive it, at `address`.
  static absl::StatusOr<std::unique_ptr<Console>> Start(Boxes& boxes,
                                                        const ConsoleAddress& address);

  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  ~Console();  // Shutdown()

  // "http://HOST:PORT/" with the port it got ("http://[::1]:PORT/" for IPv6).
  const std::string& url() const;

  // Ends every event stream, cancels every try in flight and stops
  // serving.  Idempotent.
  void Shutdown();

  struct Impl;

 private:
  explicit Console(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_CONSOLE_CONSOLE_H_
