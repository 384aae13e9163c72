// A folder of a checked path swapped for a link to a folder outside, over and
// over, while the workspace listing previews its tables and the image command
// reads its pictures: no read may ever return what lies outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/workspace_files.h"
#include "app/workspace_image.h"
#include "base/base64.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

namespace fs = std::filesystem;
using zelqa::testing::write_text;

constexpr int kMostTries = 20000;
constexpr auto kLongestRace = std::chrono::seconds(10);

// "root/data" is a real folder and "root/swap" a link to "outside"; a thread
// exchanges the two names atomically as fast as it can until stopped.
class SwappedComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "data");
    fs::create_directories(dir_ / "outside");
    fs::create_directory_symlink(dir_ / "outside", root() / "swap");
  }
  void TearDown() override { stop_swapping(); }

  fs::path root() const { return dir_ / "root"; }

  void start_swapping() {
    swapper_ = std::thread([this] {
      const auto deadline = std::chrono::steady_clock::now() + kLongestRace + std::chrono::seconds(5);
      while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        ::renameat2(AT_FDCWD, (root() / "data").c_str(), AT_FDCWD, (root() / "swap").c_str(), RENAME_EXCHANGE);
        ++swaps_;
      }
    });
  }
  void stop_swapping() {
    stop_ = true;
    if (swapper_.joinable()) swapper_.join();
  }

  // Calls `attempt` until it has run kMostTries times or the time is up;
  // answers how many attempts saw the inside content.
  template <typename F>
  int race(F attempt) {
    start_swapping();
    int inside = 0;
    const auto deadline = std::chrono::steady_clock::now() + kLongestRace;
    for (int i = 0; i < kMostTries && std::chrono::steady_clock::now() < deadline; ++i) inside += attempt() ? 1 : 0;
    stop_swapping();
    EXPECT_GT(swaps_.load(), 0);
    return inside;
  }

  zelqa::testing::TempDir dir_;
  std::thread swapper_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
};

// The image command answers the inside picture or an error, never the
// outside one, however the swap falls between its check and its read.
TEST_F(SwappedComponent, ImageNeverReadsOutside) {
  write_text(root() / "data" / "figure.png", "inside picture");
  write_text(dir_ / "outside" / "figure.png", "outside secret");
  const std::string outside_url = "data:image/png;base64," + base::base64_encode("outside secret");
  int outside_reads = 0;
  const int inside = race([&] {
    const auto url = workspace_image_data_url(root(), "data/figure.png");
    if (url && *url == outside_url) ++outside_reads;
    return url.has_value() && *url != outside_url;
  });
  EXPECT_EQ(outside_reads, 0);
  EXPECT_GT(inside, 0) << "the race never let the check pass; it shows nothing";
}

// The listing's table preview comes from the inside table or is left out,
// never from the outside one.
TEST_F(SwappedComponent, ListingPreviewNeverReadsOutside) {
  write_text(root() / "data" / "table.csv", "inside,header\n1,2\n");
  write_text(dir_ / "outside" / "table.csv", "outside,secret\n1,2\n");
  int outside_reads = 0;
  const int inside = race([&] {
    bool saw_inside = false;
    for (const WorkspaceFile& file : workspace_files_scan(root())) {
      if (file.preview && file.preview->find("secret") != std::string::npos) ++outside_reads;
      if (file.preview && file.preview->find("inside") != std::string::npos) saw_inside = true;
    }
    return saw_inside;
  });
  EXPECT_EQ(outside_reads, 0);
  EXPECT_GT(inside, 0) << "the race never let the check pass; it shows nothing";
}

}  // namespace
}  // namespace zelqa::app
