// transfer-test: tests a whole application, the version-and-transfer
// program, run as a child process against a box of the test's own
// (zozurid/boxsim/testing.h).  The child gets the box through its
// environment (TestBox::Environment: VUZUZI_API_GATEWAY_ADDRESS and
// ZOZURID_BOXSIM_CONSOLE), so the tests may run at once in one process too.
// VERSION_AND_TRANSFER is the program's path (examples/CMakeLists.txt).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/filetrans.pb.h"
#include "sys/version.pb.h"
#include "zozurid/boxsim/testing.h"

namespace {

namespace common = cloud::zozurid::apis::common;
using zozurid::boxsim::Exactly;
using zozurid::boxsim::Method;
using zozurid::boxsim::TestBox;

constexpr char kVersion[] = "cloud.zozurid.apis.sys.VersionInfoService/Get";
constexpr char kQueryTask[] = "cloud.zozurid.apis.common.FileTransferService/QueryTask";

struct Outcome {
  int status = -1;     // the exit status
  std::string output;  // standard output and error
};

// Runs `argv` with the environment `env` and waits for it.
Outcome Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto pointers = [](const std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (const std::string& s : strings) p.push_back(const_cast<char*>(s.c_str()));
    p.push_back(nullptr);
    return p;
  };
  int out[2];
  Outcome run;
  if (pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  std::vector<char*> args = pointers(argv), vars = pointers(env);
  int failed = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (failed == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) run.output.append(buf, n);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(out[0]);
  return run;
}

common::Task Progress(const std::string& file, common::TaskStatus status) {
  common::Task t;
  t.set_file_name(file);
  t.set_status(status);
  return t;
}

TEST(VersionAndTransferTest, ReportsTheVersionAndEachStepOfTheTask) {
  absl::StatusOr<std::unique_ptr<TestBox>> box = TestBox::Open(R"({"users": [{"uid": "alice"}]})");
  ASSERT_TRUE(box.ok()) << box.status();
  cloud::zozurid::apis::sys::VersionInfo version;
  version.set_version("2.0.1");
  common::TaskID task;
  task.set_id("t9");
  common::Task sending = Progress("movie.mkv", common::Transmitting);
  common::Task done = Progress("movie.mkv", common::Finished);
  ASSERT_TRUE((*box)->Stub(Method(kVersion).Reply(version)).ok());
  ASSERT_TRUE((*box)->Stub(Method(kQueryTask).Match(task).Replies({&sending, &done})).ok());

  Outcome run = Start({VERSION_AND_TRANSFER, "t9"}, (*box)->Environment());

  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("box version 2.0.1"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("task t9: movie.mkv Finished"), std::string::npos) << run.output;
  // The version first, then the task: once each.
  absl::Status order = (*box)->VerifySequence({Method(kVersion), Method(kQueryTask).Match(task)});
  EXPECT_TRUE(order.ok()) << order;
  absl::Status once = (*box)->Verify(Method(kQueryTask), Exactly(1));
  EXPECT_TRUE(once.ok()) << once;
  EXPECT_TRUE((*box)->Forgotten().ok()) << (*box)->Forgotten();
}

TEST(VersionAndTransferTest, FailsWhenTheBoxCannotSayItsVersion) {
  absl::StatusOr<std::unique_ptr<TestBox>> box = TestBox::Open(R"({"users": [{"uid": "alice"}]})");
  ASSERT_TRUE(box.ok()) << box.status();
  ASSERT_TRUE(
      (*box)->Stub(Method(kVersion).Error(absl::StatusCode::kUnavailable, "rebooting")).ok());

  Outcome run = Start({VERSION_AND_TRANSFER, "t9"}, (*box)->Environment());

  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("version: rebooting"), std::string::npos) << run.output;
  // It gave up before asking for the task.
  absl::Status none = (*box)->Verify(Method(kQueryTask), Exactly(0));
  EXPECT_TRUE(none.ok()) << none;
}

}  // namespace
