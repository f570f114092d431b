// The fixture of the gateway's tests (gateway_test.cc,
// gateway_calls_test.cc): a box with stubs of each kind, dialled through
// the client kit over the Unix socket or plain TCP.

#ifndef ZOZURID_BOXSIM_TESTS_GATEWAY_FIXTURE_H_
#define ZOZURID_BOXSIM_TESTS_GATEWAY_FIXTURE_H_

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "boxsim/box/emulator.h"
#include "boxsim/tests/kit_box.h"

namespace boxsim_test {

inline constexpr char kMountDisk[] = "cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk";
inline constexpr char kQueryTask[] = "cloud.zozurid.apis.common.FileTransferService/QueryTask";

// Stubs of each kind, the users a policy judges, and the app's permissions
// spliced in by each test.
inline std::string Registry(const std::string& app) {
  return R"({"app": )" + app + R"(,
  "users": [
    {"uid": "alice", "role": "admin", "devices": [{"id": "tv", "name": "TV"}]},
    {"uid": "bob", "devices": [{"id": "phone", "name": "Phone", "remarkName": "old"}]}],
  "stubs": [
    {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {"version": "9.9.9"}},
    {"method": "/cloud.zozurid.apis.common.FileTransferService/QueryTask", "match": {"id": "t1"},
     "replies": [{"fileName": "a.txt", "status": "Transmitting"},
                 {"fileName": "a.txt", "status": "Finished"}],
     "error": {"code": "ABORTED", "message": "queue closed"}},
    {"method": "cloud.zozurid.apis.common.FileTransferService/QueryTask",
     "replies": [{"fileName": "other.txt"}]},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo", "match": {"uid": "bob"},
     "reply": {"uid": "bob", "nickname": "Bob"}},
    {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
     "error": {"code": "NOT_FOUND", "message": "no such user"}},
    {"method": "cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk",
     "error": {"code": "UNAVAILABLE", "message": "no disk"}, "delayMs": 50}]})";
}

// The threads of this process now.
inline int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class GatewayTest : public KitBox {
 protected:
  // Starts the emulator with `registry` and dials it through the kit.
  void Start(const std::string& registry) {
    boxsim::EmulatorOptions o;
    o.on_call = [this](const boxsim::GatewayCall& c) {
      std::lock_guard lock(mu_);
      calls_.push_back(c);
    };
    o.on_change = [this](const std::string& what) {
      std::lock_guard lock(mu_);
      changes_.push_back(what);
    };
    StartBox(registry, std::move(o));
  }

  // The records of the calls of `method`, once `n` have been reported.  A
  // call is reported just before its status goes out; calls close together
  // may be reported in either order.
  std::vector<boxsim::GatewayCall> Calls(const std::string& method, size_t n) {
    std::vector<boxsim::GatewayCall> found;
    for (int i = 0; i < 200 && found.size() < n; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(mu_);
      found.clear();
      for (const auto& c : calls_) {
        if (c.method == method) found.push_back(c);
      }
    }
    EXPECT_EQ(found.size(), n) << "calls of " << method;
    found.resize(n);
    return found;
  }

  boxsim::GatewayCall OnlyCall(const std::string& method) { return Calls(method, 1)[0]; }

  // The status of a unary call of `method` ("/package.Service/Rpc", known to
  // the gateway or not) with `bytes` as its request, through no schema.
  grpc::Status RawCall(const std::string& method, const std::string& bytes) {
    grpc::GenericStub generic(channel_);
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1), reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    std::mutex mu;
    std::condition_variable cv;
    std::optional<grpc::Status> done;
    generic.UnaryCall(&ctx, method, {}, &request, &reply, [&](grpc::Status got) {
      std::lock_guard lock(mu);
      done = got;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done.has_value(); });
    return *done;
  }

  std::mutex mu_;
  std::vector<boxsim::GatewayCall> calls_;
  std::vector<std::string> changes_;  // what on_change said
};

}  // namespace boxsim_test

#endif  // ZOZURID_BOXSIM_TESTS_GATEWAY_FIXTURE_H_
