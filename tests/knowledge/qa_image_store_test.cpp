// The answer image store: where a session's images live, what a kept file
// must be to be read back, what links and a deletion do to it, and that a
// write never leaves a partial file under an image's name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/sha256.h"
#include "knowledge/qa_image_store.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::knowledge {
namespace {

namespace fs = std::filesystem;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::Succeeds;

constexpr std::string_view kHub = "http://127.0.0.1:8080";
constexpr std::string_view kSession = "0f8e4a8c-6a3b-4c1e-9d2f-1a2b3c4d5e6f";
constexpr std::string_view kKey = "/api/figures/proxy?id=7";

std::string png(std::size_t size = 32) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, 'p');
  return bytes;
}
std::string jpeg(std::size_t size = 32) {
  std::string bytes("\xFF\xD8\xFF", 3);
  bytes.resize(size, 'j');
  return bytes;
}

QaLoginCheck same_login() {
  return [] { return base::ok(); };
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ImageStoreTest : public ::testing::Test {
 protected:
  fs::path home() const { return temp_ / "home"; }
  void SetUp() override { fs::create_directories(home()); }

  fs::path store() {
    auto folder = qa_image_store(home(), kHub, kSession, true);
    EXPECT_THAT(folder, Succeeds());
    return folder && *folder ? **folder : fs::path();
  }
  base::Result<void> write(std::string_view key, const QaImage& image) {
    return qa_write_image_file(qa_image_store(home(), kHub, kSession, true), key, image, same_login());
  }

  zelqa::testing::TempDir temp_;
};

// Every text form of one UUID names the same session; other texts are refused.
TEST(ImageSessionId, AcceptsTheFourFormsOnly) {
  const std::string canonical(kSession);
  for (const std::string& form : {canonical, std::string("0F8E4A8C-6A3B-4C1E-9D2F-1A2B3C4D5E6F"),
                                 "{" + canonical + "}", "urn:uuid:" + canonical,
                                 std::string("0f8e4a8c6a3b4c1e9d2f1a2b3c4d5e6f")}) {
    SCOPED_TRACE(form);
    EXPECT_THAT(qa_store_session_id(form), HoldsValue(Eq(canonical)));
  }
  for (const std::string& bad : {std::string(), canonical + " ", "../" + canonical, canonical.substr(1),
                                std::string("0f8e4a8c-6a3b-4c1e-9d2f-1a2b3c4d5e6g")}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(qa_store_session_id(bad), FailsWith(Eq("会话标识无效")));
  }
}

// The type must match the first bytes, and the size must be 1 to 12 MiB.
TEST(ImageCheck, TypeMustMatchTheSignature) {
  struct Case {
    std::string bytes;
    std::string mime;
    std::string error;  // "" passes
  };
  std::string webp = "RIFF1234WEBPdata";
  const std::vector<Case> cases = {
      {png(), "image/png", ""},
      {jpeg(), "image/jpeg", ""},
      {"GIF87a....", "image/gif", ""},
      {"GIF89a....", "image/gif", ""},
      {webp, "image/webp", ""},
      {"GIF88a....", "image/gif", "返回内容不是支持的图片"},
      {"RIFF1234WEBX", "image/webp", "返回内容不是支持的图片"},
      {"RIFF1234WEB", "image/webp", "返回内容不是支持的图片"},
      {jpeg(), "image/png", "返回内容不是支持的图片"},
      {png(), "IMAGE/PNG", "返回内容不是支持的图片"},
      {"<svg/>", "image/svg+xml", "返回内容不是支持的图片"},
      {"", "image/png", "图片为空或超过大小限制"},
      {png(kQaImageMaxBytes), "image/png", ""},
      {png(kQaImageMaxBytes + 1), "image/png", "图片为空或超过大小限制"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime + " " + std::to_string(c.bytes.size()));
    if (c.error.empty()) {
      EXPECT_THAT(qa_check_image_bytes(c.bytes, c.mime), Succeeds());
    } else {
      EXPECT_THAT(qa_check_image_bytes(c.bytes, c.mime), FailsWith(Eq(c.error)));
    }
  }
}

// Looking for a session that never kept an image finds no store and makes
// no folder; one hub address with and without its "/" is one store, another
// port is another.
TEST_F(ImageStoreTest, LookingCreatesNothingAndHubsDoNotMix) {
  EXPECT_THAT(qa_image_store(home(), kHub, kSession, false), HoldsValue(Eq(std::nullopt)));
  EXPECT_FALSE(fs::exists(home() / "knowledge-images"));

  const fs::path folder = store();
  EXPECT_EQ(folder, home() / "knowledge-images" / base::sha256_hex(kHub) / std::string(kSession));
  EXPECT_THAT(qa_image_store(home(), std::string(kHub) + "/", "{" + std::string(kSession) + "}", false),
              HoldsValue(Eq(std::optional<fs::path>(folder))));
  EXPECT_THAT(qa_image_store(home(), "http://127.0.0.1:8081", kSession, false), HoldsValue(Eq(std::nullopt)));
  EXPECT_THAT(qa_image_store(home(), kHub, "not-a-session", true), FailsWith(Eq("会话标识无效")));
  EXPECT_THAT(qa_image_store(home(), "ftp://127.0.0.1", kSession, true), FailsWith(Not(HasSubstr("IMAGE_"))));
  EXPECT_THAT(qa_image_store("relative/home", kHub, kSession, true), FailsWith(Eq(std::string(kImageStorageText))));
}

// A written image reads back; a second write of the key replaces it and
// leaves one file; the largest image fits.
TEST_F(ImageStoreTest, WritesReplaceAndReadBack) {
  const QaImage first{png(), "image/png"};
  const QaImage second{jpeg(), "image/jpeg"};
  ASSERT_THAT(write(kKey, first), Succeeds());
  ASSERT_THAT(write(kKey, second), Succeeds());
  const fs::path folder = store();
  EXPECT_EQ(qa_read_kept_image(folder, kKey), std::optional<QaImage>(second));
  EXPECT_THAT(names_in(folder), ::testing::ElementsAre(base::sha256_hex(kKey) + ".image"));
  EXPECT_EQ(qa_read_kept_image(folder, "/api/figures/proxy?id=8"), std::nullopt);

  const QaImage largest{png(kQaImageMaxBytes), "image/png"};
  ASSERT_THAT(write("big", largest), Succeeds());
  EXPECT_EQ(qa_read_kept_image(folder, "big"), std::optional<QaImage>(largest));
}

// A kept file that is damaged in any way reads as not kept.
TEST_F(ImageStoreTest, DamagedFilesReadAsNotKept) {
  const std::string body = png();
  const std::string head = std::string(kQaImageVersionLine) + "image/png " + base::sha256_hex(body) + "\n";
  std::string last_byte_changed = head + body;
  last_byte_changed.back() = 'q';
  const std::string jpeg_body = jpeg();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"last byte changed", last_byte_changed},
      {"png over jpeg bytes",
       std::string(kQaImageVersionLine) + "image/png " + base::sha256_hex(jpeg_body) + "\n" + jpeg_body},
      {"other version", "Zelqa-QA-image-v2\n" + head.substr(kQaImageVersionLine.size()) + body},
      {"no header end", std::string(kQaImageVersionLine) + "image/png " + base::sha256_hex(body)},
      {"no space", std::string(kQaImageVersionLine) + "image/png\n" + body},
      {"upper-case digest", std::string(kQaImageVersionLine) + "image/png " + [&] {
         std::string digest = base::sha256_hex(body);
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return digest;
       }() + "\n" + body},
      {"empty body", std::string(kQaImageVersionLine) + "image/png " + base::sha256_hex("") + "\n"},
      {"version line only", std::string(kQaImageVersionLine)},
      {"too long", [] {
         const std::string big = png(kQaImageMaxBytes + 200);
         return std::string(kQaImageVersionLine) + "image/png " + base::sha256_hex(big) + "\n" + big;
       }()},
  };
  const fs::path folder = store();
  write_text(qa_image_file_path(folder, "sound"), head + body);
  ASSERT_NE(qa_read_kept_image(folder, "sound"), std::nullopt);
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    write_text(qa_image_file_path(folder, name), content);
    EXPECT_EQ(qa_read_kept_image(folder, name), std::nullopt);
  }
}

