#include "base/shared_value.h"

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelqa::base {
namespace {

// The first value set into an empty slot stays; later ones are refused.
TEST(SharedValue, SetIfEmptyKeepsTheFirst) {
  SharedValue<std::shared_ptr<int>> slot;
  EXPECT_TRUE(slot.set_if_empty(std::make_shared<int>(1)));
  EXPECT_FALSE(slot.set_if_empty(std::make_shared<int>(2)));
  EXPECT_EQ(*slot.get(), 1);
  slot.set(nullptr);
  EXPECT_TRUE(slot.set_if_empty(std::make_shared<int>(3)));
  EXPECT_EQ(*slot.get(), 3);
}

// exchange hands the old value out and leaves the new one; a move-only value
// works as long as nobody copies it out.
TEST(SharedValue, ExchangeHandsTheOldValueOut) {
  SharedValue<std::optional<std::unique_ptr<int>>> slot;
  slot.set(std::make_unique<int>(7));
  auto old = slot.exchange(std::nullopt);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(**old, 7);
  EXPECT_FALSE(slot.with([](const auto& value) { return value.has_value(); }));
}

// Concurrent writers and readers never see a torn value: each read is one of the written ones.
TEST(SharedValue, ReadersSeeWholeValues) {
  SharedValue<std::vector<int>> slot;
  slot.set(std::vector<int>(64, 0));
  std::vector<std::jthread> threads;
  for (int writer = 1; writer <= 4; ++writer) {
    threads.emplace_back([&slot, writer] {
      for (int i = 0; i < 2000; ++i) slot.set(std::vector<int>(64, writer));
    });
  }
  bool whole = true;
  for (int i = 0; i < 2000; ++i) {
    const auto seen = slot.get();
    for (int v : seen) whole = whole && v == seen.front();
  }
  threads.clear();
  EXPECT_TRUE(whole);
}

}  // namespace
}  // namespace zelqa::base
