#include "core/serial_worker.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using tarnwick_core::SerialWorker;

// Items are owned and move-only; each is worked on once, in the order handed over, and a ticket
// released means its item is done.
TEST(SerialWorker, WorksOnItemsInOrderAndReleasesATicketOnlyOnceItsItemIsDone) {
  std::mutex mutex;
  std::vector<int> seen;
  SerialWorker<std::unique_ptr<int>> worker([&](std::unique_ptr<int>& item) {
    std::lock_guard lock(mutex);
    seen.push_back(*item);
  });
  worker.release(0);
  for (int i = 1; i <= 200; ++i) {
    const std::uint64_t ticket = worker.feed(std::make_unique<int>(i));
    ASSERT_EQ(ticket, static_cast<std::uint64_t>(i));
    if (i % 50 == 0) {
      worker.release(ticket);
      std::lock_guard lock(mutex);
      ASSERT_GE(seen.size(), static_cast<std::size_t>(i));
    }
  }
  worker.drain();
  std::vector<int> want(200);
  for (int i = 0; i < 200; ++i) want[static_cast<std::size_t>(i)] = i + 1;
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, want);
}

TEST(SerialWorker, EndsOnlyAfterTheItemsHandedOver) {
  std::vector<int> seen;
  {
    SerialWorker<int> worker([&](int& item) { seen.push_back(item); });
    for (int i = 0; i < 1000; ++i) worker.feed(i);
  }
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

// Work that throws ends neither the thread nor the program: the owner sees the first throw, and
// the items after it are still worked on.
TEST(SerialWorker, AThrowInTheWorkIsKeptForTheOwnerAndTheWorkGoesOn) {
  std::vector<int> seen;
  SerialWorker<int> worker([&](int& item) {
    if (item == 2) throw std::bad_alloc();
    if (item == 3) throw std::runtime_error("second");
    seen.push_back(item);
  });
  worker.feed(1);
  worker.drain();
  EXPECT_EQ(worker.fault(), std::nullopt);
  for (int i = 2; i <= 4; ++i) worker.feed(i);
  worker.drain();
  EXPECT_EQ(worker.fault(), "std::bad_alloc");
  EXPECT_EQ(seen, (std::vector<int>{1, 4}));
}

}  // namespace
