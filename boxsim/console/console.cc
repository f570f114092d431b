#include "boxsim/console/console.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/time.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/text.h"
#include "boxsim/box/boxes.h"
#include "boxsim/box/export.h"
#include "boxsim/box/registry.h"
#include "boxsim/console/server.h"
#include "boxsim/console/verify.h"
#include "boxsim/gateway/methods.h"
#include "boxsim/gateway/service.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/proto_json.h"
#include "boxsim/stubs/stubs.h"
#include "boxsim/stubs/table.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace boxsim {

// The page's files, embedded at build time (console_assets.cc is generated
// from the console/ folder).
struct ConsoleAsset {
  const char* name;
  const unsigned char* data;
  size_t size;
};
extern const ConsoleAsset kConsoleAssets[];
extern const size_t kConsoleAssetCount;

namespace {

namespace pb = ::google::protobuf;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// How long an idle event stream waits before it sends a comment, so that a
// closed page is noticed and proxies keep the stream open.
constexpr auto kKeepAlive = std::chrono::seconds(15);

// Event streams, calls that wait for the journal and tries hold a
// connection's thread each for as long as they are open: at most this many
// at once, of all boxes together (enough for 16 test workers, each in a box
// of its own with a wait and a page open, and to spare).  A further one is
// refused with 503.  Each notices within about a second that its client
// went away, and gives its place up.
constexpr size_t kMaxStreams = 64;
static_assert(kMaxStreams < ConsoleServer::kMaxConnections,
              "connections must remain for requests that answer at once");

// Box ID's routes are those of the emulator's own box after /boxes/ID.
constexpr char kBoxPrefix[] = "/boxes/";

// How long GET /api/calls may wait, at most.
constexpr int kMaxWaitMs = 60000;

// The events one event stream may have waiting for a reader that does not
// keep up (a state, which stands for all before it, is always sent whole).
// Past it the stream is ended; a page's EventSource then connects again and
// starts from a fresh state.
constexpr size_t kMaxPending = 4 << 20;

// The largest request body the console reads: a request that announces a
// larger one is refused (413) before any of it is read.  Stubs may carry
// replies of up to 4 MiB each.
constexpr size_t kMaxBody = 64 << 10;
constexpr size_t kMaxStubsBody = 64 << 20;

void Text(Writer& w, absl::string_view s) { WriteJsonString(w, s); }

void WriteDevice(Writer& w, const DeviceState& d) {
  w.StartObject();
  w.Key("uid");
  Text(w, d.uid);
  WriteDeviceKeys(w, d);
  w.Key("deviceApiUrl");
  Text(w, d.listed.device_api_url());
  w.Key("fault");
  std::string fault = RegistryFaultJson(d.fault);
  w.RawValue(fault.data(), fault.size(), rapidjson::kObjectType);
  w.EndObject();
}

void WriteDelivery(Writer& w, const Delivery& d) {
  // The --log file's form; it carries no token.
  std::string json = DeliveryJson(d);
  w.RawValue(json.data(), json.size(), rapidjson::kObjectType);
}

void WriteCall(Writer& w, const GatewayCall& c) {
  // The --log file's form.
  std::string json = CallJson(c);
  w.RawValue(json.data(), json.size(), rapidjson::kObjectType);
}

// The gateway's last outage as the state and its event show it:
//   {"active": true, "startedAt": "...Z", "endsAt": "...Z", "endedAt": null,
//    "error": null}
// ("error": why a gateway past its outage's end cannot serve again).
void WriteOutage(Writer& w, const OutageState& o) {
  auto time = [&w](std::chrono::system_clock::time_point t) {
    Text(w, absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", absl::FromChrono(t), absl::UTCTimeZone()));
  };
  w.StartObject();
  w.Key("active");
  w.Bool(o.active);
  w.Key("startedAt");
  time(o.started);
  w.Key("endsAt");
  time(o.ends);
  w.Key("endedAt");
  if (o.ended) {
    time(*o.ended);
  } else {
    w.Null();
  }
  w.Key("error");
  if (o.error.empty()) {
    w.Null();
  } else {
    Text(w, o.error);
  }
  w.EndObject();
}

// The box's state, and of the box itself its faults: the seed of its draws
// and its gateway's last outage.
std::string StateJson(const BoxState::Snapshot& s, Emulator& box) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("seed");
  w.Uint64(box.stubs().seed());
  w.Key("outage");
  if (s.outage) {
    WriteOutage(w, *s.outage);
  } else {
    w.Null();
  }
  w.Key("users");
  WriteUsers(w, s, WriteDevice);
  w.Key("notifications");
  w.StartArray();
  for (auto it = s.deliveries.rbegin(); it != s.deliveries.rend(); ++it) WriteDelivery(w, *it);
  w.EndArray();
  w.Key("calls");
  w.StartArray();
  for (auto it = s.calls.rbegin(); it != s.calls.rend(); ++it) WriteCall(w, *it);
  w.EndArray();
  w.Key("registryError");
  Text(w, s.registry_error);
  w.Key("app");
  w.StartObject();
  w.Key("permissions");
  w.StartArray();
  for (const std::string& p : s.app_permissions) Text(w, p);
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return buf.GetString();
}

// One server-sent event; `json` is one line.
std::string EventText(absl::string_view name, absl::string_view json) {
  return absl::StrCat("event: ", name, "\ndata: ", json, "\n\n");
}

std::string EventText(const BoxState::Event& e, Emulator& box) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  const char* name = "";
  switch (e.kind) {
    case BoxState::Event::Kind::kDevice:
      name = "device";
      WriteDevice(w, e.device);
      break;
    case BoxState::Event::Kind::kDeviceRemoved:
      name = "device-removed";
      WriteDevice(w, e.device);
      break;
    case BoxState::Event::Kind::kDelivery:
      name = "notification";
      WriteDelivery(w, e.delivery);
      break;
    case BoxState::Event::Kind::kCall:
      name = "call";
      WriteCall(w, e.call);
      break;
    case BoxState::Event::Kind::kState:
      return EventText("state", StateJson(*e.state, box));
    case BoxState::Event::Kind::kOutage:
      name = "outage";
      WriteOutage(w, e.outage);
      break;
  }
  return EventText(name, buf.GetString());
}

void Answer(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(json, "application/json");
}

void Refuse(httplib::Response& res, int status, absl::string_view why) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("error");
  Text(w, why);
  w.EndObject();
  Answer(res, status, buf.GetString());
}

// The change that a POST body asks for.
absl::StatusOr<DeviceChange> ParseChange(absl::string_view body) {
  constexpr char kWant[] = "the body must be a JSON object with \"online\" or \"fault\"";
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(body, &doc); !s.ok()) {
    return absl::InvalidArgumentError(absl::StrCat(kWant, ": ", s.message()));
  }
  if (!doc.IsObject()) return absl::InvalidArgumentError(kWant);
  DeviceChange change;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    absl::string_view key(it->name.GetString(), it->name.GetStringLength());
    const rapidjson::Value& v = it->value;
    if (key == "online") {
      if (!v.IsBool()) return absl::InvalidArgumentError("\"online\" must be true or false");
      change.online = v.GetBool();
    } else if (key == "fault") {
      if (v.IsNull()) {
        change.fault = RegistryFault{};
        continue;
      }
      auto fault = ParseRegistryFault(json::Write(v), "fault");
      if (!fault.ok()) return fault.status();
      change.fault = *fault;
    } else {
      return absl::InvalidArgumentError(
          absl::StrCat("unknown key ", Quote(key), " (known keys: \"online\", \"fault\")"));
    }
  }
  if (!change.online && !change.fault) {
    return absl::InvalidArgumentError("nothing to change: give \"online\" or \"fault\"");
  }
  return change;
}

