#include "figures/figure_pdf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::Eq;
using ::testing::HasSubstr;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::write_text;

constexpr std::string_view kUserId = "0d6f6c5e-6a51-4f0e-9d53-2a7c8f0f4a11";
constexpr std::string_view kOtherUserId = "9b3c1d2e-1f4a-4b5c-8d6e-7f8091a2b3c4";
constexpr std::string_view kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>)";

SignedInUser signed_in_as(std::string_view id) {
  return [id = std::string(id)]() -> base::Result<records::User> {
    records::User user;
    user.id = id;
    return user;
  };
}

class ChatImportTest : public ::testing::Test {
 protected:
  base::Result<json> import(const fs::path& path,
                            const SignedInUser& user = signed_in_as(kUserId)) {
    return figure_chat_import(json{{"path", path.string()}}, kUserId, user);
  }

  zelqa::testing::TempDir dir_;
};

// Raster files come back whole as a data URL with the media type of their
// extension in any letter case; their name is the file's last component.
TEST_F(ChatImportTest, RasterFilesBecomeDataUrls) {
  const std::string bytes("\x89PNG\r\n\x1a\n\0\x01\x02\xff", 12);
  struct Case {
    const char* file;
    const char* media_type;
  };
  for (const Case& c : std::vector<Case>{{"chart.PNG", "image/png"},
                                         {"photo.jpg", "image/jpeg"},
                                         {"photo.JPEG", "image/jpeg"},
                                         {"cells.webp", "image/webp"},
                                         {"两个.点.png", "image/png"}}) {
    SCOPED_TRACE(c.file);
    write_text(dir_ / c.file, bytes);
    EXPECT_THAT(import(dir_ / c.file),
                HoldsValue(Eq(json{{"dataUrl", std::string("data:") + c.media_type + ";base64," +
                                                   base::base64_encode(bytes)},
                                   {"name", c.file}})));
  }
}

// Only SVG, PNG, JPEG and WebP files are taken, whatever their content.
TEST_F(ChatImportTest, OtherExtensionsAreRefused) {
  for (const char* file :
       {"anim.gif", "figure.pdf", "noextension", "svg", "figure.svg.bak", ".png"}) {
    SCOPED_TRACE(file);
    write_text(dir_ / file, kSvg);
    EXPECT_THAT(import(dir_ / file), FailsWith(Eq("请选择 SVG、PNG、JPG 或 WebP 图片")));
  }
}

// An SVG file passes the import check: its SVG 1.1 document type goes, and a
// file with scripting or a bad encoding is refused with the check's text.
TEST_F(ChatImportTest, SvgFilesAreCheckedAsImports) {
  write_text(dir_ / "plain.svg", kSvg);
  EXPECT_THAT(import(dir_ / "plain.svg"),
              HoldsValue(Eq(json{{"name", "plain.svg"}, {"svg", kSvg}})));

  write_text(dir_ / "doctype.SVG",
             "<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN' "
             "'http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd'>" +
                 std::string(kSvg));
  const auto prepared = import(dir_ / "doctype.SVG");
  ASSERT_THAT(prepared, HoldsValue(::testing::_));
  EXPECT_THAT((*prepared)["svg"].get<std::string>(), Not(HasSubstr("DOCTYPE")));
  EXPECT_THAT((*prepared)["svg"].get<std::string>(), HasSubstr("<svg"));

  struct Case {
    const char* file;
    std::string content;
    const char* error;
  };
  for (
      const Case& c : std::vector<Case>{
          {"script.svg",
           R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)",
           "Executable SVG content is not supported"},
          {"remote.svg",
           R"(<svg xmlns="http://www.w3.org/2000/svg"><image href="https://example.org/a.png"/></svg>)",
           "External SVG resources are not supported; embed images first"},
          {"latin1.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>caf\xe9</text></svg>",
           "SVG 文件编码无效"},
          {"entity.svg",
           "<!DOCTYPE svg [<!ENTITY x \"y\">]><svg xmlns=\"http://www.w3.org/2000/svg\"/>",
           "SVG 包含不支持的声明或外部实体"},
      }) {
    SCOPED_TRACE(c.file);
    write_text(dir_ / c.file, c.content);
    EXPECT_THAT(import(dir_ / c.file), FailsWith(Eq(c.error)));
  }
}

