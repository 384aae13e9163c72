// The statistics render through the real Rscript of the built stat-r folder:
// a plot comes back as preview, PDF and SVG with its row counts, notes,
// versions and report; the export has the chosen resolution; R's failures
// reach the user as their messages; nothing is left in the temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/base64.h"
#include "figures/stat_render.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelqa::testing::FailsWith;
using zelqa::testing::Succeeds;
using Json = nlohmann::json;

fs::path stat_r_dir() { return fs::path(zelqa::testing::runtime_dir()) / "stat-r"; }

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Width and height from a PNG's header chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  auto read = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value << 8 | static_cast<unsigned char>(png.at(at + i));
    return value;
  };
  return {read(16), read(20)};
}

Json box_request() {
  // Five rows, one of them without a value: four plotted, one omitted.
  return Json::parse(R"({"kind": "box", "format": "csv", "lang": "en",
      "data": "group,value\nctrl,1.5\nctrl,2.5\ntreated,3\ntreated,\ntreated,4.25\n", "x": 1, "y": 2,
      "options": {"title": "Yield \"per\" plot", "palette": "nature", "fontSize": 11, "width": 4,
                  "height": 3, "points": true, "pointSize": 1.8, "dpi": 144, "theme": "classic"}})");
}

// A box plot drawn by R answers with its three figures, the rows it plotted
// and omitted, the versions and the report; the work folder is gone.
TEST(StatRenderWithR, DrawsABoxPlot) {
  zelqa::testing::TempDir temp;
  auto reply = stat_render(box_request(), stat_r_dir(), false, {.temp_root = temp.path()});
  ASSERT_THAT(reply, Succeeds());
  EXPECT_TRUE(fs::is_empty(temp.path()));

  auto png = base::base64_decode((*reply)["png"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_THAT(*png, StartsWith(kPngSignature));
  EXPECT_EQ(png_size(*png), std::make_pair(4u * 144, 3u * 144))
      << "the preview is drawn at 144 dpi";
  auto pdf = base::base64_decode((*reply)["pdf"].get<std::string>());
  ASSERT_TRUE(pdf);
  EXPECT_THAT(*pdf, StartsWith("%PDF-"));
  EXPECT_THAT((*reply)["svg"].get<std::string>(), HasSubstr("<svg"));
  EXPECT_EQ((*reply)["used"], 4);
  EXPECT_EQ((*reply)["skipped"], 1);
  EXPECT_TRUE((*reply)["warnings"].is_array());
  const std::string engine = (*reply)["engine"];
  EXPECT_THAT(engine, StartsWith("R 4."));
  EXPECT_THAT(engine, HasSubstr("\nggplot2 3."));
  const std::string report = (*reply)["report"];
  EXPECT_THAT(report, StartsWith("# Zelqa figure report\n"));
  EXPECT_THAT(report, HasSubstr("Chart: box"));
  EXPECT_THAT(report, HasSubstr("Plotted rows: 4"));
  EXPECT_THAT(report, HasSubstr("Omitted rows: 1"));
}

// The raster export is one PNG at the chosen resolution.
TEST(StatRenderWithR, ExportsThePngAtTheChosenDpi) {
  zelqa::testing::TempDir temp;
  Json request = box_request();
  request["options"]["dpi"] = 300;
  request["options"]["width"] = 3;
  request["options"]["height"] = 2;
  auto reply = stat_render(request, stat_r_dir(), true, {.temp_root = temp.path()});
  ASSERT_THAT(reply, Succeeds());
  ASSERT_EQ(reply->size(), 1u);
  auto png = base::base64_decode((*reply)["png"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_THAT(*png, StartsWith(kPngSignature));
  EXPECT_EQ(png_size(*png), std::make_pair(900u, 600u));
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// The codes R stops with reach the user as their messages.
TEST(StatRenderWithR, MapsRsErrorCodesToTheirMessages) {
  struct Case {
    const char* name;
    Json changes;
    std::string message;
  };
  const Case cases[] = {
      {"text in a numeric column",
       {{"data", "group,value\nctrl,1\nctrl,abc\n"}},
       "数值列含有非数值，请检查列选择或数据。"},
      {"a positive class that does not occur",
       {{"kind", "roc"},
        {"data", "truth,score\nyes,0.9\nno,0.1\nyes,0.7\n"},
        {"options", {{"positiveClass", "maybe"}}}},
       "ROC 需要两种真实类别，并明确指定其中的阳性类别。"},
      {"a column beyond the table", {{"y", 3}}, "表格格式无效，请检查分隔符和每行列数。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zelqa::testing::TempDir temp;
    Json request = box_request();
    for (const auto& [key, value] : c.changes.items()) request[key] = value;
    EXPECT_THAT(stat_render(request, stat_r_dir(), false, {.temp_root = temp.path()}),
                FailsWith(Eq(c.message)));
    EXPECT_TRUE(fs::is_empty(temp.path()));
  }
}

}  // namespace
}  // namespace zelqa::figures
