#include "app/file_probes.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

using zelqa::testing::read_text;

namespace fs = std::filesystem;
using testing::TempDir;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// The first candidate that exists wins, in the order given; links count by
// what they point to.
TEST(FileProbes, FirstExistingPath) {
  TempDir dir;
  touch(dir / "b.txt");
  fs::create_directory(dir / "c");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(first_existing_path(dir.path(), {"a.txt", "dangling", "c", "b.txt"}), dir / "c");
  EXPECT_EQ(first_existing_path(dir.path(), {"a.txt", "b.txt"}), dir / "b.txt");
  EXPECT_EQ(first_existing_path(dir.path(), {"a.txt", "dangling"}), std::nullopt);
  EXPECT_EQ(first_existing_path(dir.path(), {}), std::nullopt);
}

// Only "venv-" folders holding a Python count; a bare "venv" or a venv
// without its Python is passed over.
TEST(FileProbes, FindVenvPython) {
  TempDir dir;
  EXPECT_EQ(find_venv_python(dir / "missing"), std::nullopt);
  fs::create_directories(dir / "venv-empty" / "bin");
  touch(dir / "venv" / "bin" / "python");
  touch(dir / "my-venv-1" / "bin" / "python");
  EXPECT_EQ(find_venv_python(dir.path()), std::nullopt);
  touch(dir / "venv-3.12" / "bin" / "python");
  EXPECT_EQ(find_venv_python(dir.path()), dir / "venv-3.12" / "bin" / "python");
}

// The entry reports whether the pack's folder exists, with keys in record
// order and the size written as the float it is.
TEST(FileProbes, RefdataEntryStatus) {
  TempDir dir;
  RefdataPackInfo pack{"hg38", "人类参考基因组", "GRCh38 primary assembly", "基因组", 0.1f, "hg38.fa.gz"};
  const auto missing = refdata_entry_status(dir.path(), pack);
  EXPECT_EQ(missing.dump(), R"({"id":"hg38","name":"人类参考基因组","desc":"GRCh38 primary assembly","group":"基因组",)"
                            R"("sizeMb":0.1,"installed":false,"path":")" +
                                (dir / "hg38.fa.gz").string() + R"("})");
  touch(dir / "hg38.fa.gz");
  pack.size_mb = 3100.5f;
  const auto present = refdata_entry_status(dir.path(), pack);
  EXPECT_EQ(present["installed"], true);
  EXPECT_EQ(present["sizeMb"].dump(), "3100.5");
}

// The raster row is exactly 22 bytes appended after what the file holds; a
// file that cannot be opened passes the system's error on.
TEST(FileProbes, ExportRasterOption) {
  TempDir dir;
  const fs::path options = dir / "options.tsv";
  std::ofstream(options) << "\"width\"\t\"7\"\n";
  ASSERT_THAT(export_raster_option(options), testing::Succeeds());
  EXPECT_EQ(read_text(options), "\"width\"\t\"7\"\n\"exportRaster\"\t\"TRUE\"\n");
  EXPECT_EQ(std::string("\"exportRaster\"\t\"TRUE\"\n").size(), 22u);
  EXPECT_THAT(export_raster_option(dir / "no" / "such" / "options.tsv"),
              testing::FailsWith(::testing::HasSubstr("(os error 2)")));
}

}  // namespace
}  // namespace zelqa::app