const char* ContentType(absl::string_view name) {
  if (absl::EndsWith(name, ".html")) return "text/html; charset=utf-8";
  if (absl::EndsWith(name, ".js")) return "text/javascript; charset=utf-8";
  if (absl::EndsWith(name, ".css")) return "text/css; charset=utf-8";
  if (absl::EndsWith(name, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

absl::StatusOr<ConsoleAddress> ParseConsoleAddress(absl::string_view text) {
  ConsoleAddress a{"127.0.0.1", 0};
  absl::string_view port = text;
  size_t colon = text.rfind(':');
  if (colon != absl::string_view::npos) {
    absl::string_view host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    a.host = std::string(host);
  }
  if (!absl::SimpleAtoi(port, &a.port) || a.port < 0 || a.port > 65535) {
    return absl::InvalidArgumentError(
        absl::StrCat("--console ", Quote(text), ": PORT must be a number from 0 to 65535"));
  }
  in_addr v4{};
  in6_addr v6{};
  bool loopback = a.host == "localhost" ||
                  (inet_pton(AF_INET, a.host.c_str(), &v4) == 1 &&
                   (ntohl(v4.s_addr) >> 24) == 127) ||
                  (inet_pton(AF_INET6, a.host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
  if (!loopback) {
    return absl::InvalidArgumentError(absl::StrCat(
        "--console ", Quote(text), ": the console serves only on a loopback address "
        "(127.0.0.0/8, ::1 or localhost), not ", Quote(a.host)));
  }
  return a;
}

struct Console::Impl {
  // What waits to be sent on one open event stream: the latest state, if
  // one is waiting, then the events after it.
  struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::string pending;
    size_t backlog = 0;  // the bytes of events in `pending`
    bool closed = false;
    const Box* box = nullptr;  // whose events it carries

    // A whole state, which stands for everything waiting before it.
    void PushState(std::string text) {
      {
        std::lock_guard lock(mu);
        if (!closed) pending = std::move(text);
        backlog = 0;
      }
      cv.notify_all();
    }

    void Push(const std::string& text) {
      {
        std::lock_guard lock(mu);
        if (backlog + text.size() > kMaxPending) {
          closed = true;  // too slow a reader: it starts again from a state
          pending.clear();
        } else if (!closed) {
          pending += text;
          backlog += text.size();
        }
      }
      cv.notify_all();
    }
  };

  Boxes* boxes = nullptr;
  // The Host headers and Origins the console answers to: HOST:PORT as the
  // page's address names it, and HOST alone on port 80, which clients leave
  // out of both.
  std::vector<std::string> authorities;
  std::vector<std::string> origins;
  std::string url;
  ConsoleServer server;
  std::thread thread;

  std::mutex mu;
  bool stopped = false;
  std::set<std::shared_ptr<Stream>> streams;

  void Routes();
  // The routes of the boxes themselves (/api/boxes).
  void BoxesRoutes();
  // The routes of one box, each at `prefix` + its path.
  void BoxRoutes(const std::string& prefix);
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
  // ForBox with a member of the console's own as the handler.
  using BoxMember = void (Impl::*)(Emulator* box, const httplib::Request& req,
                                   httplib::Response& res);
  httplib::Server::Handler ForBox(BoxMember member) {
    return ForBox([this, member](Emulator* box, const httplib::Request& req,
                                 httplib::Response& res) { (this->*member)(box, req, res); });
  }
  // The box of a request's path, as ForBox finds it.
  absl::StatusOr<std::shared_ptr<Box>> BoxOf(const httplib::Request& req);

  void Events(const std::shared_ptr<Box>& of, httplib::Response& res);
  void PostDevice(Emulator* box, const httplib::Request& req, httplib::Response& res);
  void GetStubs(Emulator* box, const httplib::Request& req, httplib::Response& res);
  void PostStubs(Emulator* box, const httplib::Request& req, httplib::Response& res);
  void DeleteStub(Emulator* box, const httplib::Request& req, httplib::Response& res);
  // PUT /api/stubs/ID: the stub in place of stub ID.
  void PutStub(Emulator* box, const httplib::Request& req, httplib::Response& res);
  // PUT /api/app: the app's permissions.
  void PutApp(Emulator* box, const httplib::Request& req, httplib::Response& res);
  // POST /api/users, /api/users/UID/devices; PUT and DELETE /api/users/UID;
  // DELETE /api/users/UID/devices/ID.
  void PostUser(Emulator* box, const httplib::Request& req, httplib::Response& res);
  void PutUser(Emulator* box, const httplib::Request& req, httplib::Response& res);
  void DeleteUser(Emulator* box, const httplib::Request& req, httplib::Response& res);
  void PutScenario(Emulator* box, const httplib::Request& req, httplib::Response& res);
  // POST /api/calls/ID/messages and /api/calls/ID/end: a stream held open.
  void PostHeld(Emulator* box, const httplib::Request& req, httplib::Response& res);
  void GetCalls(Emulator* box, const httplib::Request& req, httplib::Response& res);
  void PostTry(Emulator* box, const httplib::Request& req, httplib::Response& res);
  // POST /api/verify on the journal of `box` (verify.h).
  void PostVerify(Emulator* box, const httplib::Request& req, httplib::Response& res);
  void GetBoxes(const httplib::Request& req, httplib::Response& res);
  void PostBox(const httplib::Request& req, httplib::Response& res);
  void DeleteBox(const httplib::Request& req, httplib::Response& res);
  // Ends the event streams of `box`.
  void EndStreams(const Box* box);

  // A place among the requests that hold a thread (event streams, waits,
  // tries); false when every place is taken or the console stops.
  bool Hold();
  void Release();
  size_t held = 0;  // under mu
  // Whether a request that waits should give up: the console stops, its
  // box closes, or its client went away.
  bool GiveUp();
};

namespace {

bool OneOf(const std::string& value, const std::vector<std::string>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// `path` without the /boxes/ID that names its box, if any: the route of the
// emulator's own box that it stands for.
absl::string_view BoxRoute(absl::string_view path) {
  if (!absl::ConsumePrefix(&path, kBoxPrefix)) return path;
  size_t slash = path.find('/');
  return slash == absl::string_view::npos ? "" : path.substr(slash);
}

// The box id of a path /boxes/ID/...; nullopt for any other path.
std::optional<std::string> BoxId(absl::string_view path) {
  if (!absl::ConsumePrefix(&path, kBoxPrefix)) return std::nullopt;
  return std::string(path.substr(0, path.find('/')));
}

// The box whose request this thread serves (ForBox), if any.
thread_local const Box* serving_box = nullptr;

// The percent-decoded segments of the raw request path after `prefix`
// (which ends with "/"), after the box's own /boxes/ID; nullopt when the
// path does not start so.  Each segment is decoded on its own, so an id
// may hold "/", "." or "..".
std::optional<std::vector<std::string>> RawSegments(const httplib::Request& req,
                                                    absl::string_view prefix) {
  absl::string_view target = req.target;
  target = BoxRoute(target.substr(0, target.find('?')));
  if (!absl::ConsumePrefix(&target, prefix)) return std::nullopt;
  std::vector<std::string> out;
  for (absl::string_view seg : absl::StrSplit(target, '/')) {
    out.push_back(httplib::detail::decode_url(std::string(seg), false));
  }
  return out;
}

}  // namespace

namespace {

void WriteScenario(Writer& w, const StubTable::Scenario& s) {
  w.StartObject();
  w.Key("name");
  Text(w, s.name);
  w.Key("state");
  Text(w, s.state);
  w.EndObject();
}

// GET /api/scenarios: {"scenarios": [{"name": ..., "state": ...}, ...]}.
std::string ScenariosJson(const std::vector<StubTable::Scenario>& scenarios) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("scenarios");
  w.StartArray();
  for (const StubTable::Scenario& s : scenarios) WriteScenario(w, s);
  w.EndArray();
  w.EndObject();
  return buf.GetString();
}

}  // namespace

bool Console::Impl::RefuseOnHeaders(const httplib::Request& req,
                                    httplib::Response& res) const {
  if (!OneOf(req.get_header_value("Host"), authorities)) {
    Refuse(res, 403, absl::StrCat("this console answers only to Host ", authorities.front()));
    return true;
  }
  if (req.method == "GET" || req.method == "HEAD") return false;
  if (req.has_header("Origin") && !OneOf(req.get_header_value("Origin"), origins)) {
    Refuse(res, 403, absl::StrCat("changes are taken only from the page at ", origins.front()));
    return true;
  }
  // The library reads a chunked body, and a body without a length up to the
  // end of the connection, into memory without limit: a body must come
  // with its length.
  if (req.has_header("Transfer-Encoding")) {
    Refuse(res, 411, "send the body with a Content-Length");
    return true;
  }
  if (!req.has_header("Content-Length")) {
    // A request without a length has no body (RFC 9112, 6.3); the library
    // would wait for one until the connection closes.  The request is the
    // library's own non-const object, handed over as const.
    const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
  }
  // A POST that carries a body must say it is JSON (an empty one, such as
  // a reset, need not say anything).
  if (req.method == "POST" &&
      (req.has_header("Content-Type") || req.get_header_value("Content-Length") != "0")) {
    std::string type = req.get_header_value("Content-Type");
    type = absl::AsciiStrToLower(absl::StripAsciiWhitespace(type.substr(0, type.find(';'))));
    if (type != "application/json") {
      Refuse(res, 415, "the body must be application/json");
      return true;
    }
  }
  // Stubs, and the registry of a box, may carry large replies.
  const absl::string_view route = BoxRoute(req.path);
  const size_t limit = absl::StartsWith(route, "/api/stubs") || req.path == "/api/boxes"
                           ? kMaxStubsBody
                           : kMaxBody;
  size_t length = 0;
  if (!absl::SimpleAtoi(req.get_header_value("Content-Length"), &length) || length > limit) {
    Refuse(res, 413, absl::StrCat("the body may hold at most ", limit, " bytes"));
    return true;
  }
  return false;
}

void Console::Impl::Routes() {
  // Everything that can be refused from the headers is refused here, before
  // the body is read.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (RefuseOnHeaders(req, res)) {
      res.set_header("Connection", "close");  // its body, if any, stays unread
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_payload_max_length(kMaxStubsBody);
  // Whatever the library refuses itself (no route, a body too large, a
  // request it cannot read) answers in the API's form too.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string why = res.status == 404 ? absl::StrCat("nothing at ", req.method, " ",
                                                       Printable(req.path))
                      : res.status == 413 ? absl::StrCat("the body may hold at most ", kMaxBody,
                                                         " bytes")
                                          : absl::StrCat("the request was refused (HTTP ",
                                                         res.status, ")");
    Refuse(res, res.status, why);
    return httplib::Server::HandlerResponse::Handled;
  }));
  BoxesRoutes();
  // Each box's routes: the emulator's own at /, box ID's at /boxes/ID/.
  for (const char* prefix : {"", R"(/boxes/[^/]+)"}) BoxRoutes(prefix);
}

