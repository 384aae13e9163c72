// Saving an answer image: the strict reading of its data URL, the names the
// save dialog proposes, and the write of the chosen file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "base/base64.h"
#include "knowledge/qa_images.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::knowledge {
namespace {

namespace fs = std::filesystem;
using ::testing::Eq;
using nlohmann::json;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

std::string data_url(std::string_view type, std::string_view bytes) {
  return "data:image/" + std::string(type) + ";base64," + base::base64_encode(bytes);
}

std::future<std::optional<fs::path>> answered(std::optional<fs::path> path) {
  std::promise<std::optional<fs::path>> chosen;
  chosen.set_value(std::move(path));
  return chosen.get_future();
}

// The four types decode to their extension; anything but the exact prefix
// or canonical Base64 is refused with its own text.
TEST(ImageDataUrl, DecodesStrictly) {
  struct Case {
    std::string text;
    std::string extension_or_error;
    bool ok;
  };
  const std::string padded = base::base64_encode("ab");  // "YWI="
  const std::vector<Case> cases = {
      {data_url("png", kPng), "png", true},
      {data_url("gif", "GIF89a"), "gif", true},
      {data_url("jpeg", "\xFF\xD8\xFF"), "jpg", true},
      {data_url("webp", "RIFF"), "webp", true},
      // The bytes are not compared with the type.
      {data_url("png", "not a png"), "png", true},
      {data_url("jpg", "\xFF\xD8\xFF"), "图片格式不支持", false},
      {data_url("svg+xml", "<svg/>"), "图片格式不支持", false},
      {"DATA:image/png;base64," + padded, "图片格式不支持", false},
      {"data:image/png;charset=x;base64," + padded, "图片格式不支持", false},
      {"data:image/png;base64", "图片格式无效", false},
      {"data:image/png;base64,YWI", "图片格式无效", false},
      {"data:image/png;base64,YW I=", "图片格式无效", false},
      {"data:image/png;base64,YWJ=", "图片格式无效", false},
      {"data:image/png;base64,YWI=\n", "图片格式无效", false},
      {"data:image/png;base64,", "图片为空或超过大小限制", false},
      {data_url("png", std::string(kQaImageMaxBytes + 1, 'x')), "图片为空或超过大小限制", false},
      {"data:image/png;base64," + std::string(kImageDataUrlLimit, 'A'), "图片超过大小限制", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto decoded = qa_decode_image_data(c.text);
    if (c.ok) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      EXPECT_EQ(decoded->extension, c.extension_or_error);
      EXPECT_EQ(c.text, data_url(c.extension_or_error == "jpg" ? "jpeg" : c.extension_or_error, decoded->bytes));
    } else {
      EXPECT_THAT(decoded, FailsWith(Eq(c.extension_or_error)));
    }
  }
  // The largest image's data URL stays within the limit and decodes.
  EXPECT_TRUE(qa_decode_image_data(data_url("png", std::string(kQaImageMaxBytes, 'x'))).has_value());
}

// The proposed file name and filter follow `lang`, and the settings'
// language only when `lang` is absent or null; a missing `data` is refused
// before any dialog.
TEST(ImageSaveRequest, NamesFollowTheLanguage) {
  struct Case {
    json body;
    std::string settings;
    std::string name;
    std::string filter;
  };
  const std::string data = data_url("jpeg", "\xFF\xD8\xFF");
  const std::vector<Case> cases = {
      {{{"data", data}, {"lang", "en"}}, "zh", "Literature-image.jpg", "Images"},
      {{{"data", data}, {"lang", "zh"}}, "en", "文献图片.jpg", "图片"},
      {{{"data", data}, {"lang", nullptr}}, "en", "Literature-image.jpg", "Images"},
      {{{"data", data}}, "en", "Literature-image.jpg", "Images"},
      {{{"data", data}}, "zh", "文献图片.jpg", "图片"},
      {{{"data", data}, {"lang", 1}}, "en", "文献图片.jpg", "图片"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump().substr(0, 60) + " " + c.settings);
    const auto request = qa_save_image_request(c.body, c.settings);
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(request->dialog.kind, shell::FileDialogKind::SaveFile);
    EXPECT_EQ(request->dialog.default_name, c.name);
    ASSERT_EQ(request->dialog.filters.size(), 1u);
    EXPECT_EQ(request->dialog.filters[0].name, c.filter);
    EXPECT_EQ(request->dialog.filters[0].extensions, std::vector<std::string>{"jpg"});
  }
  for (const json& body : {json::object(), json{{"data", 5}}, json::array(), json{{"data", "data:image/png"}}}) {
    SCOPED_TRACE(body.dump());
    EXPECT_THAT(qa_save_image_request(body, "en"), FailsWith(Eq("图片格式无效")));
  }
}

// A cancelled or vanished dialog writes nothing; a chosen file is written
// whole, replacing what was there; an unwritable place fails with its text.
TEST(ImageSave, WritesOnlyAChosenFile) {
  zelqa::testing::TempDir temp;
  const fs::path target = temp / "figure.png";
  EXPECT_THAT(qa_save_image(answered(std::nullopt), kPng), HoldsValue(Eq(json{{"saved", false}})));
  std::future<std::optional<fs::path>> abandoned;
  {
    std::promise<std::optional<fs::path>> dialog;
    abandoned = dialog.get_future();
  }
  EXPECT_THAT(qa_save_image(std::move(abandoned), kPng), HoldsValue(Eq(json{{"saved", false}})));
  EXPECT_TRUE(fs::is_empty(temp.path()));

  std::ofstream(target) << "an older and longer content than the image";
  EXPECT_THAT(qa_save_image(answered(target), kPng), HoldsValue(Eq(json{{"saved", true}})));
  std::ifstream in(target, std::ios::binary);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), kPng);

  EXPECT_THAT(qa_save_image(answered(temp / "missing" / "figure.png"), kPng),
              FailsWith(Eq("图片保存失败，请检查保存位置")));
}

}  // namespace
}  // namespace zelqa::knowledge
