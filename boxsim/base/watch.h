// Notices when a file changes: written in place, or replaced by another
// file renamed over it (as editors save).
//
//   auto w = boxsim::FileWatch::Start("registry.json", [] { ...read it again... });
//
// `on_change` runs on the watch's own thread, once per burst of changes
// (after 100 ms without another), never while an earlier call still runs.

#ifndef ZOZURID_BOXSIM_BASE_WATCH_H_
#define ZOZURID_BOXSIM_BASE_WATCH_H_

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "absl/status/statusor.h"

namespace boxsim {

class FileWatch {
 public:
  static absl::StatusOr<std::unique_ptr<FileWatch>> Start(const std::string& path,
                                                          std::function<void()> on_change);
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  ~FileWatch();  // stops; waits for a call of on_change that runs

 private:
  FileWatch(int inotify, int stop, std::string name, std::function<void()> on_change);
  void Run();

  int inotify_;
  int stop_;  // an eventfd that ends Run
  std::string name_;  // the file's name in the watched folder
  std::function<void()> on_change_;
  std::thread thread_;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_BASE_WATCH_H_