void Console::Impl::BoxRoutes(const std::string& prefix) {
  // The page loads its files and the API by paths relative to its own.
  for (size_t i = 0; i < kConsoleAssetCount; ++i) {
    const ConsoleAsset& asset = kConsoleAssets[i];
    absl::string_view name = asset.name;
    std::string path = prefix + (name == "index.html" ? "/" : absl::StrCat("/", name));
    server.Get(path, ForBox([&asset](Emulator*, const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; frame-ancestors 'none'; base-uri 'none'");
      res.set_content(reinterpret_cast<const char*>(asset.data), asset.size,
                      ContentType(asset.name));
    }));
  }
  server.Get(prefix + "/api/state",
             ForBox([](Emulator* box, const httplib::Request&, httplib::Response& res) {
    Answer(res, 200, StateJson(box->state().snapshot(), *box));
  }));
  server.Get(prefix + "/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    absl::StatusOr<std::shared_ptr<Box>> of = BoxOf(req);
    if (!of.ok()) return Refuse(res, 404, of.status().message());
    Events(*of, res);
  });
  server.Post(prefix + R"(/api/devices/.*)", ForBox(&Impl::PostDevice));
  server.Get(prefix + "/api/stubs", ForBox(&Impl::GetStubs));
  server.Post(prefix + "/api/stubs", ForBox(&Impl::PostStubs));
  server.Delete(prefix + "/api/stubs",
                ForBox([](Emulator* box, const httplib::Request&, httplib::Response& res) {
    Answer(res, 200, absl::StrCat("{\"removed\":", box->stubs().RemoveAdded(), "}"));
  }));
  server.Delete(prefix + R"(/api/stubs/.*)", ForBox(&Impl::DeleteStub));
  server.Put(prefix + R"(/api/stubs/.*)", ForBox(&Impl::PutStub));
  server.Put(prefix + "/api/app", ForBox(&Impl::PutApp));
  server.Post(prefix + R"(/api/users(/.*)?)", ForBox(&Impl::PostUser));
  server.Put(prefix + R"(/api/users/.*)", ForBox(&Impl::PutUser));
  server.Delete(prefix + R"(/api/users/.*)", ForBox(&Impl::DeleteUser));
  server.Get(prefix + "/api/scenarios",
             ForBox([](Emulator* box, const httplib::Request&, httplib::Response& res) {
    Answer(res, 200, ScenariosJson(box->stubs().Scenarios()));
  }));
  server.Put(prefix + R"(/api/scenarios/.*)", ForBox(&Impl::PutScenario));
  server.Get(prefix + "/api/calls", ForBox(&Impl::GetCalls));
  server.Post(prefix + R"(/api/calls/[^/]+/(messages|end))", ForBox(&Impl::PostHeld));
  server.Delete(prefix + "/api/calls",
                ForBox([](Emulator* box, const httplib::Request&, httplib::Response& res) {
    box->state().ClearJournal();
    Answer(res, 200, "{}");
  }));
  server.Get(prefix + "/api/methods",
             ForBox([](Emulator*, const httplib::Request&, httplib::Response& res) {
    static const std::string* methods = new std::string(MethodsJson());
    Answer(res, 200, *methods);
  }));
  server.Post(prefix + "/api/try", ForBox(&Impl::PostTry));
  server.Post(prefix + "/api/verify", ForBox(&Impl::PostVerify));
  server.Get(prefix + "/api/export",
             ForBox([](Emulator* box, const httplib::Request&, httplib::Response& res) {
    Answer(res, 200, box->ExportRegistry());
    // Saved under a name that --registry takes, when a browser opens it.
    res.set_header("Content-Disposition", "inline; filename=\"registry.json\"");
  }));
  // The gateway's outage: {"ms": T} takes it down for T ms; DELETE ends it.
  server.Post(prefix + "/api/outage",
              ForBox([](Emulator* box, const httplib::Request& req, httplib::Response& res) {
    rapidjson::Document doc;
    if (absl::Status s = json::Parse(req.body, &doc); !s.ok()) return Refuse(res, 400, s.message());
    if (!doc.IsObject()) return Refuse(res, 400, "the body must be {\"ms\": T}");
    if (absl::Status s = json::OnlyKeys(doc, "", {"ms"}); !s.ok()) {
      return Refuse(res, 400, s.message());
    }
    auto ms = doc.FindMember("ms");
    if (ms == doc.MemberEnd() || !ms->value.IsInt64() || ms->value.GetInt64() < 1 ||
        ms->value.GetInt64() > 600000) {
      return Refuse(res, 400, "ms: must be a whole number of milliseconds from 1 to 600000");
    }
    absl::Status s = box->gateway().Outage(std::chrono::milliseconds(ms->value.GetInt64()));
    if (!s.ok()) return Refuse(res, 503, s.message());
    rapidjson::StringBuffer buf;
    Writer w(buf);
    WriteOutage(w, *box->gateway().outage());
    Answer(res, 200, buf.GetString());
  }));
  server.Delete(prefix + "/api/outage",
                ForBox([](Emulator* box, const httplib::Request&, httplib::Response& res) {
    box->gateway().EndOutage();
    Answer(res, 200, "{}");
  }));
  server.Post(prefix + "/api/reset",
              ForBox([](Emulator* box, const httplib::Request&, httplib::Response& res) {
    if (absl::Status s = box->Reset(); !s.ok()) return Refuse(res, 500, s.message());
    Answer(res, 200, "{}");
  }));
}

void Console::Impl::BoxesRoutes() {
  server.Get("/api/boxes", [this](const httplib::Request& req, httplib::Response& res) {
    GetBoxes(req, res);
  });
  server.Post("/api/boxes", [this](const httplib::Request& req, httplib::Response& res) {
    PostBox(req, res);
  });
  server.Delete(R"(/api/boxes/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    DeleteBox(req, res);
  });
  // A box's page loads its files by paths relative to its own, which must
  // end with "/".
  server.Get(R"(/boxes/[^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    absl::StatusOr<std::shared_ptr<Box>> of = BoxOf(req);
    if (!of.ok()) return Refuse(res, 404, of.status().message());
    res.set_redirect(req.path + "/", 301);
  });
}

