// Running zozurid-notify against a fake box inside a private /vuzuzi.

#ifndef ZOZURID_TESTS_E2E_HARNESS_H_
#define ZOZURID_TESTS_E2E_HARNESS_H_

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace e2e {

// Puts this process into a new mount namespace with a fresh tmpfs at
// /vuzuzi, so nothing a test does there reaches the host.  Must run while
// the process has a single thread.  Call BoxReady() afterwards.
class PrivateVuzuziEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
};

// True once /vuzuzi is this process's own tmpfs; otherwise `why` says why not.
bool BoxReady(std::string* why = nullptr);

struct RunResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when the process did not exit normally
  int signal = 0;      // the signal that ended it, if any
  bool timed_out = false;
  double seconds = 0;  // wall time from start to exit

  // For failure messages.
  std::string Describe() const;
};

// Runs `binary` with `input` on its standard input.  The environment is this
// process's, less VUZUZI_API_GATEWAY_ADDRESS and gRPC's logging variables,
// plus `env` (a value replaces an inherited one).  Kills the process after
// `timeout_seconds`.
RunResult RunCommand(const std::string& binary, const std::string& input,
                     const std::map<std::string, std::string>& env = {},
                     double timeout_seconds = 30);

}  // namespace e2e

#endif  // ZOZURID_TESTS_E2E_HARNESS_H_
