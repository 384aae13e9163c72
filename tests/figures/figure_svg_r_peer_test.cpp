// R's own SVG output, as the statistics plots write it, through the figure
// rules: accepted as it stands, and rewritten without a change of meaning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "figures/figure_svg.h"
#include "fuzz/svg_oracle.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::figures {
namespace {

using ::testing::Eq;
using zelqa::testing::HoldsValue;
using zelqa::testing::Succeeds;

// A small plot with text that needs escaping, a legend, clipping and an
// embedded raster image, drawn by R's cairo SVG device.
std::string r_plot_svg(const zelqa::testing::TempDir& dir) {
  const auto path = dir / "plot.svg";
  const std::string program =
      "svg(commandArgs(TRUE)[1], width = 4, height = 3)\n"
      "plot(1:10, (1:10)^2, main = 'Yield & <dose> \u03bc', xlab = 'x \u2264 10', type = 'b')\n"
      "legend('topleft', legend = c('a \"b\"', \"c's\"), pch = 1:2)\n"
      "rasterImage(as.raster(matrix(c('red', 'blue', 'green', 'white'), 2)), 2, 60, 4, 90,"
      " interpolate = FALSE)\n"
      "invisible(dev.off())\n";
  auto run = zelqa::testing::run_process({"Rscript", "-e", program, path.string()});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  return zelqa::testing::read_text(path);
}

// R's SVG passes the check unchanged; import, and hiding then restoring its
// images, give the same element tree in canonical form; nothing forbidden is in it.
TEST(FigureSvgFromR, PassesTheCheckAndRewritesWithoutChangingMeaning) {
  zelqa::testing::TempDir dir;
  const std::string figure = r_plot_svg(dir);
  ASSERT_FALSE(figure.empty());
  EXPECT_THAT(sanitize_svg(figure), Succeeds());
  EXPECT_EQ(fuzz::forbidden_svg_content(figure), std::nullopt);
  const auto canonical = fuzz::canonical_xml(figure);
  ASSERT_TRUE(canonical.has_value());

  auto imported = prepare_imported_svg(figure);
  ASSERT_THAT(imported, Succeeds());
  EXPECT_EQ(fuzz::canonical_xml(*imported), canonical);

  auto hidden = hide_svg_images(figure);
  ASSERT_THAT(hidden, Succeeds());
  ASSERT_FALSE(hidden->images.empty()) << "R embeds the raster as a data URL";
  EXPECT_EQ(hidden->svg.find("data:image/"), std::string::npos);
  EXPECT_THAT(sanitize_svg(hidden->svg), Succeeds());
  auto restored = restore_svg_images(hidden->svg, hidden->images);
  ASSERT_THAT(restored, Succeeds());
  EXPECT_EQ(fuzz::canonical_xml(*restored), canonical);
  // A reply cuts from "<svg": R's XML declaration stays behind.
  auto reply = extract_reply_svg("Here is the plot:\n" + *restored + "\n");
  ASSERT_THAT(reply, Succeeds());
  EXPECT_TRUE(*reply == base::trim_unicode(std::string_view(*restored).substr(restored->find("<svg"))));
}

}  // namespace
}  // namespace zelqa::figures
