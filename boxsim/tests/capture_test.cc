// The capture file that a proxy writes: a whole registry, written off the
// caller's path, narrowed matches, and the devices it lists.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/schema.h"
#include "boxsim/box/registry.h"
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

// The file as it is on disk, read as the emulator reads a registry.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Capture, WritesAWholeRegistryWithOneStubPerMethodAndRequest) {
  const ScratchDir scratch("boxsim-capture");
  const std::filesystem::path& dir = scratch.path();
  const std::string path = (dir / "cap.json").string();
  auto capture = boxsim::Capture::Open(path, R"({"app": {"permissions": ["USER_DOCUMENT"]},
    "users": [{"uid": "alice", "role": "admin", "comment": "kept"}],
    "stubs": [{"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {}}]})");
  ASSERT_TRUE(capture.ok()) << capture.status();
  auto registry = boxsim::ParseRegistry(Slurp(path), path);
  ASSERT_TRUE(registry.ok()) << registry.status();
  EXPECT_EQ(registry->stubs->size(), 1u);

  // A unary answer with texts to escape and metadata a stub cannot give.
  sys::VersionInfo version;
  version.set_version("{{build}} and {{{x");
  boxsim::ProxiedAnswer unary;
  unary.method = boxsim::FindGatewayMethod(kVersion);
  unary.replies = {version.SerializeAsString()};
  unary.header = {{"x-box", "a {{b}}"}, {"grpc-x", "1"}, {"x-raw-bin", "\x01"},
                  {"x-ctl", "a\nb"}, {"X-Upper", "1"}};
  unary.trailer = {{"x-took", "3ms"}};
  auto added = (*capture)->Add(unary);
  ASSERT_TRUE(added.ok()) << added.status();
  EXPECT_TRUE(*added);
  // The same method and request again: the first answer stays.
  version.set_version("2.0");
  unary.replies = {version.SerializeAsString()};
  added = (*capture)->Add(unary);
  ASSERT_TRUE(added.ok()) << added.status();
  EXPECT_FALSE(*added);

  // A stream that ends with an error, for two requests.
  for (const char* id : {"t1", "t2"}) {
    common::TaskID request;
    request.set_id(id);
    common::Task task;
    task.set_file_name(std::string(id) + ".txt");
    boxsim::ProxiedAnswer stream;
    stream.method = boxsim::FindGatewayMethod(kQueryTask);
    stream.request = request.SerializeAsString();
    stream.replies = {task.SerializeAsString(), task.SerializeAsString()};
    stream.status = absl::AbortedError("queue {{closed}}");
    added = (*capture)->Add(stream);
    ASSERT_TRUE(added.ok()) << added.status();
    EXPECT_TRUE(*added);
  }
  EXPECT_EQ((*capture)->size(), 3u);

  ASSERT_TRUE((*capture)->Write().ok());
  const std::string text = Slurp(path);
  registry = boxsim::ParseRegistry(text, path);
  ASSERT_TRUE(registry.ok()) << registry.status() << "\n" << text;
  EXPECT_EQ(registry->app_permissions, std::vector<std::string>{"USER_DOCUMENT"});
  ASSERT_EQ(registry->users.size(), 1u);
  EXPECT_TRUE(registry->users[0].admin);
  ASSERT_EQ(registry->stubs->size(), 4u);
  const boxsim::Stub& v = *(*registry->stubs)[1];
  ASSERT_EQ(v.replies.size(), 1u);
  ASSERT_TRUE(version.ParseFromString(v.replies[0]));
  // The escaped texts read back as they came.
  EXPECT_NE(v.json.find(R"({{\"{{\"}}build}} and {{\"{{\"}}{x)"), std::string::npos) << v.json;
  EXPECT_EQ(version.version(), "{{build}} and {{{x");
  EXPECT_EQ(v.header, (boxsim::Metadata{{"x-box", "a {{b}}"}}));
  EXPECT_EQ(v.trailer, (boxsim::Metadata{{"x-took", "3ms"}}));
  const boxsim::Stub& t2 = *(*registry->stubs)[3];
  EXPECT_NE(t2.json.find(R"("match":{"id":"t2"})"), std::string::npos) << t2.json;
  EXPECT_EQ(t2.replies.size(), 2u);
  ASSERT_TRUE(t2.error.has_value());
  EXPECT_EQ(*t2.error, absl::AbortedError("queue {{closed}}"));
  EXPECT_NE(text.find("\"comment\": \"kept\""), std::string::npos);
  // Only the file itself is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
}

// A stream's answer to the request with id `id`, for a capture.
boxsim::ProxiedAnswer TaskAnswer(const std::string& id) {
  common::TaskID request;
  request.set_id(id);
  boxsim::ProxiedAnswer answer;
  answer.method = boxsim::FindGatewayMethod(kQueryTask);
  answer.request = request.SerializeAsString();
  return answer;
}

// The stubs of the capture at `path` after the registry's own, or -1 when
// it is not a registry.
int CapturedStubs(const std::string& path) {
  auto registry = boxsim::ParseRegistry(Slurp(path), path);
  return registry.ok() ? static_cast<int>(registry->stubs->size()) : -1;
}

// A new stub costs its caller no write: the file is written by the
// capture's writer thread, at most once every so often, and surely by
// Write (at exit) and on destruction.
TEST(Capture, TheFileIsWrittenOffTheCallersPath) {
  const ScratchDir scratch("boxsim-capture-writer");
  const std::filesystem::path& dir = scratch.path();
  const std::string path = (dir / "cap.json").string();
  {
    // The folder goes: a caller that wrote the file would fail.
    auto capture = boxsim::Capture::Open(path, R"({"users": []})");
    ASSERT_TRUE(capture.ok()) << capture.status();
    std::filesystem::remove_all(dir);
    for (int i = 0; i < 20; ++i) {
      absl::StatusOr<bool> added = (*capture)->Add(TaskAnswer("t" + std::to_string(i)));
      ASSERT_TRUE(added.ok()) << added.status();
      EXPECT_TRUE(*added);
    }
    absl::Status s = (*capture)->Write();
    EXPECT_NE(s.message().find("cannot write a file beside " + path), absl::string_view::npos) << s;
  }

  std::filesystem::create_directories(dir);
  std::mutex mu;
  std::vector<std::string> errors;
  auto capture = boxsim::Capture::Open(
      path, R"({"users": []})", {},
      [&](const absl::Status& s) {
        std::lock_guard lock(mu);
        errors.emplace_back(s.message());
      },
      std::chrono::hours(1));
  ASSERT_TRUE(capture.ok()) << capture.status();
  // The first change is written at once, by the writer.
  ASSERT_TRUE(*(*capture)->Add(TaskAnswer("first")));
  for (int i = 0; i < 1000 && CapturedStubs(path) != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(CapturedStubs(path), 1);
  // Those that follow within the hour wait for it, from many threads, while
  // the file stays a whole registry; destruction writes them.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) EXPECT_GE(CapturedStubs(path), 1);
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(*(*capture)->Add(TaskAnswer(absl::StrCat("t", t, "-", i))));
      }
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(CapturedStubs(path), 1);
  capture->reset();
  stop = true;
  reader.join();
  EXPECT_EQ(CapturedStubs(path), 201);
  EXPECT_TRUE(errors.empty());
}

TEST(Capture, ChosenFieldsAreCheckedAgainstTheSchemas) {
  constexpr char kCreate[] = "cloud.zozurid.apis.common.FileTransferService/CreateTask";
  constexpr char kStatistics[] =
      "cloud.zozurid.apis.common.FileTransferService/QueryQueueStatistics";
  const struct {
    boxsim::CaptureMatch match;
    std::string error;
  } bad[] = {
      {{{"nosuch"}, {}}, R"(--capture-ignore: no request of the gateway has a field "nosuch")"},
      {{{}, {{"cloud.zozurid.apis.common.FileTransferService/CreateTsk", {"name"}}}},
       R"(did you mean "cloud.zozurid.apis.common.FileTransferService/CreateTask"?)"},
      {{{}, {{kCreate, {"src.nope"}}}},
       R"(no field "nope" in cloud.zozurid.apis.common.FileLocation)"},
      {{{}, {{kCreate, {}}}}, "no field given"},
      // A list is matched whole: no field within it can be chosen.
      {{{}, {{kStatistics, {"id.id"}}}}, R"(no field "id" within "id")"},
  };
  for (const auto& c : bad) {
    boxsim::CaptureMatch match = c.match;
    absl::Status s = match.Resolve();
    EXPECT_NE(s.message().find(c.error), absl::string_view::npos) << s;
  }
  // Names in the schema's own spelling are taken, and written as stubs do.
  boxsim::CaptureMatch match{{"uid_src"}, {{absl::StrCat("/", kCreate), {"src.value", "queue_id"}}}};
  ASSERT_TRUE(match.Resolve().ok());
  EXPECT_EQ(match.ignore, std::vector<std::string>{"uidSrc"});
  EXPECT_EQ(match.only, (std::map<std::string, std::vector<std::string>>{
                            {kCreate, {"src.value", "queueId"}}}));
}

TEST(Capture, NarrowsMatchesAndAddsToAnEarlierCapture) {
  const ScratchDir scratch("boxsim-capture-again");
  const std::filesystem::path& dir = scratch.path();
  const std::string path = (dir / "cap.json").string();
  constexpr char kCreate[] = "cloud.zozurid.apis.common.FileTransferService/CreateTask";
  constexpr char kRegistry[] = R"({"users": [{"uid": "alice"}],
    "stubs": [{"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {}}]})";
  auto create = [&](const std::string& value, const std::string& name) {
    common::TaskCreateRequest request;
    request.mutable_src()->set_value(value);
    request.set_name(name);
    request.set_uid_src(name + "-src");
    boxsim::ProxiedAnswer answer;
    answer.method = boxsim::FindGatewayMethod(kCreate);
    answer.request = request.SerializeAsString();
    return answer;
  };
  const boxsim::CaptureMatch match{{"uidSrc"}, {{kCreate, {"src.value", "uidSrc"}}}};
  {
    auto capture = boxsim::Capture::Open(path, kRegistry, match);
    ASSERT_TRUE(capture.ok()) << capture.status();
    EXPECT_TRUE(*(*capture)->Add(create("a", "x")));
    // Another name: the same narrowed request, the first answer stays.
    EXPECT_FALSE(*(*capture)->Add(create("a", "y")));
    EXPECT_TRUE(*(*capture)->Add(create("b", "x")));
    EXPECT_TRUE(*(*capture)->Add(TaskAnswer("t1")));
  }
  rapidjson::Document first;
  first.Parse(Slurp(path).c_str());
  ASSERT_TRUE(first.IsObject());
  ASSERT_EQ(first["stubs"].Size(), 4u);
  EXPECT_EQ(boxsim::json::Write(first["stubs"][1]["match"]), R"({"src":{"value":"a"}})");
  EXPECT_EQ(boxsim::json::Write(first["stubs"][3]["match"]), R"({"id":"t1"})");

  // Capturing into it again: its stubs stay after the registry's (that one
  // once), and only what it lacks is added.
  {
    auto capture = boxsim::Capture::Open(path, kRegistry, match);
    ASSERT_TRUE(capture.ok()) << capture.status();
    EXPECT_FALSE(*(*capture)->Add(create("a", "z")));
    EXPECT_FALSE(*(*capture)->Add(TaskAnswer("t1")));
    EXPECT_TRUE(*(*capture)->Add(TaskAnswer("t2")));
    EXPECT_EQ((*capture)->size(), 1u);
  }
  auto again = boxsim::ParseRegistry(Slurp(path), path);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->stubs->size(), 5u);

  // A file that holds something else is never written over.
  for (const std::string other : {"notes, not JSON", "[1, 2]", R"({"stubs": 3})"}) {
    {
      std::ofstream(path, std::ios::trunc) << other;
    }
    auto capture = boxsim::Capture::Open(path, kRegistry, match);
    EXPECT_EQ(capture.status().code(), absl::StatusCode::kFailedPrecondition) << other;
    EXPECT_NE(capture.status().message().find("holds no registry to add to"),
              absl::string_view::npos)
        << capture.status();
    EXPECT_EQ(Slurp(path), other);
  }
}

// The devices a box emulated for listings become its users' devices in the
// registry: the registry's own stay as they are, a user it lacks is added,
// and capturing into the file again keeps its users.
TEST(Capture, KeepsListedDevicesAsTheUsersDevices) {
  const ScratchDir scratch("boxsim-capture-devices");
  const std::filesystem::path& dir = scratch.path();
  const std::string path = (dir / "cap.json").string();
  constexpr char kRegistry[] = R"({"users": [{"uid": "alice", "role": "admin",
    "devices": [{"id": "tv", "name": "Mine", "fault": {"offline": true}}]}, {"uid": "bob"}]})";
  {
    auto capture = boxsim::Capture::Open(path, kRegistry);
    ASSERT_TRUE(capture.ok()) << capture.status();
    // The listing itself makes no stub: a replay lists the devices.
    boxsim::ProxiedAnswer listing;
    listing.method = boxsim::FindGatewayMethod(
        "cloud.zozurid.apis.common.EndDeviceService/ListEndDevices");
    listing.rewritten = true;
    EXPECT_FALSE(*(*capture)->Add(listing));
    EXPECT_TRUE(*(*capture)->AddDevice("alice", R"({"id": "tv", "name": "Theirs"})"));
    EXPECT_TRUE(*(*capture)->AddDevice("alice", R"({"id": "phone", "mobile": true})"));
    EXPECT_FALSE(*(*capture)->AddDevice("alice", R"({"id": "phone"})"));
    EXPECT_TRUE(*(*capture)->AddDevice("carol", R"({"id": "pad", "deviceApi": false})"));
    EXPECT_FALSE((*capture)->AddDevice("carol", R"({"name": "no id"})").ok());
    EXPECT_FALSE((*capture)->AddDevice("carol", "[").ok());
    EXPECT_EQ((*capture)->size(), 0u);
  }
  auto registry = boxsim::ParseRegistry(Slurp(path), path);
  ASSERT_TRUE(registry.ok()) << registry.status();
  auto ids = [](const boxsim::Registry& r) {
    std::vector<std::string> out;
    for (const boxsim::RegistryUser& u : r.users) {
      for (const boxsim::RegistryDevice& d : u.devices) {
        out.push_back(absl::StrCat(u.uid, "/", d.id, "/", d.name, d.fault.any() ? "/fault" : ""));
      }
    }
    return out;
  };
  EXPECT_EQ(ids(*registry),
            (std::vector<std::string>{"alice/tv/Mine/fault", "alice/phone/", "carol/pad/"}));
  ASSERT_EQ(registry->users.size(), 3u);
  EXPECT_TRUE(registry->users[0].admin);
  EXPECT_FALSE(registry->users[2].admin);
  EXPECT_FALSE(registry->users[2].devices[0].device_api);

  // Again with a registry that has only bob: the file's users stay.
  {
    auto capture = boxsim::Capture::Open(path, R"({"users": [{"uid": "bob", "devices": []}]})");
    ASSERT_TRUE(capture.ok()) << capture.status();
    EXPECT_TRUE(*(*capture)->AddDevice("bob", R"({"id": "watch"})"));
  }
  registry = boxsim::ParseRegistry(Slurp(path), path);
  ASSERT_TRUE(registry.ok()) << registry.status();
  EXPECT_EQ(ids(*registry), (std::vector<std::string>{"bob/watch/", "alice/tv/Mine/fault",
                                                      "alice/phone/", "carol/pad/"}));
  EXPECT_TRUE(registry->users[1].admin);
}

}  // namespace