namespace {

std::string Time(std::chrono::system_clock::time_point t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", absl::FromChrono(t), absl::UTCTimeZone());
}

// A box as GET /api/boxes lists it, with its console at `console`.
void WriteBox(Writer& w, Box& box, const std::string& console) {
  w.StartObject();
  w.Key("id");
  Text(w, box.id());
  w.Key("first");
  w.Bool(box.first());
  w.Key("gateway");
  Text(w, box.gateway());
  w.Key("console");
  Text(w, console);
  w.Key("created");
  Text(w, Time(box.created()));
  w.Key("lastUsed");
  Text(w, Time(box.last_used()));
  w.Key("calls");
  w.Uint64(box.calls());
  w.EndObject();
}

// What a POST /api/boxes body gives: the registry (nullopt for none, the
// emulator's registry) and the seed of the box's draws (none: a random one).
struct BoxBody {
  std::optional<Registry> registry;
  std::optional<uint64_t> seed;
};

absl::StatusOr<BoxBody> ParseBoxBody(absl::string_view body) {
  BoxBody out;
  if (body.empty()) return out;
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(body, &doc); !s.ok()) return s;
  if (!doc.IsObject()) {
    return absl::InvalidArgumentError(
        "the body must be {} or {\"registry\": {...}} with a registry in its usual form");
  }
  if (absl::Status s = json::OnlyKeys(doc, "", {"registry", "seed"}); !s.ok()) return s;
  if (auto seed = doc.FindMember("seed"); seed != doc.MemberEnd()) {
    if (!seed->value.IsUint64() || seed->value.GetUint64() > kMaxSeed) {
      return absl::InvalidArgumentError(
          "seed: must be a whole number from 0 to 9007199254740991");
    }
    out.seed = seed->value.GetUint64();
  }
  auto it = doc.FindMember("registry");
  if (it == doc.MemberEnd()) return out;
  absl::StatusOr<Registry> registry = ParseRegistry(json::Write(it->value), "registry");
  if (!registry.ok()) return registry.status();
  out.registry = *std::move(registry);
  return out;
}

}  // namespace

void Console::Impl::GetBoxes(const httplib::Request&, httplib::Response& res) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("boxes");
  w.StartArray();
  for (const std::shared_ptr<Box>& box : boxes->List()) {
    WriteBox(w, *box, box->first() ? url : absl::StrCat(url, "boxes/", box->id(), "/"));
  }
  w.EndArray();
  w.EndObject();
  Answer(res, 200, buf.GetString());
}

void Console::Impl::PostBox(const httplib::Request& req, httplib::Response& res) {
  absl::StatusOr<BoxBody> body = ParseBoxBody(req.body);
  if (!body.ok()) return Refuse(res, 400, body.status().message());
  absl::StatusOr<std::shared_ptr<Box>> box =
      boxes->Create(body->registry ? &*body->registry : nullptr, body->seed);
  if (!box.ok()) {
    int status = box.status().code() == absl::StatusCode::kResourceExhausted ? 429
                 : box.status().code() == absl::StatusCode::kUnavailable     ? 503
                                                                              : 500;
    return Refuse(res, status, box.status().message());
  }
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("id");
  Text(w, (*box)->id());
  w.Key("gateway");
  Text(w, (*box)->gateway());
  w.Key("console");
  Text(w, absl::StrCat(url, "boxes/", (*box)->id(), "/"));
  w.EndObject();
  Answer(res, 201, buf.GetString());
}

void Console::Impl::DeleteBox(const httplib::Request& req, httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/boxes/");
  if (!path || path->size() != 1) return Refuse(res, 404, "write DELETE /api/boxes/ID");
  const std::string& id = path->front();
  absl::StatusOr<std::shared_ptr<Box>> box = boxes->Find(id);
  absl::Status closed = box.ok() ? boxes->Close(id) : box.status();
  if (!closed.ok()) {
    return Refuse(res, closed.code() == absl::StatusCode::kFailedPrecondition ? 409 : 404,
                  closed.message());
  }
  EndStreams(box->get());
  res.status = 204;
}

void Console::Impl::Events(const std::shared_ptr<Box>& of, httplib::Response& res) {
  Emulator* box = &of->emulator();
  auto stream = std::make_shared<Stream>();
  stream->box = of.get();
  if (!Hold()) {
    return Refuse(res, 503, absl::StrCat("too many open event streams and waits (at most ",
                                         kMaxStreams, "): close a page of the console and try "
                                         "again"));
  }
  {
    std::lock_guard lock(mu);
    streams.insert(stream);
  }
  // The box stays, and stays in use, as long as the stream is open.
  std::shared_ptr<void> use = of->InUse();
  int id = box->state().Subscribe(
      [stream, box](const BoxState::Event& e) {
        if (e.kind == BoxState::Event::Kind::kState) {
          stream->PushState(EventText(e, *box));
        } else {
          stream->Push(EventText(e, *box));
        }
      },
      [stream, box](const BoxState::Snapshot& s) {
        stream->PushState(EventText("state", StateJson(s, *box)));
      });
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream](size_t, httplib::DataSink& sink) {
        std::string text;
        {
          // Wakes every second to notice a page that went away, so that its
          // place among the streams is free again soon.
          std::unique_lock lock(stream->mu);
          const auto keep_alive = std::chrono::steady_clock::now() + kKeepAlive;
          while (!stream->closed && stream->pending.empty() &&
                 std::chrono::steady_clock::now() < keep_alive) {
            stream->cv.wait_for(lock, std::chrono::seconds(1));
            if (stream->pending.empty() && !sink.is_writable()) return false;
          }
          if (stream->closed) {
            sink.done();
            return true;
          }
          text = stream->pending.empty() ? ": keep-alive\n\n" : std::move(stream->pending);
          stream->pending.clear();
          stream->backlog = 0;
        }
        return sink.write(text.data(), text.size());
      },
      [this, of, use, stream, id](bool) {
        of->emulator().state().Unsubscribe(id);
        {
          std::lock_guard lock(mu);
          streams.erase(stream);
        }
        Release();
      });
}

bool Console::Impl::Hold() {
  std::lock_guard lock(mu);
  if (stopped || held >= kMaxStreams) return false;
  ++held;
  return true;
}

void Console::Impl::Release() {
  std::lock_guard lock(mu);
  --held;
}

bool Console::Impl::GiveUp() {
  {
    std::lock_guard lock(mu);
    if (stopped) return true;
  }
  return (serving_box != nullptr && serving_box->closed()) || ConsoleServer::ClientLeft();
}

absl::StatusOr<std::shared_ptr<Box>> Console::Impl::BoxOf(const httplib::Request& req) {
  std::optional<std::string> id = BoxId(req.path);
  return boxes->Find(id ? *id : Boxes::kFirstId);
}

httplib::Server::Handler Console::Impl::ForBox(BoxHandler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req,
                                              httplib::Response& res) {
    absl::StatusOr<std::shared_ptr<Box>> of = BoxOf(req);
    if (!of.ok()) return Refuse(res, 404, of.status().message());
    std::shared_ptr<void> use = (*of)->InUse();
    serving_box = of->get();
    handler(&(*of)->emulator(), req, res);
    serving_box = nullptr;
  };
}

void Console::Impl::EndStreams(const Box* box) {
  std::lock_guard lock(mu);
  for (const auto& stream : streams) {
    if (stream->box != box) continue;
    std::lock_guard stream_lock(stream->mu);
    stream->closed = true;
    stream->cv.notify_all();
  }
}

