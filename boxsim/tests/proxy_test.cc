// The gateway's proxy as a caller meets it (a target of the test's own that
// holds its stream open, and one where nothing listens); capture_test.cc
// tests the capture file that it writes.  proxy_test.py runs whole
// emulators against each other.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/schema.h"
#include "boxsim/box/emulator.h"
#include "boxsim/box/registry.h"
#include "boxsim/gateway/proxy.h"
#include "boxsim/stubs/capture.h"
#include "boxsim/tests/scratch_dir.h"
#include "common/end_device.grpc.pb.h"
#include "common/filetrans.grpc.pb.h"
#include "sys/version.grpc.pb.h"

namespace {

using boxsim_test::ScratchDir;
namespace common = ::cloud::zozurid::apis::common;
namespace sys = ::cloud::zozurid::apis::sys;

constexpr char kQueryTask[] = "cloud.zozurid.apis.common.FileTransferService/QueryTask";
constexpr char kVersion[] = "cloud.zozurid.apis.sys.VersionInfoService/Get";

// What the target saw of its one call.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  boxsim::Metadata metadata;
  std::chrono::system_clock::time_point deadline;
  bool cancelled = false;
};

// Answers any call with a header and one Task, then holds the call open
// until it is cancelled.
class HeldStream final : public grpc::ServerGenericBidiReactor {
 public:
  HeldStream(grpc::GenericCallbackServerContext* ctx, Seen* seen) : seen_(seen) {
    {
      std::lock_guard lock(seen_->mu);
      for (const auto& [key, value] : ctx->client_metadata()) {
        seen_->metadata.emplace_back(std::string(key.data(), key.size()),
                                     std::string(value.data(), value.size()));
      }
      seen_->deadline = ctx->deadline();
    }
    ctx->AddInitialMetadata("x-first", "1");
    StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;  // the cancellation ends the call
    common::Task task;
    task.set_file_name("a.txt");
    out_ = boxsim::ToBuffer(task.SerializeAsString());
    StartWrite(&out_);
  }
  void OnCancel() override {
    {
      std::lock_guard lock(seen_->mu);
      seen_->cancelled = true;
    }
    seen_->cv.notify_all();
    Finish(grpc::Status::CANCELLED);
  }
  void OnDone() override { delete this; }

 private:
  Seen* seen_;
  grpc::ByteBuffer in_, out_;
};

class HeldService final : public grpc::CallbackGenericService {
 public:
  explicit HeldService(Seen* seen) : seen_(seen) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new HeldStream(ctx, seen_);
  }

 private:
  Seen* seen_;
};

// Answers any call with `reply` (encoded) and then `status` and `trailer`.
class Scripted final : public grpc::CallbackGenericService {
 public:
  Scripted(std::string reply, grpc::Status status, boxsim::Metadata trailer = {})
      : reply_(std::move(reply)), status_(std::move(status)), trailer_(std::move(trailer)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class Call final : public grpc::ServerGenericBidiReactor {
     public:
      explicit Call(const Scripted* s) : s_(s) { StartRead(&in_); }
      void OnReadDone(bool ok) override {
        if (!ok) return Finish(grpc::Status::CANCELLED);
        out_ = boxsim::ToBuffer(s_->reply_);
        StartWriteAndFinish(&out_, grpc::WriteOptions(), s_->status_);
      }
      void OnDone() override { delete this; }

     private:
      const Scripted* s_;
      grpc::ByteBuffer in_, out_;
    };
    for (const auto& [key, value] : trailer_) ctx->AddTrailingMetadata(key, value);
    return new Call(this);
  }

 private:
  std::string reply_;
  grpc::Status status_;
  boxsim::Metadata trailer_;
};

// HTTP/2 written by hand, for what gRPC itself never sends: metadata bytes
// that it refuses, a connection that breaks in the middle of an answer.
namespace h2 {

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6,
                  kGoAway = 7;
constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  const size_t n = payload.size();
  std::string f = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                   static_cast<char>(type), static_cast<char>(flags),
                   static_cast<char>(stream >> 24), static_cast<char>(stream >> 16),
                   static_cast<char>(stream >> 8), static_cast<char>(stream)};
  return f + payload;
}

// An HPACK integer of `prefix` bits after the bits `first`.
std::string Int(uint32_t v, int prefix, uint8_t first) {
  const uint32_t max = (1u << prefix) - 1;
  if (v < max) return std::string(1, static_cast<char>(first | v));
  std::string out(1, static_cast<char>(first | max));
  for (v -= max; v >= 128; v >>= 7) out += static_cast<char>(0x80 | (v & 0x7f));
  return out + static_cast<char>(v);
}

