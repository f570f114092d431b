// A fresh folder under the system's temporary folder, for tests.

#ifndef ZOZURID_BOXSIM_TESTS_SCRATCH_DIR_H_
#define ZOZURID_BOXSIM_TESTS_SCRATCH_DIR_H_

#include <unistd.h>

#include <filesystem>
#include <string>

namespace boxsim_test {

// A fresh folder under the system's temporary folder, gone with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace boxsim_test

#endif  // ZOZURID_BOXSIM_TESTS_SCRATCH_DIR_H_
