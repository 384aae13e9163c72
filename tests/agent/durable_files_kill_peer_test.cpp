// The program's durable files under SIGKILL: a driver saves one file in a
// loop with the real save code and is killed at a random moment, again and
// again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/durable_saves.h"
#include "testing/files.h"
#include "testing/run_process.h"
#include "testing/sanitizers.h"
#include "testing/series.h"
#include "testing/temp_dir.h"

namespace zelqa::agent {
namespace {

namespace fs = std::filesystem;
using zelqa::testing::durable_content_whole;
using zelqa::testing::DurableFile;
using zelqa::testing::read_text;

// A count, not a time share, so that a busy machine makes the test slower, not
// weaker; alone, the kills of a file take about half a second, and `make soak`
// kills each file four times as often.
const int kKillsPerFile = zelqa::testing::series_rounds(30, 120);

std::string driver_path() { return zelqa::testing::test_bin_dir() + "/peers/durable_save_driver"; }

// The content version `variant` of `file` has after a save, made with the
// same code in a folder of its own.
std::string saved_content(DurableFile file, int variant) {
  zelqa::testing::TempDir scratch;
  const fs::path root = scratch / "account";
  app::create_app_folders(zelqa::testing::durable_paths(root));
  fs::create_directories(zelqa::testing::durable_file_path(file, root).parent_path());
  zelqa::testing::durable_save(file, root, variant);
  return read_text(zelqa::testing::durable_file_path(file, root));
}

// Starts the driver on `file`; answers its pid once its loop runs, or -1.
pid_t start_driver(std::size_t index, const fs::path& root) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const std::string program = driver_path();
  const std::string index_text = std::to_string(index);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(ready[1], STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), index_text.c_str(), root.c_str(), "100000", nullptr);
    ::_exit(127);
  }
  ::close(ready[1]);
  pollfd pfd{ready[0], POLLIN, 0};
  char byte = 0;
  const bool running = child > 0 && ::poll(&pfd, 1, 20000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!running && child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

// The names in the folder of `file`, which only its saves change.
std::set<std::string> names_beside(const fs::path& file) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    names.insert(entry.path().filename());
  return names;
}

// What is in the folder of `file` now and was not in `before`: whatever name
// a writer gives its temporary files, a crash's leftover is new.
std::vector<std::string> new_beside(const fs::path& file, const std::set<std::string>& before) {
  std::vector<std::string> added;
  std::ranges::set_difference(names_beside(file), before, std::back_inserter(added));
  return added;
}

// After every kill each file is whole and holds the old or the new version,
// and once the next save has run no temporary file is left beside it.
TEST(DurableFilesUnderKill, EveryKillLeavesAWholeFileAndNoLeftover) {
  // The kill window is measured on the plain build; a
  // sanitizer slows the driver's saves several times over, so the kills would
  // land elsewhere in a save and the run would take minutes.
  ZELQA_SKIP_UNDER_SANITIZER("the kill timing is calibrated to the uninstrumented save");
  std::mt19937 random(20261213);
  const auto& files = zelqa::testing::durable_files();
  for (std::size_t index = 0; index < files.size(); ++index) {
    const auto [file, name] = files[index];
    SCOPED_TRACE(std::string(name));
    const std::string versions[2] = {saved_content(file, 0), saved_content(file, 1)};
    if (zelqa::testing::durable_variants_differ(file)) {
      ASSERT_NE(versions[0], versions[1]);
    }

    zelqa::testing::TempDir dir;
    const fs::path root = dir / "account";
    app::create_app_folders(zelqa::testing::durable_paths(root));
    const fs::path path = zelqa::testing::durable_file_path(file, root);
    fs::create_directories(path.parent_path());
    zelqa::testing::durable_save(file, root, 0);
    const std::set<std::string> settled = names_beside(path);

    int kills = 0;
    int torn = 0;
    int leftovers = 0;
    while (kills < kKillsPerFile) {
      const pid_t driver = start_driver(index, root);
      ASSERT_GT(driver, 0) << "the driver did not start: " << driver_path();
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
      ::kill(driver, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(driver, &status, 0), driver);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the driver ended before the kill";
      ++kills;

      const std::string now = read_text(path);
      if (!durable_content_whole(file, now, versions)) {
        ++torn;
        ADD_FAILURE() << "kill " << kills << ": a file of " << now.size()
                      << " bytes is neither version";
      }
      // The other version, so that the save really writes.
      zelqa::testing::durable_save(file, root, now == versions[0] ? 1 : 0);
      if (const auto names = new_beside(path, settled); !names.empty()) {
        ++leftovers;
        ADD_FAILURE() << "kill " << kills << ": left beside the file: " << names.front();
      }
    }
    std::printf("%s: %d kills, %d torn files, %d with leftovers\n", std::string(name).c_str(),
                kills, torn, leftovers);
  }
}

}  // namespace
}  // namespace zelqa::agent
