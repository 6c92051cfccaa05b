/*
 * Mounts through the mount tool, detaches with umount2, and tells whether a path is a mount point
 * by searching this process's mountinfo for the path in its escaped form.
 */
#include "support/mounted.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>

#include "core/process_run.h"
#include "support/temp_dir.h"

namespace tarnwick_test {

namespace {

void run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto run = tarnwick_core::process::run_captured(program, args);
  if (!run) ADD_FAILURE() << program << ": " << run.error();
  if (run && !run->exit.success()) ADD_FAILURE() << program << ": " << run->err;
}

// A path as mountinfo writes it: blanks, tabs, line ends and backslashes as octal escapes.
std::string escaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char code[5];
      // Each such byte becomes a backslash and three octal digits, so a blank becomes \040. Five
      // bytes hold those four characters and the terminator.
      std::snprintf(code, sizeof code, "\\%03o", static_cast<unsigned char>(c));
      out += code;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Mounted::Mounted(std::vector<std::string> how, const std::filesystem::path& at) : at_(at) {
  std::error_code ignored;
  std::filesystem::create_directories(at_, ignored);
  how.push_back(at_.string());
  run_ok("mount", how);
}

Mounted::~Mounted() {
  // Mounts stacked on the same point are detached one at a time until none is left. A failing
  // umount2 ends the loop instead of spinning.
  while (mounted_at(at_) && ::umount2(at_.c_str(), MNT_DETACH) == 0) {
  }
}

bool mounted_at(const std::filesystem::path& at) {
  // The blanks on both sides keep a longer path that starts with this one from matching.
  return read_file("/proc/self/mountinfo").find(" " + escaped(at.string()) + " ") != std::string::npos;
}

void make_ext4(const std::string& node, const std::filesystem::path& content) {
  std::vector<std::string> args{"-q", "-F"};
  if (!content.empty()) args.insert(args.end(), {"-d", content.string()});
  args.push_back(node);
  run_ok("mkfs.ext4", args);
}

}  // namespace tarnwick_test