void Console::Impl::GetStubs(Emulator* box, const httplib::Request& req,
                             httplib::Response& res) {
  bool unused = false;
  if (req.has_param("unused")) {
    const std::string& u = req.get_param_value("unused");
    if (u != "0" && u != "1") return Refuse(res, 400, "unused must be 0 or 1");
    unused = u == "1";
  }
  // Each stub in the registry's form, after its id, source and hits.
  std::string out = "{\"stubs\":[";
  bool first = true;
  for (const StubTable::Listed& l : box->stubs().List()) {
    if (unused && l.hits > 0) continue;
    rapidjson::StringBuffer buf;
    Writer w(buf);
    w.StartObject();
    w.Key("id");
    Text(w, l.id);
    w.Key("source");
    Text(w, l.from_registry ? "registry" : "api");
    w.Key("hits");
    w.Int(l.hits);
    w.EndObject();
    std::string head(buf.GetString(), buf.GetSize() - 1);  // without its "}"
    absl::StrAppend(&out, first ? "" : ",", head, ",", absl::string_view(l.stub->json).substr(1));
    first = false;
  }
  Answer(res, 200, out + "]}");
}

void Console::Impl::PostStubs(Emulator* box, const httplib::Request& req,
                              httplib::Response& res) {
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(req.body, &doc); !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  if (!doc.IsObject() || !doc.HasMember("stubs")) {
    return Refuse(res, 400,
                  "the body must be {\"stubs\": [...]} with stubs in the registry's form");
  }
  if (absl::Status s = json::OnlyKeys(doc, "", {"stubs"}); !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  // Checked whole before any is added: a batch goes in entire or not at all.
  absl::StatusOr<Stubs> batch = Stubs::Parse(doc["stubs"], "stubs");
  if (!batch.ok()) return Refuse(res, 400, batch.status().message());
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("ids");
  w.StartArray();
  for (const std::string& id : box->stubs().Add(*batch)) Text(w, id);
  w.EndArray();
  w.EndObject();
  Answer(res, 201, buf.GetString());
}

void Console::Impl::PutScenario(Emulator* box, const httplib::Request& req,
                                httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/scenarios/");
  if (!path || path->size() != 1) return Refuse(res, 404, "write PUT /api/scenarios/NAME");
  const std::string& name = path->front();
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(req.body, &doc); !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  std::string state;
  if (!doc.IsObject()) return Refuse(res, 400, "the body must be {\"state\": \"STATE\"}");
  if (absl::Status s = json::OnlyKeys(doc, "", {"state"}); !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  if (absl::Status s = json::GetText(doc, "state", "", &state); !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  if (!doc.HasMember("state") || !GoodScenarioText(state)) {
    return Refuse(res, 400, "state must be 1 to 200 printable characters");
  }
  if (!box->stubs().SetScenario(name, state)) {
    return Refuse(res, 404, absl::StrCat("no stub names scenario ", Quote(name)));
  }
  rapidjson::StringBuffer buf;
  Writer w(buf);
  WriteScenario(w, {name, state});
  Answer(res, 200, buf.GetString());
}

namespace {

// How a test ends a stream held open: {"code": "OK"}, or an error as a
// stub's "error" gives it (code, message, details), checked as a stub of
// `method` is, into `out`.
absl::Status ParseEnd(const rapidjson::Value& doc, const std::string& method, absl::Status* out) {
  if (!doc.IsObject()) {
    return absl::InvalidArgumentError(
        "the body must be {\"code\": \"OK\"} or an error {\"code\", \"message\", \"details\"}");
  }
  if (auto code = doc.FindMember("code"); code != doc.MemberEnd() &&
      ((code->value.IsString() && std::string(code->value.GetString()) == "OK") ||
       (code->value.IsInt() && code->value.GetInt() == 0))) {
    *out = absl::OkStatus();
    return json::OnlyKeys(doc, "", {"code"});
  }
  rapidjson::Document list(rapidjson::kArrayType);
  auto& a = list.GetAllocator();
  rapidjson::Value entry(rapidjson::kObjectType), error;
  entry.AddMember("method", rapidjson::Value(method.c_str(), a), a);
  error.CopyFrom(doc, a);
  entry.AddMember("error", error, a);
  list.PushBack(entry, a);
  absl::StatusOr<Stubs> read = Stubs::Parse(list, "end");
  if (!read.ok()) {
    return absl::InvalidArgumentError(absl::StrReplaceAll(
        read.status().message(), {{"end[0].error.", ""}, {"end[0].error: ", ""}}));
  }
  *out = *(*read)[0]->error;
  return absl::OkStatus();
}

}  // namespace

void Console::Impl::PostHeld(Emulator* box, const httplib::Request& req,
                             httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/calls/");
  if (!path || path->size() != 2) {
    return Refuse(res, 404, "write POST /api/calls/ID/messages or /api/calls/ID/end");
  }
  const std::string& what = (*path)[1];
  uint64_t id = 0;
  if (!absl::SimpleAtoi((*path)[0], &id) || id == 0) {
    return Refuse(res, 404, absl::StrCat("no call ", Quote((*path)[0])));
  }
  std::optional<GatewayCall> call = box->state().WaitForCall(id, std::chrono::steady_clock::now());
  if (!call) return Refuse(res, 404, absl::StrCat("no call ", id, " in the journal"));
  if (!call->in_flight) return Refuse(res, 409, absl::StrCat("call ", id, " has ended"));
  if (!call->held) {
    return Refuse(res, 409, absl::StrCat("call ", id, " is not a stream held open"));
  }
  const pb::MethodDescriptor* method = FindGatewayMethod(call->method);
  if (method == nullptr) return Refuse(res, 409, absl::StrCat("call ", id, " has ended"));
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(req.body, &doc); !s.ok()) return Refuse(res, 400, s.message());
  absl::Status sent;
  if (what == "messages") {
    if (!doc.IsObject() || !doc.HasMember("message")) {
      return Refuse(res, 400, absl::StrCat("the body must be {\"message\": {...}}, a ",
                                           method->output_type()->full_name()));
    }
    if (absl::Status s = json::OnlyKeys(doc, "", {"message"}); !s.ok()) {
      return Refuse(res, 400, s.message());
    }
    std::unique_ptr<pb::Message> m(
        pb::MessageFactory::generated_factory()->GetPrototype(method->output_type())->New());
    if (absl::Status s = ReadJsonMessage(doc["message"], method->output_type(), "message", m.get());
        !s.ok()) {
      return Refuse(res, 400, s.message());
    }
    sent = box->gateway().held().Send(id, m->SerializeAsString(), JournalJson(*m));
  } else {
    absl::Status end;
    if (absl::Status s = ParseEnd(doc, call->method, &end); !s.ok()) {
      return Refuse(res, 400, s.message());
    }
    sent = box->gateway().held().End(id, end);
  }
  if (absl::IsResourceExhausted(sent)) return Refuse(res, 429, sent.message());
  if (!sent.ok()) return Refuse(res, 409, absl::StrCat("call ", id, " has ended"));
  Answer(res, 200, "{}");
}

void Console::Impl::DeleteStub(Emulator* box, const httplib::Request& req,
                               httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/stubs/");
  if (!path || path->size() != 1) return Refuse(res, 404, "write DELETE /api/stubs/ID");
  const std::string& id = path->front();
  if (!box->stubs().Remove(id)) return Refuse(res, 404, absl::StrCat("no stub ", Quote(id)));
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("removed");
  Text(w, id);
  w.EndObject();
  Answer(res, 200, buf.GetString());
}

void Console::Impl::PutStub(Emulator* box, const httplib::Request& req,
                            httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/stubs/");
  if (!path || path->size() != 1) return Refuse(res, 404, "write PUT /api/stubs/ID");
  const std::string& id = path->front();
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(req.body, &doc); !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  // Checked as one stub of a POST is; its place is named "stub".
  rapidjson::Value list(rapidjson::kArrayType);
  list.PushBack(doc, doc.GetAllocator());
  absl::StatusOr<Stubs> one = Stubs::Parse(list, "stub");
  if (!one.ok()) {
    absl::string_view why = one.status().message();
    absl::ConsumePrefix(&why, "stub[0]");
    return Refuse(res, 400, absl::StrCat("stub", why));
  }
  if (!box->stubs().Replace(id, (*one)[0])) {
    return Refuse(res, 404, absl::StrCat("no stub ", Quote(id)));
  }
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("replaced");
  Text(w, id);
  w.EndObject();
  Answer(res, 200, buf.GetString());
}

namespace {

// The status of a refused change of users and devices.
int HttpStatus(const absl::Status& s) {
  switch (s.code()) {
    case absl::StatusCode::kInvalidArgument: return 400;
    case absl::StatusCode::kNotFound: return 404;
    case absl::StatusCode::kAlreadyExists:
    case absl::StatusCode::kFailedPrecondition: return 409;
    default: return 500;
  }
}

// The user `uid` as /api/state shows it, as one JSON object; empty when
// there is none.
std::string UserJson(Emulator* box, const std::string& uid) {
  BoxState::Snapshot s = box->state().snapshot();
  std::erase_if(s.users, [&](const UserInfo& u) { return u.uid() != uid; });
  if (s.users.empty()) return "";
  rapidjson::StringBuffer buf;
  Writer w(buf);
  WriteUsers(w, s, WriteDevice);
  std::string list(buf.GetString(), buf.GetSize());
  return list.substr(1, list.size() - 2);  // without its "[" and "]"
}

}  // namespace

void Console::Impl::PutApp(Emulator* box, const httplib::Request& req, httplib::Response& res) {
  absl::StatusOr<std::vector<std::string>> permissions = ParseAppPermissions(req.body, "app");
  if (!permissions.ok()) return Refuse(res, 400, permissions.status().message());
  box->SetAppPermissions(*permissions);
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("permissions");
  w.StartArray();
  for (const std::string& p : *permissions) Text(w, p);
  w.EndArray();
  w.EndObject();
  Answer(res, 200, buf.GetString());
}

void Console::Impl::PostUser(Emulator* box, const httplib::Request& req,
                             httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/users/");
  if (!path) {  // POST /api/users: a user
    absl::StatusOr<RegistryUser> user = ParseRegistryUser(req.body, "user");
    if (!user.ok()) return Refuse(res, 400, user.status().message());
    if (absl::Status s = box->AddUser(*user); !s.ok()) {
      return Refuse(res, HttpStatus(s), s.message());
    }
    return Answer(res, 201, UserJson(box, user->uid));
  }
  if (path->size() != 2 || (*path)[0].empty() || (*path)[1] != "devices") {
    return Refuse(res, 404, "write POST /api/users or /api/users/UID/devices");
  }
  absl::StatusOr<RegistryDevice> device = ParseRegistryDevice(req.body, "device");
  if (!device.ok()) return Refuse(res, 400, device.status().message());
  absl::StatusOr<DeviceState> added = box->AddDevice((*path)[0], *device);
  if (!added.ok()) return Refuse(res, HttpStatus(added.status()), added.status().message());
  rapidjson::StringBuffer buf;
  Writer w(buf);
  WriteDevice(w, *added);
  Answer(res, 201, buf.GetString());
}

void Console::Impl::PutUser(Emulator* box, const httplib::Request& req, httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/users/");
  if (!path || path->size() != 1 || path->front().empty()) {
    return Refuse(res, 404, "write PUT /api/users/UID");
  }
  const std::string& uid = path->front();
  // The keys given are checked as the registry's user is, and only they change.
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(req.body, &doc); !s.ok()) return Refuse(res, 400, s.message());
  if (!doc.IsObject()) return Refuse(res, 400, "the body must be a JSON object");
  if (absl::Status s = json::OnlyKeys(doc, "user", {"role", "nickname", "avatar", "phoneNumbers",
                                                    "hasAppInstallPermission"});
      !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  auto given = [&doc](const char* key) { return doc.HasMember(key); };
  const bool role = given("role"), nickname = given("nickname"), avatar = given("avatar"),
             phones = given("phoneNumbers"), install = given("hasAppInstallPermission");
  doc.AddMember("uid", rapidjson::Value(uid.data(), uid.size(), doc.GetAllocator()),
                doc.GetAllocator());
  absl::StatusOr<RegistryUser> user = ParseRegistryUser(json::Write(doc), "user");
  if (!user.ok()) return Refuse(res, 400, user.status().message());
  absl::StatusOr<UserInfo> now = box->state().UpdateUser(uid, [&](UserInfo& u) {
    if (role) {
      u.set_role(user->admin ? ::cloud::zozurid::apis::common::ROLE_ADMIN
                             : ::cloud::zozurid::apis::common::ROLE_NORMAL);
    }
    if (nickname) u.set_nickname(user->nickname);
    if (avatar) u.set_avatar(user->avatar);
    if (phones) {
      u.clear_phone_number();
      for (const std::string& number : user->phone_numbers) u.add_phone_number(number);
    }
    if (install) u.set_has_app_install_permission(user->has_app_install_permission);
  });
  if (!now.ok()) return Refuse(res, HttpStatus(now.status()), now.status().message());
  Answer(res, 200, UserJson(box, uid));
}

void Console::Impl::DeleteUser(Emulator* box, const httplib::Request& req,
                               httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/users/");
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("removed");
  if (path && path->size() == 1 && !path->front().empty()) {
    const std::string& uid = path->front();
    if (absl::Status s = box->DeleteUser(uid); !s.ok()) return Refuse(res, 404, s.message());
    Text(w, uid);
  } else if (path && path->size() == 3 && !(*path)[0].empty() && (*path)[1] == "devices" &&
             !(*path)[2].empty()) {
    const std::string& uid = (*path)[0];
    const std::string& id = (*path)[2];
    if (absl::Status s = box->RemoveDevice(uid, id); !s.ok()) {
      return Refuse(res, 404, s.message());
    }
    Text(w, id);
  } else {
    return Refuse(res, 404, "write DELETE /api/users/UID or /api/users/UID/devices/ID");
  }
  w.EndObject();
  Answer(res, 200, buf.GetString());
}

void Console::Impl::GetCalls(Emulator* box, const httplib::Request& req,
                             httplib::Response& res) {
  static constexpr absl::string_view kKeys[] = {"method", "uid",       "code",       "stub", "since",
                                                "wait",   "timeoutMs", "unanswered", "held"};
  for (const auto& [key, value] : req.params) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys)) continue;
    std::vector<std::string> quoted;
    for (absl::string_view k : kKeys) quoted.push_back(Quote(k));
    return Refuse(res, 400, absl::StrCat("unknown query key ", Quote(key), " (known keys: ",
                                         absl::StrJoin(quoted, ", "), ")"));
  }
  BoxState::CallFilter filter;
  filter.method = req.get_param_value("method");
  if (req.has_param("uid")) filter.uid = req.get_param_value("uid");
  if (req.has_param("stub")) filter.stub = req.get_param_value("stub");
  if (req.has_param("code")) {
    const std::string& name = req.get_param_value("code");
    std::vector<std::string> names;
    for (int c = 0; c <= 16; ++c) {
      const auto code = static_cast<absl::StatusCode>(c);
      names.push_back(absl::StatusCodeToString(code));
      if (names.back() == name) filter.code = code;
    }
    if (!filter.code) {
      return Refuse(res, 400, absl::StrCat("code ", Quote(name), " names no gRPC status (",
                                           absl::StrJoin(names, ", "), ")"));
    }
  }
  if (req.has_param("since") && !absl::SimpleAtoi(req.get_param_value("since"), &filter.since)) {
    return Refuse(res, 400, "since must be the id of a journal entry, a whole number");
  }
  if (req.has_param("unanswered")) {
    const std::string& u = req.get_param_value("unanswered");
    if (u != "0" && u != "1") return Refuse(res, 400, "unanswered must be 0 or 1");
    filter.unanswered = u == "1";
  }
  if (req.has_param("held")) {
    const std::string& h = req.get_param_value("held");
    if (h != "0" && h != "1") return Refuse(res, 400, "held must be 0 or 1");
    filter.held = h == "1";
  }
  int wait = 0, timeout_ms = 10000;
  for (auto [name, out, max] : {std::tuple{"wait", &wait, 1000000}, {"timeoutMs", &timeout_ms,
                                                                      kMaxWaitMs}}) {
    if (req.has_param(name) &&
        (!absl::SimpleAtoi(req.get_param_value(name), out) || *out < 0 || *out > max)) {
      return Refuse(res, 400, absl::StrCat(name, " must be a whole number from 0 to ", max));
    }
  }
  std::vector<GatewayCall> calls;
  if (wait == 0) {
    calls = box->state().Calls(filter);
  } else {
    if (!Hold()) {
      return Refuse(res, 503, absl::StrCat("too many open event streams and waits (at most ",
                                           kMaxStreams, "): try again"));
    }
    // Waits a little at a time, so that the console can stop meanwhile,
    // and a client that went away gives its place up.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto until = std::min(deadline, std::chrono::steady_clock::now() +
                                          std::chrono::milliseconds(200));
      // Copies nothing while it waits: the calls are read once, below.
      const bool reached = box->state().WaitForDone(filter, wait, until);
      if (reached || GiveUp() || std::chrono::steady_clock::now() >= deadline) break;
    }
    Release();
    calls = box->state().Calls(filter);
  }
  std::string out = "{\"calls\":[";
  for (size_t i = 0; i < calls.size(); ++i) {
    absl::StrAppend(&out, i ? "," : "", CallJson(calls[i]));
  }
  Answer(res, 200, out + "]}");
}

