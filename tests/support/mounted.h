#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick_test {

// Something mounted for a test (`how`: mount's arguments before the mount point, which is made when
// missing); taken away at the end if still there.
class Mounted {
 public:
  Mounted(std::vector<std::string> how, const std::filesystem::path& at);
  ~Mounted();
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

 private:
  std::filesystem::path at_;
};

// Whether anything is mounted at `at` in this process's view.
bool mounted_at(const std::filesystem::path& at);

// An ext4 file system on the whole device `node`, holding a copy of `content` when not empty.
void make_ext4(const std::string& node, const std::filesystem::path& content = {});

}  // namespace tarnwick_test
