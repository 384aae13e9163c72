/*
 * Tests that turn a picture in a project folder into a base64 data: URL, from the extension lookup
 * up to the command that chooses the folder. The fixture builds a fresh folder tree on disk for
 * each test, with one file outside the project as the target for escapes. Accepted pictures are
 * decoded again and compared with the bytes on disk, while refusals are matched by their error
 * text. The extension table stands apart and needs no files.
 */
#include "app/workspace_image.h"

#include <fstream>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

namespace fs = std::filesystem;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelqa::testing::FailsWith;

class WorkspaceImage : public ::testing::Test {
 protected:
  WorkspaceImage() {
    fs::create_directories(folder());
    put(folder() / "figure.PNG", png_bytes_);
    put(folder() / "plots" / "a.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    put(folder() / "photo.jpeg", "\xff\xd8\xff\xe0 jpeg");
    put(folder() / "plot.gif", "GIF89a");
    put(folder() / "noext", "x");
    put(folder() / ".png", "x");
    // These two files straddle the limit: exactly kLargestImageBytes is still read, one byte more
    // is refused.
    put(folder() / "max.png", std::string(kLargestImageBytes, 'p'));
    put(folder() / "over.png", std::string(kLargestImageBytes + 1, 'p'));
    // Sits beside the project folder and really exists, so refusing "../secret.png" shows a bounds
    // check and not merely a missing file.
    put(dir_ / "secret.png", "outside");
    // Both links lie inside the folder, and only their targets differ: this one leads out and is
    // refused, the next leads to figure.PNG and is read.
    fs::create_symlink(dir_ / "secret.png", folder() / "escape.png");
    fs::create_symlink(folder() / "figure.PNG", folder() / "inner-link.png");
    // A directory with an image extension passes the type check, so the failure has to come from
    // reading it.
    fs::create_directories(folder() / "folder.png");
  }
  static void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before a test reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  fs::path folder() const { return dir_ / "project"; }

  testing::TempDir dir_;
  // The explicit length 16 keeps the three NUL bytes; built from the literal alone, the string
  // would end after the 8-byte signature.
  const std::string png_bytes_ = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
};

// Pictures inside the folder come back as data: URLs of their exact bytes, by relative or absolute path.
TEST_F(WorkspaceImage, ReadsPicturesInside) {
  struct Row {
    std::string rel;
    const char* prefix;
  };
  const Row rows[] = {
      {"figure.PNG", "data:image/png;base64,"},
      {"plots/a.svg", "data:image/svg+xml;base64,"},
      {"photo.jpeg", "data:image/jpeg;base64,"},
      {"./plots/../figure.PNG", "data:image/png;base64,"},
      {(folder() / "figure.PNG").string(), "data:image/png;base64,"},
      {"inner-link.png", "data:image/png;base64,"},
      {"max.png", "data:image/png;base64,"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rel);
    auto url = workspace_image_data_url(folder(), row.rel);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    ASSERT_THAT(*url, StartsWith(row.prefix));
    // Cutting off exactly the expected prefix leaves only the base64 text, so the comparison below
    // covers the whole payload.
    const auto bytes = base::base64_decode(std::string_view(*url).substr(std::string_view(row.prefix).size()));
    ASSERT_TRUE(bytes.has_value());
    std::ifstream in(folder() / row.rel, std::ios::binary);
    if (fs::path(row.rel).is_absolute()) in = std::ifstream(row.rel, std::ios::binary);
    EXPECT_EQ(*bytes, std::string(std::istreambuf_iterator<char>(in), {}));
  }
}

// Refusals: escapes by "..", absolute paths and links; size over the limit; unknown types; system errors.
TEST_F(WorkspaceImage, RefusalTable) {
  // Nobody ever writes to this pipe, so a plain blocking open for reading would hang the test
  // instead of giving the expected error.
  ASSERT_EQ(::mkfifo((folder() / "pipe.png").c_str(), 0600), 0);
  struct Row {
    std::string rel;
    std::string error_part;
    // True compares the whole message; false looks only for the error number, since the system's
    // wording surrounds it.
    bool exact;
  };
  const Row rows[] = {
      {"../secret.png", "路径越界", true},
      {(dir_ / "secret.png").string(), "路径越界", true},
      {"escape.png", "路径越界", true},
      {"over.png", "图片太大", true},
      {"plot.gif", "不支持的图片类型", true},
      {"noext", "不支持的图片类型", true},
      {".png", "不支持的图片类型", true},
      {"missing.png", "(os error 2)", false},
      {"folder.png", "(os error 21)", false},
      {"pipe.png", "(os error 22)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rel);
    auto url = workspace_image_data_url(folder(), row.rel);
    if (row.exact) {
      EXPECT_THAT(url, FailsWith(Eq(row.error_part)));
    } else {
      EXPECT_THAT(url, FailsWith(HasSubstr(row.error_part)));
    }
  }
}

// The command picks its folder like the listing does: absent or blank `path` means the workspace folder.
TEST_F(WorkspaceImage, CommandFolderChoice) {
  const std::string workspace = folder().string();
  auto from_workspace = read_workspace_image("figure.PNG", std::nullopt, workspace);
  ASSERT_TRUE(from_workspace.has_value()) << from_workspace.error().message;
  EXPECT_THAT(from_workspace->get<std::string>(), StartsWith("data:image/png;base64,"));
  EXPECT_TRUE(read_workspace_image("figure.PNG", "  ", workspace).has_value());
  // "a.svg" exists only under plots, so success proves that the given folder replaces the
  // workspace as the base.
  EXPECT_TRUE(read_workspace_image("a.svg", (folder() / "plots").string(), workspace).has_value());
  EXPECT_THAT(read_workspace_image("figure.PNG", "project", workspace),
              FailsWith(Eq("请选择完整的本机文件或文件夹路径")));
  EXPECT_THAT(read_workspace_image("figure.PNG", (dir_ / "gone").string(), workspace),
              FailsWith(Eq("所选路径不存在或无法访问")));
  // The folder given narrows what may be read: the picture above it is out of bounds.
  EXPECT_THAT(read_workspace_image("../figure.PNG", (folder() / "plots").string(), workspace),
              FailsWith(Eq("路径越界")));
}

// Image types by extension in any letter case; a leading dot alone is no extension.
TEST(ImageMimeType, Table) {
  struct Row {
    const char* name;
    std::optional<std::string_view> mime;
  };
  // "a.tar.png" shows that the last extension decides.
  const Row rows[] = {
      {"a.png", "image/png"},       {"a.PNG", "image/png"},         {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},     {"a.svg", "image/svg+xml"},     {"a.tar.png", "image/png"},
      {"a.gif", std::nullopt},      {"a.pdf", std::nullopt},        {"png", std::nullopt},
      {".png", std::nullopt},       {"a.", std::nullopt},           {"a.pn\xff", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(image_mime_type(row.name), row.mime);
  }
}

}  // namespace
}  // namespace zelqa::app