// A link as the account home, above it, as a store level or as the image
// file refuses the store: writes fail with IMAGE_STORAGE, reads find nothing.
TEST_F(ImageStoreTest, LinksOnTheWayAreRefused) {
  const fs::path elsewhere = temp_ / "elsewhere";
  fs::create_directories(elsewhere);

  fs::create_directory_symlink(home(), temp_ / "home-link");
  EXPECT_THAT(qa_image_store(temp_ / "home-link", kHub, kSession, true), FailsWith(Eq(std::string(kImageStorageText))));
  fs::create_directory_symlink(temp_.path(), temp_ / "above-link");
  EXPECT_THAT(qa_image_store(temp_ / "above-link" / "home", kHub, kSession, true),
              FailsWith(Eq(std::string(kImageStorageText))));

  fs::create_directory_symlink(elsewhere, home() / "knowledge-images");
  EXPECT_THAT(write(kKey, {png(), "image/png"}), FailsWith(Eq(std::string(kImageStorageText))));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(home() / "knowledge-images");

  const fs::path folder = store();
  ASSERT_THAT(write(kKey, {png(), "image/png"}), Succeeds());
  fs::rename(qa_image_file_path(folder, kKey), elsewhere / "image");
  fs::create_symlink(elsewhere / "image", qa_image_file_path(folder, kKey));
  EXPECT_EQ(qa_read_kept_image(folder, kKey), std::nullopt);
  EXPECT_THAT(write(kKey, {png(), "image/png"}), FailsWith(Eq(std::string(kImageStorageText))));
}

