/*
 * Checks that the callback from emit_update_progress sends an update-progress event with byte
 * counts only when the whole percent changes, and that its first call always sends one.
 * RecordingHost runs tasks inline and keeps each event as text.
 */
#include "app/shell/update_progress.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace {

using tarnwick_app::emit_update_progress;
using tarnwick_app::whole_percent;

class RecordingHost final : public tarnwick_app::Host {
 public:
  void run_task(std::function<void()> work) override { work(); }
  void emit(std::string_view event, std::string payload_json) override {
    events.push_back(std::string(event) + " " + payload_json);
  }
  std::vector<std::string> events;
};

TEST(UpdateProgressTest, OneEventPerNewWholePercent) {
  RecordingHost host;
  auto progress = emit_update_progress(host);
  // Steps of 6000 bytes are 0.6 percent: 6000 sends the first event, 12000 reaches 1, 18000 stays
  // at 1 and 24000 reaches 2. The loop ends at 996000, which is 99 percent, and the final call
  // adds 100, giving 1 + 100 = 101 events.
  for (std::uint64_t got = 6000; got <= 1'000'000; got += 6000) progress(got, 1'000'000);
  progress(1'000'000, 1'000'000);
  ASSERT_EQ(host.events.size(), 101u);
  EXPECT_EQ(host.events[0], R"(update-progress {"downloaded":6000,"total":1000000})");
  EXPECT_EQ(host.events[1], R"(update-progress {"downloaded":12000,"total":1000000})");
  EXPECT_EQ(host.events[2], R"(update-progress {"downloaded":24000,"total":1000000})");
  EXPECT_EQ(host.events.back(), R"(update-progress {"downloaded":1000000,"total":1000000})");
}

TEST(UpdateProgressTest, ResumedStartAndUnknownTotal) {
  RecordingHost resumed;
  auto progress = emit_update_progress(resumed);
  progress(500'000 + 6000, 1'000'000);
  EXPECT_EQ(resumed.events, std::vector<std::string>{R"(update-progress {"downloaded":506000,"total":1000000})"});

  RecordingHost unknown;
  auto no_total = emit_update_progress(unknown);
  // With a total of 0 every call is 0 percent, so only the first sends.
  for (std::uint64_t got : {10u, 20u, 30u}) no_total(got, 0);
  EXPECT_EQ(unknown.events.size(), 1u);
}

TEST(UpdateProgressTest, PercentRule) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(whole_percent(12'000, 1'000'000), 1u);
  EXPECT_EQ(whole_percent(18'000, 1'000'000), 1u);
  EXPECT_EQ(whole_percent(5, 0), 0u);
  EXPECT_EQ(whole_percent(2000, 1000), 200u);  // not capped
  // most × 100 overflows, so it is held at most, and most / most is 1; the next line does the same
  // for most / 2.
  EXPECT_EQ(whole_percent(most, most), 1u);    // the product is held at the top, then divided
  EXPECT_EQ(whole_percent(most / 2, most / 4), most / (most / 4));
}

}  // namespace
