// Running a box as the zozurid-boxsim program does: the box of a registry
// (or the built-in sample) in a private /vuzuzi, its lines on the output
// and in a log, the console, a registry read again when it changes, a proxy
// and its capture, and either a COMMAND run inside the box or serving until
// SIGINT or SIGTERM; at the end the capture and an export are written.
//
//   boxsim::RunOptions o;
//   o.registry = "registry.json";
//   o.console = "8080";
//   return boxsim::Run(o);
//
// This is the top of the emulator: it may use every other folder.

#ifndef ZOZURID_BOXSIM_RUN_RUN_H_
#define ZOZURID_BOXSIM_RUN_RUN_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "boxsim/box/boxes.h"
#include "boxsim/box/state.h"

namespace boxsim {

// What the program's options ask for (zozurid-boxsim --help says each).
struct RunOptions {
  std::string registry;  // the registry file; empty: the built-in sample
  bool rsa = false;
  std::string app_serial = "ZRZ-APP-0001";
  std::string log;
  std::string export_on_exit;
  std::string tcp;
  std::string console;  // [HOST:]PORT, already checked by ParseConsoleAddress
  bool host_vuzuzi = false;
  bool quiet = false;
  bool watch = false;
  std::string proxy;  // already checked by ProxyTarget::Check
  std::string proxy_certs;
  std::string capture;
  size_t journal = BoxState::kDefaultJournal;
  // The boxes made through the console: how many at once, and how long
  // one may go unused before it closes.
  size_t max_boxes = BoxesOptions::kDefaultMaxBoxes;
  std::chrono::steady_clock::duration box_idle = BoxesOptions::kDefaultIdle;
  std::vector<char*> command;  // empty: serve until a stop signal
};

// Runs the box as `options` say and gives back the program's exit status:
// COMMAND's (128 + N when signal N ended it, 127 when it cannot be
// started); without COMMAND 0; 1 when the box cannot be set up or a file
// cannot be written at the end.  Errors are written to standard error.
// Blocks SIGINT, SIGTERM and SIGCHLD for the process; call it before any
// other thread starts.
int Run(const RunOptions& options);

// The built-in sample registry's text (sample-registry.json).
const char* SampleRegistry();

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_RUN_RUN_H_
