// The program's own files read by every reader through the one whole-file
// reader: a FIFO or a device in the place of one must never block a reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "agent/launch/dsh_settings_yaml.h"
#include "agent/rpc/project_titles.h"
#include "app/agent_credentials.h"
#include "app/paths.h"
#include "app/ratings.h"
#include "app/settings_store.h"
#include "app/version_check.h"
#include "base/read_file.h"
#include "os/memory_credential_store.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::agent {
namespace {

namespace fs = std::filesystem;
using zelqa::testing::read_text;

// Runs `read` on a thread of its own; when it has not come back by the time
// only a hang would still be waiting, a writer opens and closes the FIFO so
// that the blocked reader ends, and the run counts as blocked.
bool returns_without_blocking(const fs::path& fifo, const std::function<void()>& read) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(zelqa::testing::kHangLimit) == std::future_status::ready) return true;
  for (int i = 0; i < 100 && done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return false;
}

// Each file of the program that a FIFO stands in for is read as unreadable by
// that file's own rule, at once: defaults, an empty record, no key, the agent's
// settings left alone, a version that counts as changed.
TEST(OwnFilesNotRegular, FifoReadsAsUnreadableWithoutBlocking) {
  struct Case {
    const char* name;
    std::function<fs::path(const app::AppPaths&)> file;
    std::function<void(const app::AppPaths&, const fs::path&)> read_and_check;
  };
  const Case cases[] = {
      {"settings.json", [](const app::AppPaths& p) { return p.root / app::kSettingsFileName; },
       [](const app::AppPaths& p, const fs::path&) {
         os::MemoryCredentialStore credentials;
         app::SettingsStore store(p.root, p.workspace, credentials);
         const records::Settings loaded = store.settings_load();
         EXPECT_EQ(loaded.theme, "system");
         EXPECT_EQ(loaded.language, "system");
       }},
      {"ratings.json", [](const app::AppPaths& p) { return p.root / app::kRatingsFileName; },
       [](const app::AppPaths& p, const fs::path&) { EXPECT_EQ(app::ratings_get(p.root), nlohmann::json::object()); }},
      {".credentials.yaml", [](const app::AppPaths& p) { return p.dsh_home / app::kCredentialsFileName; },
       [](const app::AppPaths& p, const fs::path&) { EXPECT_FALSE(app::credentials_yaml_read(p).has_key); }},
      {"settings.yaml", [](const app::AppPaths& p) { return p.dsh_home / launch::kDshSettingsFileName; },
       [](const app::AppPaths& p, const fs::path& file) {
         launch::dsh_settings_yaml_set(p, "dark");
         struct stat st {};
         ASSERT_EQ(::lstat(file.c_str(), &st), 0);
         EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "a file that cannot be read is left alone";
       }},
      {"project titles", [](const app::AppPaths& p) { return p.dsh_home / "storages" / "kavrel-project-titles.json"; },
       [](const app::AppPaths&, const fs::path& file) {
         EXPECT_EQ(agent::rpc::ProjectTitlesFile(file).load(), nlohmann::json::object());
       }},
      {".app-version", [](const app::AppPaths& p) { return p.root / app::kAppVersionFileName; },
       [](const app::AppPaths& p, const fs::path& file) {
         EXPECT_TRUE(app::version_check(p, "9.9.9", {}));
         EXPECT_EQ(read_text(file), "9.9.9");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zelqa::testing::TempDir dir;
    const app::AppPaths paths = app::derive_app_paths(dir / "account");
    app::create_app_folders(paths);
    const fs::path file = c.file(paths);
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_TRUE(returns_without_blocking(file, [&] { c.read_and_check(paths, file); }));
  }
}

// The one reader refuses, without reading, everything that is not a regular
// file: a FIFO, a character device, a folder; a link to a regular file is read.
TEST(ReadWholeFile, RefusesWhatIsNotARegularFile) {
  zelqa::testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  zelqa::testing::write_text(dir / "plain", "text");
  fs::create_symlink(dir / "plain", dir / "link");
  struct Case {
    fs::path path;
    int error;  // 0: read
  };
  const Case cases[] = {
      {dir / "fifo", EINVAL}, {"/dev/null", EINVAL}, {dir / "folder", EISDIR},
      {dir / "missing", ENOENT}, {dir / "plain", 0}, {dir / "link", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::expected<std::string, int> read;
    EXPECT_TRUE(returns_without_blocking(c.path, [&] { read = base::read_whole_file(c.path); }));
    if (c.error == 0) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, "text");
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace zelqa::agent
