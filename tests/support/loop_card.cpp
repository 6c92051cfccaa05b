/*
 * Builds a partitioned card image and attaches it as a loop device with external tools. sfdisk
 * writes an MBR table from a script, mkfs.vfat formats the partition's region inside the image
 * file, and losetup attaches it with partition scanning. Tool failures become test failures rather
 * than exceptions, so construction always completes, and an empty node then marks a card that was
 * never attached.
 */
#include "support/loop_card.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "core/process_run.h"
#include "core/spawn_actions.h"

extern char** environ;

namespace tarnwick_test {

namespace {

// Runs a tool with its standard input read from a file; answers its exit code.
int run_with_input(const std::vector<std::string>& args, const std::string& input) {
  tarnwick_core::SpawnActions actions;
  // The tool reads its partition script from this file as standard input.
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0]. A spawn failure gives -1, as does death by a signal.
  if (posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto run = tarnwick_core::process::run_captured(program, args);
  if (!run) ADD_FAILURE() << program << ": " << run.error();
  if (run && !run->exit.success()) ADD_FAILURE() << program << ": " << run->err;
  return run ? run->out : "";
}

}  // namespace

LoopCard::LoopCard(const TempDir& dir, std::uint64_t bytes) : LoopCard(dir.path(), bytes, Access::read_write) {}

LoopCard::LoopCard(const std::filesystem::path& folder, std::uint64_t bytes, Access access) {
  const auto image = (folder / "card.img").string();
  // Creating the file empty and then resizing it leaves it sparse.
  write_file(image, "");
  write_file(folder / "table", "label: dos\n" + std::to_string(first_sector) + ",,c\n");
  std::filesystem::resize_file(image, bytes);
  EXPECT_EQ(run_with_input({"sfdisk", "-q", image}, (folder / "table").string()), 0);
  // The file system is made at the partition's offset in the image, so it does not depend on
  // the kernel reading partition tables.
  const auto partition_kib = (bytes - first_sector * 512) / 1024;
  run_ok("mkfs.vfat",
         {"-F", "32", "-n", "TWCARD", "--offset", std::to_string(first_sector), image, std::to_string(partition_kib)});
  std::vector<std::string> attach = {"-f", "-P", "--show", image};
  if (access == Access::read_only) attach.insert(attach.begin(), "-r");
  std::string node = run_ok("losetup", attach);
  while (!node.empty() && node.back() == '\n') node.pop_back();
  node_ = node;
}

LoopCard::~LoopCard() {
  if (!node_.empty()) run_ok("losetup", {"-d", node_});
}

}  // namespace tarnwick_test