std::string Str(const std::string& s) { return Int(s.size(), 7, 0) + s; }

// A header field, not indexed; a "-bin" value goes in base64, as gRPC's own.
std::string Field(const std::string& key, const std::string& value) {
  return std::string(1, '\0') + Str(key) +
         Str(absl::EndsWith(key, "-bin") ? absl::Base64Escape(value) : value);
}

std::string Message(const std::string& bytes) {
  const size_t n = bytes.size();
  return std::string{0, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         bytes;
}

bool ReadFull(int fd, std::string* out, size_t n) {
  out->resize(n);
  for (size_t done = 0; done < n;) {
    ssize_t r = read(fd, out->data() + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const std::string& s) {
  return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

struct Read {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// The next frame; answers SETTINGS and PING on the way as a peer must.
bool Next(int fd, Read* f) {
  std::string head;
  if (!ReadFull(fd, &head, 9)) return false;
  auto byte = [&](int i) { return static_cast<uint8_t>(head[i]); };
  const size_t n = (byte(0) << 16) | (byte(1) << 8) | byte(2);
  f->type = byte(3);
  f->flags = byte(4);
  f->stream = ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
  if (!ReadFull(fd, &f->payload, n)) return false;
  const bool ack = f->flags & kAck;
  if (f->type == kSettings && !ack) return WriteAll(fd, Frame(kSettings, kAck, 0, ""));
  if (f->type == kPing && !ack) return WriteAll(fd, Frame(kPing, kAck, 0, f->payload));
  return true;
}

// A target that answers each call with `header` (after :status and
// content-type), one reply and `trailer` (after grpc-status 0), or breaks
// the connection right after the header.
class Target {
 public:
  struct Answer {
    boxsim::Metadata header;
    bool break_after_header = false;
    std::string reply;
    boxsim::Metadata trailer;
  };

  explicit Target(Answer answer) : answer_(std::move(answer)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), len);
    listen(listen_, 8);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    accepting_ = std::thread([this] {
      for (int fd; (fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        serving_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~Target() {
    shutdown(listen_, SHUT_RDWR);
    accepting_.join();
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (std::thread& t : serving_) t.join();
    for (int fd : fds_) close(fd);
    close(listen_);
  }
  const std::string& address() const { return address_; }

 private:
  void Serve(int fd) {
    std::string preface;
    if (!WriteAll(fd, Frame(kSettings, 0, 0, "")) || !ReadFull(fd, &preface, 24)) return;
    for (Read f; Next(fd, &f);) {
      if ((f.type != kHeaders && f.type != kData) || !(f.flags & kEndStream)) continue;
      std::string block = "\x88" + Field("content-type", "application/grpc");
      for (const auto& [key, value] : answer_.header) block += Field(key, value);
      WriteAll(fd, Frame(kHeaders, kEndHeaders, f.stream, block));
      if (answer_.break_after_header) {
        shutdown(fd, SHUT_RDWR);
        return;
      }
      WriteAll(fd, Frame(kData, 0, f.stream, Message(answer_.reply)));
      block = Field("grpc-status", "0");
      for (const auto& [key, value] : answer_.trailer) block += Field(key, value);
      WriteAll(fd, Frame(kHeaders, kEndHeaders | kEndStream, f.stream, block));
    }
  }

  Answer answer_;
  std::string address_;
  int listen_;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> serving_;
};

// Sends one call of `method` with `request` and `metadata` to the plain
// gateway at `address` and reads until the call or the connection ends.
void Call(const std::string& address, const std::string& method, const std::string& request,
          const boxsim::Metadata& metadata) {
  const size_t colon = address.rfind(':');
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::stoi(address.substr(colon + 1)));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // :method POST, :scheme http, then :path and :authority by their names.
  std::string block = "\x83\x86" + Int(4, 4, 0) + Str("/" + method) + Int(1, 4, 0) + Str(address) +
                      Field("content-type", "application/grpc") + Field("te", "trailers");
  for (const auto& [key, value] : metadata) block += Field(key, value);
  ASSERT_TRUE(WriteAll(fd, std::string(kPreface, 24) + Frame(kSettings, 0, 0, "") +
                               Frame(kHeaders, kEndHeaders, 1, block) +
                               Frame(kData, kEndStream, 1, Message(request))));
  for (Read f; Next(fd, &f);) {
    if (f.type == kGoAway || (f.stream == 1 && (f.type == kRstStream || (f.flags & kEndStream)))) {
      break;
    }
  }
  close(fd);
}

}  // namespace h2

// A TCP port of 127.0.0.1 where nothing listens (it was free a moment ago).
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boxsim::QuietLibraryLogging();
    dir_ = std::filesystem::temp_directory_path() /
           ("boxsim-proxy-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    box_.reset();
    if (target_) target_->Shutdown(std::chrono::system_clock::now());
    // The capture's writer may still be writing into the folder.
    capture_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Serves `service` as the target, in place of the one before; gives its
  // address.
  std::string Serve(grpc::CallbackGenericService* service) {
    if (target_) target_->Shutdown(std::chrono::system_clock::now());
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(service);
    target_ = builder.BuildAndStart();
    EXPECT_NE(port, 0);
    return "127.0.0.1:" + std::to_string(port);
  }

  // Starts an emulator without stubs that proxies to `address` and
  // captures into capture_, and a channel to its plain TCP gateway.
  void StartBox(const std::string& address) {
    box_.reset();
    constexpr char kRegistry[] = R"({"users": [{"uid": "alice"}]})";
    std::filesystem::create_directories(dir_);
    auto capture = boxsim::Capture::Open((dir_ / "captured.json").string(), kRegistry);
    ASSERT_TRUE(capture.ok()) << capture.status();
    capture_ = *std::move(capture);
    auto registry = boxsim::ParseRegistry(kRegistry, "test");
    ASSERT_TRUE(registry.ok()) << registry.status();
    auto proxy = boxsim::ProxyTarget::Open(address, "");
    ASSERT_TRUE(proxy.ok()) << proxy.status();
    boxsim::EmulatorOptions o;
    o.certs_dir = dir_ / "certs";
    o.tcp_address = "127.0.0.1:0";
    o.proxy = *proxy;
    o.on_proxied = [this](const boxsim::ProxiedAnswer& answer) { (void)capture_->Add(answer); };
    auto box = boxsim::Emulator::Start(*registry, o);
    ASSERT_TRUE(box.ok()) << box.status();
    box_ = *std::move(box);
    channel_ = grpc::CreateChannel(box_->gateway().tcp_address(),
                                   grpc::InsecureChannelCredentials());
  }

  std::filesystem::path dir_;
  Seen seen_;
  HeldService held_{&seen_};
  std::unique_ptr<grpc::Server> target_;
  std::unique_ptr<boxsim::Capture> capture_;
  std::unique_ptr<boxsim::Emulator> box_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ProxyTest, RepliesStreamThroughAndTheCallerCancelsTheForwardedCall) {
  Seen& seen = seen_;
  StartBox(Serve(&held_));

  grpc::ClientContext ctx;
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
  ctx.set_deadline(deadline);
  ctx.AddMetadata("x-zdlapi-uid", "alice");
  ctx.AddMetadata("x-trace", "t-1");
  ctx.AddMetadata("x-boxsim-journal-id", "9");
  const std::string bytes("\xff\x00\x7f", 3);  // any bytes, under a "-bin" key
  ctx.AddMetadata("x-raw-bin", bytes);
  common::TaskID id;
  id.set_id("t1");
  auto reader = common::FileTransferService::NewStub(channel_)->QueryTask(&ctx, id);
  // The first reply arrives while the target still holds its stream open.
  common::Task task;
  ASSERT_TRUE(reader->Read(&task));
  EXPECT_EQ(task.file_name(), "a.txt");
  auto header = ctx.GetServerInitialMetadata().find("x-first");
  ASSERT_NE(header, ctx.GetServerInitialMetadata().end());
  EXPECT_EQ(std::string(header->second.data(), header->second.size()), "1");

  ctx.TryCancel();
  std::unique_lock lock(seen.mu);
  ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.cancelled; }))
      << "the forwarded call was not cancelled";
  // The caller's metadata, but not the emulator's own entries; its deadline.
  auto has = [&](const std::string& key, const std::string& value) {
    for (const auto& [k, v] : seen.metadata) {
      if (k == key) return v == value;
    }
    return false;
  };
  EXPECT_TRUE(has("x-zdlapi-uid", "alice"));
  EXPECT_TRUE(has("x-trace", "t-1"));
  EXPECT_TRUE(has("x-raw-bin", bytes));
  for (const auto& [key, value] : seen.metadata) EXPECT_NE(key, "x-boxsim-journal-id");
  // (gRPC sends a deadline as a timeout, rounded up at each hop.)
  EXPECT_LT(seen.deadline, deadline + std::chrono::seconds(1));
  EXPECT_GT(seen.deadline, deadline - std::chrono::seconds(10));
  lock.unlock();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// A device listing that the box cannot read could name a real device: it
// never reaches the caller.
TEST_F(ProxyTest, AListingThatDoesNotDecodeIsNotPassedBack) {
  Scripted garbled(std::string("\x0a\xff\xff", 3), grpc::Status::OK);
  const std::string address = Serve(&garbled);
  StartBox(address);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  common::ListEndDeviceRequest request;
  request.set_uid("alice");
  common::ListEndDeviceReply reply;
  grpc::Status s =
      common::EndDeviceService::NewStub(channel_)->ListEndDevices(&ctx, request, &reply);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), absl::StrCat("proxy ", address,
                                            ": the target's device listing does not decode, so "
                                            "its devices cannot be emulated"));
  EXPECT_EQ(capture_->size(), 0u);
}

TEST_F(ProxyTest, UnreachableTargetFailsAtOnceEvenWithoutADeadline) {
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  StartBox(address);
  auto stub = sys::VersionInfoService::NewStub(channel_);
  for (int i = 0; i < 2; ++i) {  // a new connection, then the channel in backoff
    grpc::ClientContext ctx;  // no deadline: a wait for the target would hang here
    sys::VersionInfo reply;
    grpc::Status s = stub->Get(&ctx, {}, &reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(s.error_message().rfind("proxy " + address + ": ", 0), 0u) << s.error_message();
  }
}

// gRPC sends no metadata text but printable ASCII (a "-bin" entry carries
// any bytes): an entry it would refuse, of the call or of the target's
// answer, ends that call with INTERNAL naming it, and the emulator serves on.
TEST_F(ProxyTest, MetadataThatGrpcCannotSendEndsTheCallNamingTheEntry) {
  const std::string e_acute = "caf\xc3\xa9", del = "a\x7f", bytes("\xff\x00\x7f", 3);
  struct Case {
    std::string name;
    boxsim::Metadata sent;      // by the call
    h2::Target::Answer answer;  // by the target
    std::string error;          // a part of the status text; empty: the answer passes
  } cases[] = {
      {"a text of the call", {{"x-foo", e_acute}}, {},
       "the call's metadata entry \"x-foo\" has a text that is not printable ASCII"},
      {"a text of the header", {}, {.header = {{"x-foo", e_acute}}},
       "the target's header entry \"x-foo\" has a text that is not printable ASCII"},
      {"DEL in the header", {}, {.header = {{"x-ok", "1"}, {"x-del", del}}},
       "the target's header entry \"x-del\""},
      {"DEL in the trailer", {}, {.trailer = {{"x-del", del}}},
       "the target's trailer entry \"x-del\""},
      {"binary entries", {}, {.header = {{"x-raw-bin", bytes}}, .trailer = {{"x-raw-bin", bytes}}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h2::Target target(c.answer);
    StartBox(target.address());
    grpc::StatusCode code;
    std::string message;
    if (!c.sent.empty()) {
      // gRPC's own client refuses to send it, so the call is written by hand.
      h2::Call(box_->gateway().tcp_address(), kVersion, "", c.sent);
      auto calls = box_->state().WaitForCalls(
          {kVersion}, 1, std::chrono::steady_clock::now() + std::chrono::seconds(20));
      ASSERT_EQ(calls.size(), 1u);
      code = static_cast<grpc::StatusCode>(calls[0].code);
      message = calls[0].message;
    } else {
      grpc::ClientContext ctx;
      sys::VersionInfo reply;
      grpc::Status s = sys::VersionInfoService::NewStub(channel_)->Get(&ctx, {}, &reply);
      code = s.error_code();
      message = s.error_message();
      if (c.error.empty()) {
        for (const auto* md : {&ctx.GetServerInitialMetadata(), &ctx.GetServerTrailingMetadata()}) {
          auto it = md->find("x-raw-bin");
          ASSERT_NE(it, md->end());
          EXPECT_EQ(std::string(it->second.data(), it->second.size()), bytes);
        }
      }
    }
    if (c.error.empty()) {
      EXPECT_EQ(code, grpc::StatusCode::OK) << message;
      EXPECT_EQ(capture_->size(), 1u);
    } else {
      EXPECT_EQ(code, grpc::StatusCode::INTERNAL) << message;
      EXPECT_TRUE(absl::StartsWith(message, "proxy " + target.address() + ": ")) << message;
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
      // What the caller did not get as the target sent it is not captured.
      EXPECT_EQ(capture_->size(), 0u);
    }
    box_.reset();
  }
}

// A status of this end's making, however the target's answer began, is
// not the target's: the caller has it after "proxy TARGET: ", and it is not
// captured, so that a later call goes to the target again.  A reply over
// gRPC's receive limit passes on to the caller's own limit, as without the
// proxy, and a capture cannot serve it.
TEST_F(ProxyTest, OnlyAStatusThatTheTargetSentIsItsAnswer) {
  sys::VersionInfo big;
  big.set_version(std::string(5 << 20, 'x'));
  Scripted too_large(big.SerializeAsString(), grpc::Status::OK);
  const grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, "Socket closed");
  Scripted said(sys::VersionInfo().SerializeAsString(), unavailable, {{"x-retry", "1"}});
  Scripted said_bare(sys::VersionInfo().SerializeAsString(), unavailable);
  h2::Target breaks({.header = {{"x-box", "1"}}, .break_after_header = true});
  struct Case {
    std::string name;
    std::function<std::string()> target;  // starts it; its address
    grpc::StatusCode code;
    std::string message;   // a part of it
    bool proxy_said;       // the caller has "proxy TARGET: " before it
    size_t captured;       // stubs
  } cases[] = {
      {"the connection breaks after the header", [&] { return breaks.address(); },
       grpc::StatusCode::UNAVAILABLE, "", true, 0},
      {"a reply over the receive limit", [&] { return Serve(&too_large); },
       grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max", false, 0},
      {"the target's UNAVAILABLE with its trailer", [&] { return Serve(&said); },
       grpc::StatusCode::UNAVAILABLE, "Socket closed", false, 1},
      // gRPC cannot tell it from a connection that broke.
      {"the target's UNAVAILABLE without a trailer", [&] { return Serve(&said_bare); },
       grpc::StatusCode::UNAVAILABLE, "Socket closed", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = c.target();
    StartBox(address);
    for (int i = 0; i < 2; ++i) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
      sys::VersionInfo reply;
      grpc::Status s = sys::VersionInfoService::NewStub(channel_)->Get(&ctx, {}, &reply);
      EXPECT_EQ(s.error_code(), c.code) << s.error_message();
      EXPECT_NE(s.error_message().find(c.message), std::string::npos) << s.error_message();
      EXPECT_EQ(absl::StartsWith(s.error_message(), "proxy " + address + ": "), c.proxy_said)
          << s.error_message();
    }
    EXPECT_EQ(capture_->size(), c.captured);
    box_.reset();
  }
}

TEST(ProxyTarget, TargetsAndCredentials) {
  const ScratchDir scratch("boxsim-proxy-certs");
  const std::string dir = scratch.path();
  struct Case {
    std::string target, certs, error;  // error: a part of the message, empty for none
  } cases[] = {
      {"127.0.0.1:1", "", ""},
      {"[::1]:50051", "", ""},
      {"localhost", "", "give HOST:PORT"},
      {"127.0.0.1:0", "", "give HOST:PORT"},
      {"dns:///box:1", "", "give HOST:PORT"},
      {"127.0.0.1:1", dir, "--proxy-certs is for a unix: target"},
      {"unix:/x", "", "needs --proxy-certs DIR"},
      {"unix://host/x", dir, "give unix:PATH"},
      {"unix:/x/", dir, "give unix:PATH"},
      {"unix:///run/x.socket", dir, ""},
  };
  for (const Case& c : cases) {
    absl::Status s = boxsim::ProxyTarget::Check(c.target, c.certs);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.target << ": " << s;
    } else {
      EXPECT_NE(s.message().find(c.error), absl::string_view::npos) << c.target << ": " << s;
    }
  }
  // Credential files: the kit's own errors, naming the file.
  auto missing = boxsim::ProxyTarget::Open("unix:/x", dir);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().message().find(dir + "/app.crt"), absl::string_view::npos)
      << missing.status();
  std::ofstream(dir + "/app.crt") << "not a certificate\n";
  auto bad = boxsim::ProxyTarget::Open("unix:/x", dir);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("no certificate found in " + dir + "/app.crt"),
            absl::string_view::npos)
      << bad.status();
}

}  // namespace
