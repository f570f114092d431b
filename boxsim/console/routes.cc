/*
 * A constant table pairs each method and path pattern with a handler, and AddRoutes turns it into
 * registrations on the HTTP server. Routes of the console are registered once; those of a box are
 * registered twice, at their own pattern and again after /boxes/ID. What the server gets is a
 * small lambda that calls the table's handler with the console and either a box or null. The
 * patterns capture nothing, so a handler has to take an ID out of the request's path itself.
 */
#include "boxsim/console/routes.h"

#include <string>
#include <utility>

#include <httplib.h>

#include "absl/strings/str_cat.h"
#include "boxsim/console/console_impl.h"

namespace boxsim {
namespace {

using Scope = ConsoleRoute::Scope;

// Every route, as routes.h says: the console's own first, then a box's.
// console.h and doc/console.md list each as "METHOD PATH"
// (tests/console_routes_test.cc checks that they do).
constexpr ConsoleRoute kRoutes[] = {
    // The boxes themselves (boxes_routes.cc).
    {"GET", "/api/boxes", "/api/boxes", Scope::kConsole, GetBoxes,
     "every box, the emulator's own first"},
    {"POST", "/api/boxes", "/api/boxes", Scope::kConsole, PostBox,
     "makes a box, as the emulator's registry says or as the one given"},
    {"DELETE", "/api/boxes/ID", R"(/api/boxes/.*)", Scope::kConsole, DeleteBox,
     "closes box ID; its event streams end"},
    {"GET", "/boxes/ID", R"(/boxes/[^/]+)", Scope::kConsole, RedirectToBoxPage,
     "sends to box ID's page, /boxes/ID/"},

    // The page (page.cc).
    {"GET", "/", "/", Scope::kBox, GetPage, "the page"},
    {"GET", "/app.js", "/app.js", Scope::kBox, GetPageScript, "the page's script"},
    {"GET", "/style.css", "/style.css", Scope::kBox, GetPageStyle, "the page's style"},
    {"GET", "/favicon.svg", "/favicon.svg", Scope::kBox, GetPageIcon, "the page's icon"},

    // The box as a whole (state_routes.cc, events.cc).
    {"GET", "/api/state", "/api/state", Scope::kBox, GetState,
     "the box's users, devices, notifications, calls, app and faults"},
    {"GET", "/api/events", "/api/events", Scope::kBoxStream, GetEvents,
     "server-sent events: the state, then each change"},
    {"POST", "/api/outage", "/api/outage", Scope::kBox, PostOutage,
     "takes the box's gateway down for a while"},
    {"DELETE", "/api/outage", "/api/outage", Scope::kBox, DeleteOutage,
     "ends the gateway's outage"},
    {"POST", "/api/reset", "/api/reset", Scope::kBox, PostReset,
     "the box as its registry says"},
    {"GET", "/api/export", "/api/export", Scope::kBox, GetExport,
     "the box as it is now, as a registry"},

    // Devices, users and the app (devices_routes.cc).
    {"POST", "/api/devices/UID/ID", R"(/api/devices/.*)", Scope::kBox, PostDevice,
     "switches a device online or offline, sets or clears its fault"},
    {"PUT", "/api/app", "/api/app", Scope::kBox, PutApp, "the app's permissions from now on"},
    {"POST", "/api/users", "/api/users", Scope::kBox, PostUser, "adds a user with its devices"},
    {"POST", "/api/users/UID/devices", R"(/api/users/.*)", Scope::kBox, PostUser,
     "adds a device to user UID"},
    {"PUT", "/api/users/UID", R"(/api/users/.*)", Scope::kBox, PutUser,
     "changes user UID's role and profile"},
    {"DELETE", "/api/users/UID", R"(/api/users/[^/]*)", Scope::kBox, DeleteUser,
     "removes user UID and its devices"},
    {"DELETE", "/api/users/UID/devices/ID", R"(/api/users/[^/]*/.*)", Scope::kBox, DeleteUser,
     "removes user UID's device ID"},

    // Stubs and scenarios (stubs_routes.cc).
    {"GET", "/api/stubs", "/api/stubs", Scope::kBox, GetStubs,
     "the stubs in force, in the order they are tried"},
    {"POST", "/api/stubs", "/api/stubs", Scope::kBox, PostStubs,
     "adds a batch of stubs, tried before the others of their priority"},
    {"DELETE", "/api/stubs", "/api/stubs", Scope::kBox, DeleteStubs, "removes every added stub"},
    {"DELETE", "/api/stubs/ID", R"(/api/stubs/.*)", Scope::kBox, DeleteStub, "removes stub ID"},
    {"PUT", "/api/stubs/ID", R"(/api/stubs/.*)", Scope::kBox, PutStub,
     "a stub in place of stub ID"},
    {"GET", "/api/scenarios", "/api/scenarios", Scope::kBox, GetScenarios,
     "the state of each scenario that a stub names"},
    {"PUT", "/api/scenarios/NAME", R"(/api/scenarios/.*)", Scope::kBox, PutScenario,
     "puts scenario NAME in a state"},

    // The journal, the streams held open and verification (calls_routes.cc).
    {"GET", "/api/calls", "/api/calls", Scope::kBox, GetCalls,
     "the journal, filtered, after a wait if asked"},
    {"DELETE", "/api/calls", "/api/calls", Scope::kBox, DeleteCalls,
     "empties the journal and the notifications"},
    {"POST", "/api/calls/ID/messages", R"(/api/calls/[^/]+/messages)", Scope::kBox, PostHeld,
     "writes a reply on stream ID, held open"},
    {"POST", "/api/calls/ID/end", R"(/api/calls/[^/]+/end)", Scope::kBox, PostHeld,
     "ends stream ID, held open"},
    {"POST", "/api/verify", "/api/verify", Scope::kBox, PostVerify,
     "whether the journal holds the calls a pattern or sequence asks for"},

    // The gateway's methods, and calls tried on them (try.cc).
    {"GET", "/api/methods", "/api/methods", Scope::kBox, GetMethods,
     "every gateway method, its access and a request template"},
    {"POST", "/api/try", "/api/try", Scope::kBox, PostTry,
     "a call through the gateway, as a client's"},
};

// Each box's routes are at their own paths for the emulator's own box and
// after /boxes/ID for box ID.
constexpr const char* kBoxPrefixes[] = {"", R"(/boxes/[^/]+)"};

}  // namespace

// The span refers to the table itself, which lives as long as the program, so callers may keep it.
// Its order is the order of registration only while the kConsole routes stay at the top, since
// AddRoutes registers those first.
std::span<const ConsoleRoute> ConsoleRoutes() { return kRoutes; }

// The server tries the patterns of a method in the order they were added, and a pattern must match
// the whole path. DELETE /api/users/7 matches "/api/users/[^/]*", which takes no further slash,
// while /api/users/7/devices/2 falls to the pattern after it; both reach DeleteUser.
void Console::Impl::AddRoutes() {
  // Picks the server's registration call by the route's method. Another method would register
  // nothing and report nothing, so a table entry with a new one needs a branch here too.
  auto add = [this](const ConsoleRoute& route, const std::string& pattern,
                    httplib::Server::Handler handler) {
    // A std::string, so that == below compares the text and not two pointers.
    const std::string method = route.method;
    if (method == "GET") {
      // The server answers HEAD requests from these routes as well.
      server.Get(pattern, std::move(handler));
    } else if (method == "POST") {
      server.Post(pattern, std::move(handler));
    } else if (method == "PUT") {
      server.Put(pattern, std::move(handler));
    } else if (method == "DELETE") {
      server.Delete(pattern, std::move(handler));
    }
  };
  for (const ConsoleRoute& route : kRoutes) {
    if (route.scope != Scope::kConsole) continue;
    // The lambda outlives this loop, but route refers to an element of the static table, so the
    // captured reference stays valid. Looping over copies would leave it dangling.
    add(route, route.pattern, [this, &route](const httplib::Request& req, httplib::Response& res) {
      route.handler(*this, nullptr, req, res);
    });
  }
  // The empty prefix comes first and gives the emulator's own box its plain paths; the second pass
  // adds the same routes for boxes named by ID.
  for (const char* prefix : kBoxPrefixes) {
    for (const ConsoleRoute& route : kRoutes) {
      // "/api/stubs/.*" becomes "/boxes/[^/]+/api/stubs/.*" in the second pass. The page's "/"
      // becomes "/boxes/[^/]+/", which needs the last slash, so /boxes/ID without it goes to
      // RedirectToBoxPage instead.
      const std::string pattern = absl::StrCat(prefix, route.pattern);
      if (route.scope == Scope::kBox) {
        // ForBox turns a handler that wants a box into one the server can call. Handlers such as
        // GetState dereference the box at once, so a kBox route must not be registered without it.
        add(route, pattern,
            ForBox([this, &route](Emulator* box, const httplib::Request& req,
                                  httplib::Response& res) {
              route.handler(*this, box, req, res);
            }));
      } else if (route.scope == Scope::kBoxStream) {
        // The server runs a streaming answer's content provider after the handler has returned, so
        // holding the box only for the handler's call would be too short. The handler gets null
        // and finds the box from the request.
        add(route, pattern, [this, &route](const httplib::Request& req, httplib::Response& res) {
          route.handler(*this, nullptr, req, res);
        });
      }
    }
  }
}

}  // namespace boxsim
