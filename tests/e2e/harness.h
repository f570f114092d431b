// Running zozurid-notify against a fake box inside a private /vuzuzi.

#ifndef ZOZURID_TESTS_E2E_HARNESS_H_
#define ZOZURID_TESTS_E2E_HARNESS_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/status/status.h"
#include "boxsim/boxsim.h"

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

// The fixed places of a box under /vuzuzi.
inline constexpr char kRun[] = "/vuzuzi/run";
inline constexpr char kCerts[] = "/vuzuzi/run/certs";
inline constexpr char kSocket[] = "/vuzuzi/run/sys/raz-apis.socket";

// Puts a fresh box into the private /vuzuzi: clears /vuzuzi/run, makes a
// new PKI for `app` into `pki`, writes the credential files and starts a
// gateway on the socket into `gateway`.
absl::Status StartBox(const boxsim::AppCertOptions& app, std::optional<boxsim::Pki>& pki,
                      std::unique_ptr<boxsim::FakeGateway>& gateway);

struct RunResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when the process did not exit normally
  int signal = 0;      // the signal that ended it, if any
  bool timed_out = false;
  double seconds = 0;  // wall time from start to exit
  long max_rss_kb = 0;  // peak resident set of the command, from wait4

  // For failure messages.
  std::string Describe() const;
};

// What the command's descriptors 0 and 1 are when it starts.
enum class Stdin { kPipe, kClosed };
enum class Stdout {
  kPipe,
  kClosed,      // descriptor 1 closed when the command starts
  kReaderGone,  // a pipe whose reading end the caller has already closed
};

struct RunSpec {
  std::string binary;
  std::string input;  // written to standard input when it is a pipe
  Stdin in = Stdin::kPipe;
  Stdout out = Stdout::kPipe;
  std::map<std::string, std::string> env;
  double timeout_seconds = 30;
};

// Runs `spec.binary` with the descriptors that `spec` chooses. The
// environment is this process's, less VUZUZI_API_GATEWAY_ADDRESS and gRPC's
// logging variables, plus `spec.env` (a value replaces an inherited one).
// Kills the process after `spec.timeout_seconds`.
RunResult RunCommand(const RunSpec& spec);

// Runs `binary` with `input` on its standard input.  The environment is this
// process's, less VUZUZI_API_GATEWAY_ADDRESS and gRPC's logging variables,
// plus `env` (a value replaces an inherited one).  Kills the process after
// `timeout_seconds`.
RunResult RunCommand(const std::string& binary, const std::string& input,
                     const std::map<std::string, std::string>& env = {},
                     double timeout_seconds = 30);

// Replaces the text of every "error" member of `json` with "*" and returns
// the texts (still JSON-escaped), in order.
std::vector<std::string> TakeErrors(std::string* json);

bool StartsWith(const std::string& s, const std::string& prefix);

// True when `s` is exactly one line that starts with `prefix`.
bool OneLineStartingWith(const std::string& s, const std::string& prefix);

}  // namespace e2e

#endif  // ZOZURID_TESTS_E2E_HARNESS_H_