// A sign-in that changed while the file was written keeps the old image and
// leaves no temporary file.
TEST_F(ImageStoreTest, ALoginChangeKeepsTheOldImage) {
  const QaImage old{png(), "image/png"};
  ASSERT_THAT(write(kKey, old), Succeeds());
  const auto changed = [] { return base::Result<void>(base::fail("UNAUTHORIZED: 登录已变化，请重新登录")); };
  EXPECT_THAT(qa_write_image_file(qa_image_store(home(), kHub, kSession, true), kKey, {jpeg(), "image/jpeg"}, changed),
              FailsWith(Eq("UNAUTHORIZED: 登录已变化，请重新登录")));
  const fs::path folder = store();
  EXPECT_EQ(qa_read_kept_image(folder, kKey), std::optional<QaImage>(old));
  EXPECT_THAT(names_in(folder), ::testing::ElementsAre(base::sha256_hex(kKey) + ".image"));
}

// A deletion removes the images and left-over temporary files, keeps every
// other entry and the marker, and refuses every later write.
TEST_F(ImageStoreTest, DeletionRemovesImagesAndRefusesLaterWrites) {
  ASSERT_THAT(write(kKey, {png(), "image/png"}), Succeeds());
  const fs::path folder = store();
  const std::string upper_image = std::string(64, 'A') + ".image";
  const std::string temporary = "0f8e4a8c-6a3b-4c1e-9d2f-1a2b3c4d5e6f.tmp";
  const std::vector<std::string> kept = {"abc.image", std::string(63, 'a') + ".image", "x.tmp",
                                         "notes.txt", std::string(64, 'g') + ".image"};
  for (const std::string& name : kept) write_text(folder / name, "x");
  write_text(folder / upper_image, "x");
  write_text(folder / temporary, "x");
  fs::create_directory(folder / (std::string(64, 'b') + ".image"));

  ASSERT_THAT(qa_mark_session_deleted(home(), kHub, kSession), Succeeds());
  std::vector<std::string> expected = kept;
  expected.push_back("deleted");
  expected.push_back(std::string(64, 'b') + ".image");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder), expected);
  EXPECT_THAT(qa_session_deleted_check(folder), FailsWith(Eq(std::string(kImageSessionDeletedText))));
  EXPECT_THAT(write(kKey, {png(), "image/png"}), FailsWith(Eq(std::string(kImageSessionDeletedText))));
  // Marking again is no error.
  EXPECT_THAT(qa_mark_session_deleted(home(), kHub, kSession), Succeeds());
}

// A session deleted before it kept any image is marked all the same.
TEST_F(ImageStoreTest, DeletionOfASessionWithoutImages) {
  ASSERT_THAT(qa_mark_session_deleted(home(), kHub, "{" + std::string(kSession) + "}"), Succeeds());
  EXPECT_THAT(write(kKey, {png(), "image/png"}), FailsWith(Eq(std::string(kImageSessionDeletedText))));
}

}  // namespace
}  // namespace zelqa::knowledge
