// The console's route table: every route it serves, declared once, with
// the path that people read ("/api/stubs/ID"), the pattern the server
// matches and what the route does.  The server registers the routes from
// it alone (Console::Impl::AddRoutes), and the route lists of console.h and
// doc/console.md are checked against it.  Internal to the console and its
// tests.

#ifndef ZOZURID_BOXSIM_CONSOLE_ROUTES_H_
#define ZOZURID_BOXSIM_CONSOLE_ROUTES_H_

#include <span>

#include "boxsim/console/console.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace boxsim {

class Emulator;

// A route's handler.  `box` is the box that a route of a box (kBox) is
// served for; null for the others.
using ConsoleHandler = void(Console::Impl& console, Emulator* box, const httplib::Request& req,
                            httplib::Response& res);

struct ConsoleRoute {
  enum class Scope {
    kConsole,    // the console's own: once, at its pattern
    kBox,        // a box's: at its pattern for the emulator's own box and
                 // after /boxes/ID for each box, served for the box that
                 // the path names, which is in use meanwhile (404 for none)
    kBoxStream,  // a box's too, whose handler finds the box itself and
                 // keeps it in use as long as it streams
  };

  const char* method;   // "GET", "POST", "PUT" or "DELETE"
  const char* path;     // as people read it: "/api/stubs/ID"
  // The regular expression that the server matches a request's whole path
  // with (after /boxes/ID for a box's route).  Where one handler serves
  // several paths, each has a pattern of its own, and they take between
  // them every path that the handler would.
  const char* pattern;
  Scope scope;
  ConsoleHandler* handler;
  const char* what;  // what the route does, in one line
};

// Every route, in the order the server tries them (the first whose method
// and pattern match answers).
std::span<const ConsoleRoute> ConsoleRoutes();

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_CONSOLE_ROUTES_H_
