#include "os/opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/environment.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::os {
namespace {

using zelqa::testing::eventually;
using zelqa::testing::read_text;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::Succeeds;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A stand-in `xdg-open` on PATH: it records its arguments, its process and
// session ids and where its standard input points, then stays until the test
// releases it, as a handler that waits for the opened program does.
class FakeHandler {
 public:
  FakeHandler() {
    std::filesystem::create_directories(temp_ / "bin");
    const auto script = temp_ / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "out='" << (temp_ / "record").string() << "'\n"
                          << "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done;\n"
                          << "  echo \"$$\"; cut -d' ' -f6 /proc/$$/stat; readlink /proc/$$/fd/0; } > \"$out.tmp\"\n"
                          << "mv \"$out.tmp\" \"$out\"\n"
                          << "i=0; while [ ! -e '" << (temp_ / "release").string()
                          << "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n";
    ::chmod(script.c_str(), 0755);
  }

  // Found first on PATH; the usual tools stay reachable for the script.
  DesktopOpener opener() {
    const std::string path = (temp_ / "bin").string() + ":" + get_env("PATH").value_or("/usr/bin:/bin");
    return DesktopOpener({.program = "xdg-open", .env = {{"PATH", path}}});
  }
  std::filesystem::path record() const { return temp_ / "record"; }
  void release() const { std::ofstream(temp_ / "release") << ""; }

 private:
  ::zelqa::testing::TempDir temp_;
};

// The opener hands the item as the one argument of `xdg-open`, returns while
// the handler still runs, starts it in a session of its own with its input on
// /dev/null, and the handler is reaped once it ends.
TEST(DesktopOpener, StartsTheHandlerDetachedWithTheItemAlone) {
  struct Case {
    bool url;
    std::string item;
  };
  const std::vector<Case> cases = {{false, "/home/user/My Results/plot 1.png"},
                                   {true, "https://example.org/a%20b?q=1&r=$(id)#x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    FakeHandler handler;
    DesktopOpener opener = handler.opener();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_THAT(c.url ? opener.open_url(c.item) : opener.open_path(c.item), Succeeds());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(handler.record()); },
                           zelqa::testing::kHangLimit, 10ms));
    // Still held by the test: the opener did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, zelqa::testing::kHangLimit);

    const auto lines = lines_of(read_text(handler.record()));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[1], c.item);
    const pid_t pid = std::stoi(lines[2]);
    EXPECT_EQ(lines[3], lines[2]) << "the handler leads a session of its own";
    EXPECT_NE(std::stoi(lines[3]), ::getsid(0));
    EXPECT_EQ(lines[4], "/dev/null");

    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    EXPECT_TRUE(std::filesystem::exists(proc));
    handler.release();
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(proc); },
                           zelqa::testing::kHangLimit, 10ms))
        << "the ended handler was not reaped";
  }
}

// A handler that cannot be started is the system's text.
TEST(DesktopOpener, MissingHandlerIsTheSystemsText) {
  ::zelqa::testing::TempDir empty;
  DesktopOpener opener({.program = "xdg-open", .env = {{"PATH", empty.path().string()}}});
  EXPECT_THAT(opener.open_path("/tmp"), FailsWith("No such file or directory (os error 2)"));
  EXPECT_THAT(opener.open_url("https://example.org/"), FailsWith("No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace zelqa::os
