// The console's insides, shared by its files and by none else: the state of
// a running console (Console::Impl: its server, its admission of requests
// that hold a thread, its event streams), the helpers that answer requests,
// and the handlers of the routes, each defined in the file of its resource
// and named in the route table (routes.h).

#ifndef ZOZURID_BOXSIM_CONSOLE_CONSOLE_IMPL_H_
#define ZOZURID_BOXSIM_CONSOLE_CONSOLE_IMPL_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "boxsim/base/sync.h"
#include "boxsim/box/boxes.h"
#include "boxsim/console/console.h"
#include "boxsim/console/routes.h"
#include "boxsim/console/server.h"

namespace boxsim {

// Event streams, calls that wait for the journal and tries hold a
// connection's thread each for as long as they are open: at most this many
// at once, of all boxes together (enough for 16 test workers, each in a box
// of its own with a wait and a page open, and to spare).  A further one is
// refused with 503.  Each notices within about a second that its client
// went away, and gives its place up.
inline constexpr size_t kMaxStreams = 64;
static_assert(kMaxStreams < ConsoleServer::kMaxConnections,
              "connections must remain for requests that answer at once");

// How long GET /api/calls and a try may wait, at most.
inline constexpr int kMaxWaitMs = 60000;

// What waits to be sent on one open event stream of `box`: the latest
// state, if one is waiting, then the events after it (events.cc).
class EventStream {
 public:
  explicit EventStream(const Box* box) : box(box) {}

  // A whole state, which stands for everything waiting before it.
  void PushState(std::string text) ABSL_LOCKS_EXCLUDED(mu_);
  // An event after it.  A reader too slow to take them is closed: it
  // starts again from a state.
  void Push(const std::string& text) ABSL_LOCKS_EXCLUDED(mu_);
  // Ends the stream: its reader sends what ends it and leaves.
  void Close() ABSL_LOCKS_EXCLUDED(mu_);
  // Sends to `sink` what waits, a keep-alive comment after a quiet while,
  // or the stream's end; false when the client went away.  The stream's
  // content provider.
  bool SendNext(httplib::DataSink& sink) ABSL_LOCKS_EXCLUDED(mu_);

  const Box* const box;  // whose events it carries

 private:
  Mutex mu_;
  CondVar changed_;  // signalled when any of the below changes
  std::string pending_ ABSL_GUARDED_BY(mu_);
  size_t backlog_ ABSL_GUARDED_BY(mu_) = 0;  // the bytes of events in pending_
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

struct Console::Impl {
  // Everything below but mu_ and what it guards is set by Start before the
  // server runs, and read only from then on.
  Boxes* boxes = nullptr;
  // The Host headers and Origins the console answers to: HOST:PORT as the
  // page's address names it, and HOST alone on port 80, which clients leave
  // out of both.
  std::vector<std::string> authorities;
  std::vector<std::string> origins;
  std::string url;
  ConsoleServer server;
  std::thread thread;

  // Sets the server's admission (RefuseOnHeaders), its answers to what it
  // refuses itself, and every route of the table (routes.h).
  void Routes();
  // Registers each route of the table (routes.cc).
  void AddRoutes();
  // Refuses, from its headers alone, a request that the console does not
  // take; true when it did.  Gives a request without a length the length 0.
  bool RefuseOnHeaders(const httplib::Request& req, httplib::Response& res) const;

  // A route of one box, answered for `box`.
  using BoxHandler =
      std::function<void(Emulator* box, const httplib::Request& req, httplib::Response& res)>;
  // Answers with `handler` for the box that the request's path names:
  // /boxes/ID/... the box ID (404 when there is none), any other path the
  // emulator's own.  The box is in use until the handler returns.
  httplib::Server::Handler ForBox(BoxHandler handler);
  // The box of a request's path, as ForBox finds it.
  absl::StatusOr<std::shared_ptr<Box>> BoxOf(const httplib::Request& req);

  // A place among the requests that hold a thread (event streams, waits,
  // tries); false when every place is taken or the console stops.
  bool Hold() ABSL_LOCKS_EXCLUDED(mu_);
  void Release() ABSL_LOCKS_EXCLUDED(mu_);
  // Whether a request that waits should give up: the console stops, its
  // box closes, or its client went away.
  bool GiveUp() ABSL_LOCKS_EXCLUDED(mu_);

  // Takes in, and lets go of, an open event stream (events.cc).
  void AddStream(std::shared_ptr<EventStream> stream) ABSL_LOCKS_EXCLUDED(mu_);
  void RemoveStream(const std::shared_ptr<EventStream>& stream) ABSL_LOCKS_EXCLUDED(mu_);
  // Ends the event streams of `box`.
  void EndStreams(const Box* box) ABSL_LOCKS_EXCLUDED(mu_);

  // Ends every event stream, refuses every further place, and stops the
  // server.  Idempotent.
  void Stop() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // Closes every stream.
  // REQUIRES: mu_ held.
  void CloseStreams() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Mutex mu_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  size_t held_ ABSL_GUARDED_BY(mu_) = 0;  // the places taken (Hold)
  // Locked after mu_ where both are.
  std::set<std::shared_ptr<EventStream>> streams_ ABSL_GUARDED_BY(mu_);
};

// Answers `json` with `status`, not to be cached.
void Answer(httplib::Response& res, int status, const std::string& json);
// Answers {"error": why} with `status`.
void Refuse(httplib::Response& res, int status, absl::string_view why);
// Refuses with 503 a request that would hold a place when none is left
// (Console::Impl::Hold).
void RefuseBusy(httplib::Response& res);

// The percent-decoded segments of the raw request path after `prefix`
// (which ends with "/"), after the box's own /boxes/ID; nullopt when the
// path does not start so.  Each segment is decoded on its own, so an id
// may hold "/", "." or "..".
std::optional<std::vector<std::string>> RawSegments(const httplib::Request& req,
                                                    absl::string_view prefix);

// The handlers of the routes, in the route table's order (routes.cc says
// what each does), each defined in the file of its resource.
// boxes_routes.cc
ConsoleHandler GetBoxes, PostBox, DeleteBox, RedirectToBoxPage;
// page.cc
ConsoleHandler GetPage, GetPageScript, GetPageStyle, GetPageIcon;
// state_routes.cc
ConsoleHandler GetState, PostOutage, DeleteOutage, PostReset, GetExport;
// events.cc
ConsoleHandler GetEvents;
// devices_routes.cc
ConsoleHandler PostDevice, PutApp, PostUser, PutUser, DeleteUser;
// stubs_routes.cc
ConsoleHandler GetStubs, PostStubs, DeleteStubs, DeleteStub, PutStub, GetScenarios, PutScenario;
// calls_routes.cc
ConsoleHandler GetCalls, DeleteCalls, PostHeld, PostVerify;
// try.cc
ConsoleHandler GetMethods, PostTry;

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_CONSOLE_CONSOLE_IMPL_H_