// A file of exactly 50,000,000 bytes is read; one byte more is refused.
TEST_F(ChatImportTest, FilesAboveFiftyMillionBytesAreRefused) {
  std::string svg(kSvg);
  svg.resize(kMaxChatImportBytes, ' ');
  write_text(dir_ / "big.svg", svg);
  const auto read = import(dir_ / "big.svg");
  ASSERT_THAT(read, HoldsValue(::testing::_));
  EXPECT_EQ((*read)["svg"].get<std::string>().size(), kMaxChatImportBytes);

  svg.push_back(' ');
  write_text(dir_ / "bigger.svg", svg);
  EXPECT_THAT(import(dir_ / "bigger.svg"), FailsWith(Eq("单个文件不能超过 50 MB")));
  write_text(dir_ / "bigger.png", svg);
  EXPECT_THAT(import(dir_ / "bigger.png"), FailsWith(Eq("单个文件不能超过 50 MB")));
}

// The path is read as a body text of at most 8,192 bytes and must name an
// existing file by its absolute path; folders and pipes are not read (a pipe
// would hold the action for good).
TEST_F(ChatImportTest, PathsThatNameNoReadableFileAreRefused) {
  EXPECT_THAT(figure_chat_import(json::object(), kUserId, signed_in_as(kUserId)),
              FailsWith(Eq("绘图内容无效")));
  EXPECT_THAT(figure_chat_import(json{{"path", 5}}, kUserId, signed_in_as(kUserId)),
              FailsWith(Eq("绘图内容无效")));
  EXPECT_THAT(figure_chat_import(json{{"path", "/" + std::string(8192, 'a')}}, kUserId,
                                 signed_in_as(kUserId)),
              FailsWith(Eq("绘图内容过大")));
  EXPECT_THAT(import("figure.svg"), FailsWith(Eq("请选择完整的本机文件或文件夹路径")));
  EXPECT_THAT(import(dir_ / "missing.svg"), FailsWith(Eq("所选路径不存在或无法访问")));

  fs::create_directory(dir_ / "folder.svg");
  EXPECT_THAT(import(dir_ / "folder.svg"), FailsWith(Eq("无法读取绘图文件")));
  ASSERT_EQ(::mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  EXPECT_THAT(import(dir_ / "pipe.png"), FailsWith(Eq("无法读取绘图文件")));
}

// The account is checked after the read: another signed-in user gets nothing
// of the file, and the check's own failure passes through.
TEST_F(ChatImportTest, AnotherSignedInUserGetsNothing) {
  write_text(dir_ / "a.png", "png");
  EXPECT_THAT(import(dir_ / "a.png", signed_in_as(kOtherUserId)),
              FailsWith(Eq("UNAUTHORIZED: 登录账号已变化")));
  const SignedInUser expired = []() -> base::Result<records::User> {
    return base::fail("UNAUTHORIZED: 登录已过期");
  };
  EXPECT_THAT(import(dir_ / "a.png", expired), FailsWith(Eq("UNAUTHORIZED: 登录已过期")));
}

// Each user has a state folder of their own in the account folder, named by
// 64 lower-case hexadecimal digits, the same every time.
TEST(PdfStateFolder, OneFolderPerUser) {
  const auto paths = app::derive_app_paths("/home/u/accounts/profiles/p1");
  const auto folder = pdf_state_folder(paths, kUserId);
  EXPECT_EQ(folder.parent_path(), paths.root / "figure-import");
  EXPECT_THAT(folder.filename().string(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(folder, pdf_state_folder(paths, std::string(kUserId)));
  EXPECT_NE(folder, pdf_state_folder(paths, kOtherUserId));
}

// The four figure actions map to the helper's four actions; no other does.
TEST(PdfHelperActions, FigureActionsMapToHelperActions) {
  EXPECT_EQ(pdf_helper_action_for("figure_fonts"), PdfHelperAction::fonts);
  EXPECT_EQ(pdf_helper_action_for("figure_pdf_prepare"), PdfHelperAction::prepare);
  EXPECT_EQ(pdf_helper_action_for("figure_pdf_inspect"), PdfHelperAction::inspect);
  EXPECT_EQ(pdf_helper_action_for("figure_pdf_import"), PdfHelperAction::import);
  EXPECT_EQ(pdf_helper_action_for("figure_chat_import"), std::nullopt);
  EXPECT_EQ(pdf_helper_action_name(PdfHelperAction::prepare), "prepare");
}

}  // namespace
}  // namespace zelqa::figures