namespace {

// Waits for the next step of the one call on `cq` (whose context is `ctx`)
// to complete; false when it failed (the end of a stream, say).  Cancels
// the call once `give_up` says so, which ends every step at once.
bool Next(grpc::CompletionQueue& cq, grpc::ClientContext& ctx,
          const std::function<bool()>& give_up) {
  void* tag = nullptr;
  bool ok = false;
  for (;;) {
    auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(200);
    switch (cq.AsyncNext(&tag, &ok, until)) {
      case grpc::CompletionQueue::GOT_EVENT:
        return ok;
      case grpc::CompletionQueue::SHUTDOWN:
        return false;
      case grpc::CompletionQueue::TIMEOUT:
        if (give_up()) ctx.TryCancel();
        break;
    }
  }
}

void WriteMetadata(Writer& w, const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  w.StartObject();
  for (const auto& [key, value] : md) {
    std::string k(key.data(), key.size());
    if (k == kJournalIdKey || absl::EndsWith(k, "-bin")) continue;
    w.Key(k.c_str());
    Text(w, std::string(value.data(), value.size()));
  }
  w.EndObject();
}

// A call that POST /api/try asks the gateway for.
struct Try {
  const pb::MethodDescriptor* method = nullptr;
  std::vector<std::string> requests;  // encoded, in order
  std::optional<std::string> caller;
  Metadata metadata;  // further entries the call carries
  int timeout_ms = 30000;  // the call's deadline
};

// The body's "metadata", an object of entries that gRPC can send as they
// are: a key of lower case letters, digits, "-", "_" and "." that is not
// gRPC's own ("grpc-...") nor binary ("...-bin") nor the caller's (given
// as "caller"), and a value of printable ASCII.  gRPC ends the process on
// metadata it cannot send.
absl::StatusOr<Metadata> ParseTryMetadata(const rapidjson::Value& v) {
  if (!v.IsObject()) {
    return absl::InvalidArgumentError(
        absl::StrCat("\"metadata\" must be an object of texts, not ", json::TypeName(v)));
  }
  Metadata out;
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
    const std::string key(it->name.GetString(), it->name.GetStringLength());
    const std::string where = absl::StrCat("metadata ", Quote(key));
    const bool valid = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return absl::ascii_islower(c) || absl::ascii_isdigit(c) || c == '-' || c == '_' || c == '.';
    });
    if (!valid) {
      return absl::InvalidArgumentError(absl::StrCat(
          where, ": a key is lower case letters, digits, \"-\", \"_\" and \".\""));
    }
    if (absl::StartsWith(key, "grpc-") || absl::EndsWith(key, "-bin") || key == kCallerUidKey) {
      return absl::InvalidArgumentError(absl::StrCat(
          where, ": cannot be given (gRPC's own entries and binary ones cannot; the caller is "
                 "\"caller\")"));
    }
    if (!it->value.IsString()) {
      return absl::InvalidArgumentError(
          absl::StrCat(where, ": must be a text, not ", json::TypeName(it->value)));
    }
    std::string value(it->value.GetString(), it->value.GetStringLength());
    if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; })) {
      return absl::InvalidArgumentError(
          absl::StrCat(where, ": gRPC metadata carries printable ASCII only"));
    }
    out.emplace_back(key, std::move(value));
  }
  return out;
}

