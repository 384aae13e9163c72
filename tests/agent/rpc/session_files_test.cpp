#include "agent/rpc/session_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace zelqa::agent::rpc {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "{}\n";
}

// One call removes the conversation's folder and ".jsonl" file from every
// project folder of the store, and nothing of other conversations.
TEST(SessionFiles, RemovesConversationFromEveryProject) {
  TempDir dir;
  const fs::path sessions = dir / "sessions";
  for (const char* project : {"proj-a", "proj-b"}) {
    touch(sessions / project / "session-1" / "turns" / "0001.json");
    touch(sessions / project / "session-1.jsonl");
    touch(sessions / project / "session-2.jsonl");
  }
  touch(sessions / "stray-file");
  EXPECT_EQ(clear_session_files(sessions, "session-1"), 4u);
  for (const char* project : {"proj-a", "proj-b"}) {
    EXPECT_FALSE(fs::exists(sessions / project / "session-1"));
    EXPECT_FALSE(fs::exists(sessions / project / "session-1.jsonl"));
    EXPECT_TRUE(fs::exists(sessions / project / "session-2.jsonl"));
  }
  EXPECT_EQ(clear_session_files(sessions, "session-1"), 0u);
}

// A missing store removes nothing.
TEST(SessionFiles, MissingStoreGivesZero) {
  TempDir dir;
  EXPECT_EQ(clear_session_files(dir / "sessions", "session-1"), 0u);
}

// A link named like the conversation is removed, never what it points to.
TEST(SessionFiles, RemovesLinksNotTheirTargets) {
  TempDir dir;
  const fs::path sessions = dir / "sessions";
  touch(dir / "outside" / "keep.txt");
  fs::create_directories(sessions / "proj");
  fs::create_directory_symlink(dir / "outside", sessions / "proj" / "session-9");
  EXPECT_EQ(clear_session_files(sessions, "session-9"), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(sessions / "proj" / "session-9")));
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep.txt"));
}

}  // namespace
}  // namespace zelqa::agent::rpc
