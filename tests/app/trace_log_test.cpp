#include "app/trace_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

using zelqa::testing::read_text;

// Lines are appended with a line feed each, after what is already there.
TEST(TraceLog, AppendsLines) {
  testing::TempDir dir;
  { std::ofstream(dir / "trace.log") << "earlier\n"; }
  trace_log(dir.path(), "page_load ui Started zelqa://app/index.html");
  trace_log(dir.path(), "");
  EXPECT_EQ(read_text(dir / "trace.log"), "earlier\npage_load ui Started zelqa://app/index.html\n\n");
}

// A missing logs folder writes nothing and creates nothing, and does not fail.
TEST(TraceLog, MissingFolderWritesNothing) {
  testing::TempDir dir;
  trace_log(dir / "logs", "lost");
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
}

// Lines written from several threads at once stay whole.
TEST(TraceLog, ConcurrentLinesStayWhole) {
  testing::TempDir dir;
  const std::string line(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) trace_log(dir.path(), line);
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream text(read_text(dir / "trace.log"));
  int count = 0;
  for (std::string got; std::getline(text, got); ++count) ASSERT_EQ(got, line);
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace zelqa::app