// The body's "request": one message, or a list of them for a method whose
// requests stream; each checked against the request type and encoded.
absl::StatusOr<std::vector<std::string>> ParseTryRequests(const rapidjson::Document& doc,
                                                          const pb::MethodDescriptor& method) {
  std::vector<std::string> requests;
  const rapidjson::Value empty(rapidjson::kObjectType);
  auto it = doc.FindMember("request");
  const rapidjson::Value& given = it == doc.MemberEnd() ? empty : it->value;
  if (method.client_streaming() && !given.IsArray()) {
    return absl::InvalidArgumentError(
        "request: this method's requests stream: give a list of them");
  }
  const rapidjson::Value* list = method.client_streaming() ? &given : nullptr;
  for (rapidjson::SizeType i = 0; i < (list ? list->Size() : 1); ++i) {
    const rapidjson::Value& v = list ? (*list)[i] : given;
    std::unique_ptr<pb::Message> m(
        pb::MessageFactory::generated_factory()->GetPrototype(method.input_type())->New());
    std::string where = list ? absl::StrCat("request[", i, "]") : "request";
    if (absl::Status s = ReadJsonMessage(v, method.input_type(), where, m.get()); !s.ok()) {
      return s;
    }
    requests.push_back(m->SerializeAsString());
  }
  return requests;
}

// The call that a POST /api/try body asks for; an error whose message says
// what is wrong with the body when it asks for none.
absl::StatusOr<Try> ParseTry(absl::string_view body) {
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(body, &doc); !s.ok()) return s;
  if (!doc.IsObject()) {
    return absl::InvalidArgumentError("the body must be {\"method\": ..., \"request\": {...}}");
  }
  if (absl::Status s = json::OnlyKeys(
          doc, "", {"method", "request", "caller", "metadata", "deadlineMs", "timeoutMs"});
      !s.ok()) {
    return s;
  }
  Try t;
  std::string name;
  if (absl::Status s = json::GetText(doc, "method", "", &name); !s.ok()) return s;
  t.method = FindGatewayMethod(name);
  if (t.method == nullptr) {
    const pb::MethodDescriptor* near = NearestGatewayMethod(name);
    return absl::InvalidArgumentError(absl::StrCat(
        "the gateway serves no method ", Quote(name),
        near ? absl::StrCat("; did you mean ", Quote(MethodName(*near)), "?") : ""));
  }
  absl::StatusOr<std::vector<std::string>> requests = ParseTryRequests(doc, *t.method);
  if (!requests.ok()) return requests.status();
  t.requests = *std::move(requests);
  if (auto c = doc.FindMember("caller"); c != doc.MemberEnd() && !c->value.IsNull()) {
    if (!c->value.IsString()) return absl::InvalidArgumentError("\"caller\" must be a uid or null");
    t.caller = std::string(c->value.GetString(), c->value.GetStringLength());
    // gRPC ends the process on metadata it cannot send.
    if (!CanBeCaller(*t.caller)) {
      return absl::InvalidArgumentError(absl::StrCat("\"caller\": ", Quote(*t.caller),
                                                     " cannot be sent: gRPC metadata "
                                                     "(x-zdlapi-uid) carries printable ASCII "
                                                     "only"));
    }
  }
  if (auto it = doc.FindMember("metadata"); it != doc.MemberEnd()) {
    absl::StatusOr<Metadata> metadata = ParseTryMetadata(it->value);
    if (!metadata.ok()) return metadata.status();
    t.metadata = *std::move(metadata);
  }
  // "deadlineMs", or "timeoutMs" as it was called first.
  if (doc.HasMember("deadlineMs") && doc.HasMember("timeoutMs")) {
    return absl::InvalidArgumentError("give \"deadlineMs\" or \"timeoutMs\", not both");
  }
  for (const char* key : {"deadlineMs", "timeoutMs"}) {
    auto it = doc.FindMember(key);
    if (it == doc.MemberEnd()) continue;
    if (!it->value.IsInt() || it->value.GetInt() < 1 || it->value.GetInt() > kMaxWaitMs) {
      return absl::InvalidArgumentError(absl::StrCat(Quote(key), " must be from 1 to ",
                                                     kMaxWaitMs));
    }
    t.timeout_ms = it->value.GetInt();
  }
  return t;
}

