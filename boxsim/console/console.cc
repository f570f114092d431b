#include "boxsim/console/console.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "boxsim/base/sync.h"
#include "boxsim/base/text.h"
#include "boxsim/box/boxes.h"
#include "boxsim/console/console_impl.h"
#include "boxsim/console/json_writers.h"
#include "boxsim/console/server.h"

namespace boxsim {
namespace {

// Box ID's routes are those of the emulator's own box after /boxes/ID.
constexpr char kBoxPrefix[] = "/boxes/";

// The largest request body the console reads: a request that announces a
// larger one is refused (413) before any of it is read.  Stubs may carry
// replies of up to 4 MiB each.
constexpr size_t kMaxBody = 64 << 10;
constexpr size_t kMaxStubsBody = 64 << 20;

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

}  // namespace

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

void RefuseBusy(httplib::Response& res) {
  Refuse(res, 503, absl::StrCat("too many open event streams and waits (at most ", kMaxStreams,
                                "): try again"));
}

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
  AddRoutes();
}

bool Console::Impl::Hold() {
  MutexLock lock(&mu_);
  if (stopped_ || held_ >= kMaxStreams) return false;
  ++held_;
  return true;
}

void Console::Impl::Release() {
  MutexLock lock(&mu_);
  --held_;
}

bool Console::Impl::GiveUp() {
  {
    MutexLock lock(&mu_);
    if (stopped_) return true;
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

void Console::Impl::Stop() {
  {
    MutexLock lock(&mu_);
    if (stopped_) return;
    stopped_ = true;
    CloseStreams();
  }
  server.stop();
  if (thread.joinable()) thread.join();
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

void Console::Shutdown() { impl_->Stop(); }

}  // namespace boxsim
