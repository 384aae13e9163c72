// The archive program ships byte for byte as it is kept in the source tree
// (its behaviour is tested by tests/remote/archive, which runs that file),
// and a durable start writes it into the run's folder as it ships.
#include "remote/execution/execution_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "remote/execution/execution_request.h"
#include "testing/files.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::execution {
namespace {

TEST(ExecutionArchive, ShipsTheSourceTextWhole) {
  const std::string source =
      testing::read_text(testing::source_path("src/remote/server/scripts/execution_archive.py"));
  ASSERT_FALSE(source.empty());
  // Compared whole, reported briefly: the text is long.
  const std::string_view shipped = execution_archive_program();
  EXPECT_EQ(shipped.size(), source.size());
  EXPECT_TRUE(shipped == source) << "the shipped text differs from the source file";
}

// The start carries the program as the shell's quoted text (it holds quotes,
// backslashes and dollars): the run's folder has it byte for byte. The start
// runs for real in a HOME of its own, and its run's collection is let end
// before that goes.
TEST(ExecutionArchive, StartWritesTheProgramByteForByte) {
  const testing::TempDir home;
  const std::string scope(64, 'a');
  const std::filesystem::path request = home / "request.sh";
  testing::write_text(request, execution_request_text(scope, "bytes", "start", "true"));
  const testing::ProcessRun run = testing::run_process({"/bin/bash", request.string()},
                                                       {.env = {{"HOME", home.path().string()}}});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const std::filesystem::path folder = home / ".zelqa/ssh-executions" / scope / "bytes";
  const std::string written = testing::read_text(folder / kExecutionArchiveName);
  EXPECT_EQ(written.size(), execution_archive_program().size());
  EXPECT_TRUE(written == execution_archive_program())
      << "the written program differs from the shipped one";
  EXPECT_TRUE(testing::eventually([&] {
    const auto manifest = nlohmann::json::parse(
        testing::read_text(folder / "_zelqa_archive/manifest.json"), nullptr, false);
    return manifest.is_object() && manifest.value("archiveState", "") != "recording" &&
           manifest.value("archiveState", "") != "collecting";
  })) << testing::read_text(folder / "archive.log");
}

}  // namespace
}  // namespace zelqa::remote::execution