// The answer to a try of `method` that ended with `status`, after `replies`
// (as the journal shows them), with the metadata in `ctx` and the journal's
// entry of the call (null when there is none).
std::string TryJson(const pb::MethodDescriptor& method, const grpc::Status& status,
                    const std::vector<std::string>& replies, const grpc::ClientContext& ctx,
                    const std::optional<GatewayCall>& journaled) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("code");
  Text(w, absl::StatusCodeToString(static_cast<absl::StatusCode>(status.error_code())));
  w.Key("message");
  Text(w, status.error_message());
  w.Key(method.server_streaming() ? "replies" : "reply");
  if (method.server_streaming()) w.StartArray();
  for (const std::string& r : replies) w.RawValue(r.data(), r.size(), rapidjson::kObjectType);
  if (method.server_streaming()) {
    w.EndArray();
  } else if (replies.empty()) {
    w.Null();
  }
  w.Key("header");
  WriteMetadata(w, ctx.GetServerInitialMetadata());
  w.Key("trailer");
  WriteMetadata(w, ctx.GetServerTrailingMetadata());
  w.Key("call");
  if (journaled) {
    std::string json = CallJson(*journaled);
    w.RawValue(json.data(), json.size(), rapidjson::kObjectType);
  } else {
    w.Null();
  }
  w.EndObject();
  return buf.GetString();
}

}  // namespace

void Console::Impl::PostTry(Emulator* box, const httplib::Request& req,
                            httplib::Response& res) {
  absl::StatusOr<Try> t = ParseTry(req.body);
  if (!t.ok()) return Refuse(res, 400, t.status().message());
  const pb::MethodDescriptor* method = t->method;
  std::shared_ptr<grpc::Channel> channel = box->gateway().InProcessChannel();
  if (channel == nullptr) {
    std::optional<OutageState> outage = box->gateway().outage();
    if (outage && !outage->error.empty()) {
      return Refuse(res, 503, absl::StrCat("the gateway is down past its outage: ", outage->error,
                                           " (DELETE /api/outage tries again)"));
    }
    return Refuse(res, 503, "the gateway is down (outage): DELETE /api/outage ends it");
  }
  if (!Hold()) {
    return Refuse(res, 503, absl::StrCat("too many open event streams and waits (at most ",
                                         kMaxStreams, "): try again"));
  }

  // The call goes through the gateway's own server, as any client's does.
  // It is cancelled when the console stops or its client goes away.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(t->timeout_ms));
  if (t->caller) ctx.AddMetadata(kCallerUidKey, *t->caller);
  for (const auto& [key, value] : t->metadata) ctx.AddMetadata(key, value);
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  bool gave_up = false;
  auto give_up = [this, &gave_up] { return gave_up = gave_up || GiveUp(); };
  auto call = stub.PrepareCall(&ctx, "/" + MethodName(*method), &cq);
  call->StartCall(nullptr);
  bool open = Next(cq, ctx, give_up);
  for (size_t i = 0; open && i < t->requests.size(); ++i) {
    if (i + 1 == t->requests.size()) {
      call->WriteLast(ToBuffer(t->requests[i]), grpc::WriteOptions(), nullptr);
    } else {
      call->Write(ToBuffer(t->requests[i]), nullptr);
    }
    open = Next(cq, ctx, give_up);
  }
  if (open && t->requests.empty()) {
    call->WritesDone(nullptr);
    Next(cq, ctx, give_up);
  }
  std::vector<std::string> replies;
  const pb::Message* prototype =
      pb::MessageFactory::generated_factory()->GetPrototype(method->output_type());
  for (;;) {
    grpc::ByteBuffer in;
    call->Read(&in, nullptr);
    if (!Next(cq, ctx, give_up)) break;
    std::unique_ptr<pb::Message> m(prototype->New());
    if (m->ParseFromString(FromBuffer(in))) replies.push_back(JournalJson(*m));
  }
  grpc::Status status;
  call->Finish(&status, nullptr);
  Next(cq, ctx, give_up);
  cq.Shutdown();
  for (void* tag; cq.Next(&tag, &open);) {
  }
  Release();

  std::optional<GatewayCall> journaled;
  // The call's place in the journal: from the trailer, or, for a call that
  // ended at its deadline on this side, from the header, when one came.
  auto journal_id_in = [](const std::multimap<grpc::string_ref, grpc::string_ref>& md,
                          uint64_t* id) {
    auto it = md.find(kJournalIdKey);
    return it != md.end() &&
           absl::SimpleAtoi(absl::string_view(it->second.data(), it->second.size()), id);
  };
  uint64_t journal_id = 0;
  if (!gave_up && (journal_id_in(ctx.GetServerTrailingMetadata(), &journal_id) ||
                   journal_id_in(ctx.GetServerInitialMetadata(), &journal_id))) {
    // Journaled as done once gRPC is done with the call, just after the
    // client has seen its end.
    journaled = box->state().WaitForCall(
        journal_id, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  Answer(res, 200, TryJson(*method, status, replies, ctx, journaled));
}

void Console::Impl::PostVerify(Emulator* box, const httplib::Request& req,
                               httplib::Response& res) {
  absl::StatusOr<Verification> v = Verification::Parse(req.body);
  if (!v.ok()) return Refuse(res, 400, v.status().message());
  const bool waits = v->wait().count() > 0;
  if (waits && !Hold()) {
    return Refuse(res, 503, absl::StrCat("too many open event streams and waits (at most ",
                                         kMaxStreams, "): try again"));
  }
  Verification::Verdict verdict = v->Run(box->state(), [this] { return GiveUp(); });
  if (waits) Release();
  Answer(res, verdict.holds ? 200 : 409, verdict.json);
}

void Console::Impl::PostDevice(Emulator* box, const httplib::Request& req,
                               httplib::Response& res) {
  std::optional<std::vector<std::string>> path = RawSegments(req, "/api/devices/");
  if (!path || path->size() != 2 || (*path)[0].empty() || (*path)[1].empty()) {
    return Refuse(res, 404, "write POST /api/devices/UID/ID, each part percent-encoded");
  }
  absl::StatusOr<DeviceChange> change = ParseChange(req.body);
  if (!change.ok()) return Refuse(res, 400, change.status().message());
  const std::string& uid = (*path)[0];
  const std::string& id = (*path)[1];
  absl::StatusOr<DeviceState> now = box->ChangeDevice(uid, id, *change);
  if (!now.ok()) return Refuse(res, HttpStatus(now.status()), now.status().message());
  rapidjson::StringBuffer buf;
  Writer w(buf);
  WriteDevice(w, *now);
  Answer(res, 200, buf.GetString());
}

Console::Console(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Console::~Console() { Shutdown(); }

absl::StatusOr<std::unique_ptr<Console>> Console::Start(Boxes& boxes,
                                                        const ConsoleAddress& address) {
  auto impl = std::make_unique<Impl>();
  impl->boxes = &boxes;
  impl->Routes();
  int port = address.port == 0 ? impl->server.bind_to_any_port(address.host)
             : impl->server.bind_to_port(address.host, address.port) ? address.port
                                                                      : -1;
  if (port <= 0) {
    return absl::UnavailableError(absl::StrCat("console: cannot listen on ", address.host, ":",
                                               address.port));
  }
  bool v6 = address.host.find(':') != std::string::npos;
  const std::string host = v6 ? absl::StrCat("[", address.host, "]") : address.host;
  impl->authorities = {absl::StrCat(host, ":", port)};
  if (port == 80) impl->authorities.push_back(host);
  for (const std::string& a : impl->authorities) {
    impl->origins.push_back(absl::StrCat("http://", a));
  }
  impl->url = absl::StrCat(impl->origins.front(), "/");
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  // Stop() does nothing to a server that is not running yet.  It runs as
  // soon as its thread has started, which takes some 0.1 ms: looked at that
  // often, so as not to hold up the box's start, for at most 5 s.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!impl->server.is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return std::unique_ptr<Console>(new Console(std::move(impl)));
}

const std::string& Console::url() const { return impl_->url; }

void Console::Shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (const auto& stream : impl_->streams) {
      std::lock_guard stream_lock(stream->mu);
      stream->closed = true;
      stream->cv.notify_all();
    }
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace boxsim
