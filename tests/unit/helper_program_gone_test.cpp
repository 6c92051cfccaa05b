// The helper works for its program only while the program lives; once it is gone, before it
// connected or in the middle of its session, the helper removes the session's traces the program
// would have removed, and ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "core/helper_client.h"
#include "core/hexutil.h"
#include "core/launch.h"
#include "core/protocol.h"
#include "core/segment_hasher.h"
#include "support/child_process.h"
#include "support/helper_run.h"
#include "support/local_user.h"
#include "support/loop_card.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How the ticket's program number stops naming the program.
enum class Program {
  gone_before_start,
  ends_while_waiting,
  // The number is a thread's of another, running process: never a program the helper can watch.
  number_of_a_thread,
  // A process running under the number began after the ticket was issued: it only took the number.
  number_taken_after_the_ticket,
};

struct Case {
  std::string what;
  Program program;
  // Another local user's session, its socket folder in a shared temporary folder as /tmp is.
  bool second_user;
};

// A thread of this process, with its own number, until the object ends.
class WaitingThread {
 public:
  WaitingThread() : thread_([this] { run(); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return id_ != 0; });
  }
  ~WaitingThread() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  pid_t id() const { return id_; }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    id_ = ::gettid();
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  pid_t id_ = 0;
  bool done_ = false;
  std::thread thread_;
};

TEST(HelperProgramGone, TheHelperEndsSoonAndLeavesNoTraceOfTheSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper needs root";
  for (const Case& c : {Case{"gone before the helper starts", Program::gone_before_start, false},
                        Case{"ends while the helper waits", Program::ends_while_waiting, false},
                        Case{"another user's program ends while the helper waits", Program::ends_while_waiting, true},
                        Case{"the number is a thread's", Program::number_of_a_thread, false},
                        Case{"the number was taken after the ticket", Program::number_taken_after_the_ticket, false}}) {
    SCOPED_TRACE(c.what);
    tarnwick_test::TempDir dir;
    tarnwick_test::ChildProcess program({"sleep", "60"}, {});
    auto ticket = tarnwick_test::helper_ticket(dir, "loop0", 1 << 20, 4096, std::string(64, 'a'));
    ticket.parent_pid = static_cast<std::uint32_t>(program.pid());
    std::optional<WaitingThread> thread;
    if (c.program == Program::number_of_a_thread) {
      thread.emplace();
      ticket.parent_pid = static_cast<std::uint32_t>(thread->id());
    }
    // Issued well before the process under the number began, though still within its lifetime.
    if (c.program == Program::number_taken_after_the_ticket) ticket.issued_at_unix -= 60;
    std::optional<tarnwick_test::LocalUser> user;
    if (c.second_user) {
      user.emplace("twgone-ana" + std::to_string(::getpid()));
      ASSERT_TRUE(user->made());
      ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
      fs::create_directories(dir / "shared");
      ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
      ticket.user_uid = user->uid();
      ticket.pipe_name = (dir / "shared" / "tw-0a1b2c3d" / "h.sock").string();
    }
    if (c.program == Program::gone_before_start) program.stop();

    const auto started = std::chrono::steady_clock::now();
    tarnwick_test::HelperRun helper(dir, ticket, true);
    if (c.program == Program::ends_while_waiting) {
      ASSERT_TRUE(tarnwick_test::poll_until([&] { return fs::exists(ticket.pipe_name); }, 120s));
      program.stop();
    }
    EXPECT_EQ(helper.wait_for_exit(120s), 1);
    // Well under the helper's wait for a connection, which would end it as well.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_FALSE(fs::exists(helper.ticket_path()));
    EXPECT_FALSE(fs::exists(fs::path(ticket.pipe_name).parent_path()));
    // The folders that held them stay.
    EXPECT_TRUE(fs::exists(helper.ticket_path().parent_path()));
    EXPECT_TRUE(fs::exists(fs::path(ticket.pipe_name).parent_path().parent_path()));
  }
}

enum class KilledWhile { writing, verifying };

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

tarnwick_core::pipeline::SegmentTable segments_of(const std::string& image) {
  tarnwick_core::pipeline::SegmentHasher hasher(1 << 20);
  hasher.update(bytes_of(image));
  return std::move(hasher).finish().table;
}

// The ticket's program in a process of its own: it connects, says hello and sends half the image,
// or all of it and the request for the read-back; then it tells the test over `told` and waits to
// be killed. Whatever fails ends it without a word.
pid_t start_program(const std::string& pipe_name, const std::string& image, KilledWhile when, int told) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  namespace protocol = tarnwick_core::protocol;
  std::optional<tarnwick_core::UniqueFd> stream;
  while (!stream) {
    if (auto connected = tarnwick_core::helper_client::PipeClient::connect_socket(pipe_name)) {
      stream.emplace(std::move(*connected));
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  const int fd = stream->get();
  if (!protocol::write_control(fd, protocol::Control{protocol::Control::Hello{tarnwick_test::ticket_token}})) {
    ::_exit(1);
  }
  auto ready = protocol::read_frame(fd);
  if (!ready || !protocol::parse_control(ready->payload)->get_if<protocol::Control::Ready>()) ::_exit(1);
  const auto image_bytes = bytes_of(image);
  const auto sent = when == KilledWhile::writing ? image_bytes.first(image.size() / 2) : image_bytes;
  for (std::size_t at = 0; at < sent.size(); at += tarnwick_core::helper_client::max_data_frame) {
    const auto frame = sent.subspan(at, std::min(tarnwick_core::helper_client::max_data_frame, sent.size() - at));
    if (!protocol::write_frame(fd, protocol::kind_data, frame)) ::_exit(1);
  }
  if (when == KilledWhile::verifying) {
    const auto table = segments_of(image);
    if (!protocol::write_control(fd, protocol::Control{protocol::Control::Segments{table.segment_len, table.hashes}})) {
      ::_exit(1);
    }
  }
  if (::write(told, "k", 1) != 1) ::_exit(1);
  for (;;) ::pause();
}

// Ends the program however the test leaves.
struct Killed {
  pid_t pid;
  void now() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Killed() { now(); }
};

// A program killed while the helper writes its card, or while it reads the card back: the helper
// ends and takes the ticket and the socket folder with it, and the next write of the card is whole.
TEST(HelperProgramGone, AProgramKilledMidSessionLeavesNothingAndTheNextWriteIsWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  std::string image((8 << 20) + 5, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string image_sha = tarnwick_core::hexutil::sha256_hex(image);
  for (KilledWhile when : {KilledWhile::writing, KilledWhile::verifying}) {
    SCOPED_TRACE(when == KilledWhile::writing ? "writing" : "verifying");
    tarnwick_test::TempDir dir;
    tarnwick_test::LoopCard card(dir, 64 << 20);
    ASSERT_TRUE(card.attached());
    auto ticket = tarnwick_test::helper_ticket(dir, card.name(), 64 << 20, image.size(), image_sha);
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    tarnwick_core::UniqueFd told_read(told[0]);
    tarnwick_core::UniqueFd told_write(told[1]);
    Killed program{start_program(ticket.pipe_name, image, when, told_write.get())};
    ASSERT_GT(program.pid, 0);
    // A program that fails ends the wait for its word.
    told_write.reset();
    ticket.parent_pid = static_cast<std::uint32_t>(program.pid);
    // Issued by the program, so after it began.
    ticket.issued_at_unix = tarnwick_core::launch::now_unix();
    {
      tarnwick_test::HelperRun helper(dir, ticket, true);
      char word = 0;
      ASSERT_EQ(::read(told_read.get(), &word, 1), 1);
      program.now();
      const fs::path socket_folder = fs::path(ticket.pipe_name).parent_path();
      EXPECT_TRUE(tarnwick_test::poll_until(
          [&] { return !fs::exists(helper.ticket_path()) && !fs::exists(socket_folder); }, 60s));
      EXPECT_EQ(helper.wait_for_exit(60s), 1);
    }

    // The next session, of a program that stays, writes the whole image.
    const auto next = tarnwick_test::helper_ticket(dir, card.name(), 64 << 20, image.size(), image_sha);
    tarnwick_test::HelperRun helper(dir, next, true);
    auto client = helper.connect();
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->hello(tarnwick_test::ticket_token));
    ASSERT_TRUE(client->send_data(bytes_of(image), [](std::uint64_t) {}));
    const auto table = segments_of(image);
    auto hashes = client->exchange_segments(table, [](std::uint64_t) {});
    ASSERT_TRUE(hashes.has_value()) << hashes.error().params.at("detail");
    EXPECT_EQ(*hashes, table.hashes);
    ASSERT_TRUE(client->finish({}));
    EXPECT_EQ(helper.wait_for_exit(60s), 0);
    EXPECT_TRUE(tarnwick_test::read_file(dir / "card.img").compare(0, image.size(), image) == 0);
  }
}

}  // namespace
