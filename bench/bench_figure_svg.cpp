// The figure check's cost on a large figure: `sanitize_svg` of a 10 MB SVG
// shaped like R's cairo output (glyph symbols, styled paths, clipping, an
// embedded raster), against libxml2 reading the same text for well-formedness
// alone (xmlReadMemory, no network, no entity substitution, no DTD).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstdio>
#include <string>

#include "figures/figure_svg.h"

namespace {

// Grows one string in three stages: 200 glyph symbols, one raster, then drawing groups up to the
// full size. No random data goes in, so each run of the program measures the same text.
std::string ten_megabyte_figure() {
  std::string svg =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "width=\"288pt\" height=\"216pt\" viewBox=\"0 0 288 216\" version=\"1.1\">\n<defs>\n<g>\n";
  for (int glyph = 0; glyph < 200; ++glyph) {
    svg += "<symbol overflow=\"visible\" id=\"glyph0-" + std::to_string(glyph) +
           "\">\n<path style=\"stroke:none;\" d=\"M 6.078125 -1.046875 L 1.59375 -1.046875 C 1.703125 "
           "-1.765625 2.09375 -2.21875 3.125 -2.859375 L 4.328125 -3.53125 Z\"/>\n</symbol>\n";
  }
  svg += "</g>\n<clipPath id=\"clip1\">\n  <path d=\"M 63 136 L 70 136 L 70 142.5 Z\"/>\n</clipPath>\n";
  // One embedded raster of about 1 MB, as a plot with a heat map carries.
  svg += "<image id=\"image1\" width=\"512\" height=\"512\" xlink:href=\"data:image/png;base64,";
  // The bound is on the whole text so far, symbols included, so the raster fills what is left up
  // to 1,100,000 bytes. The literal has 48 characters, so `i % 48` never picks its terminating
  // null.
  for (int i = 0; svg.size() < 1'100'000; ++i) svg += "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAA"[i % 48];
  svg += "\"/>\n</defs>\n<g id=\"surface1\">\n<style><![CDATA[.axis{stroke:url(#clip1)}]]></style>\n";
  int point = 0;
  // One pass adds roughly 400 bytes, so stopping 400 short leaves the finished text close to
  // 10,000,000 bytes once the closing tags are on.
  while (svg.size() < 10'000'000 - 400) {
    // `n` holds the value before the increment and `point % 200` below the one after it: the first
    // pass writes 0 and uses glyph0-1, and the pass with `n` 199 wraps to glyph0-0. Each reference
    // thus names one of the 200 symbols defined above.
    const std::string n = std::to_string(point++);
    svg += "<g clip-path=\"url(#clip1)\" clip-rule=\"nonzero\">\n<path style=\"fill:none;stroke-width:0.75;"
           "stroke-linecap:round;stroke:rgb(0%,0%,0%);stroke-opacity:1;\" d=\"M 69.1" + n +
           " 139.46 C 69.10 143.06 63.69 143.06 63.69 139.46\"/>\n</g>\n"
           "<g style=\"fill:rgb(0%,0%,0%);fill-opacity:1;\">\n  <use xlink:href=\"#glyph0-" +
           std::to_string(point % 200) + "\" x=\"83.3" + n + "\" y=\"168.22\"/>\n</g>\n"
           "<text x=\"1\" y=\"2\">dose &amp; response &#956; " + n + "</text>\n";
  }
  svg += "<use xlink:href=\"#image1\" transform=\"matrix(1,0,0,1,86,69)\"/>\n</g>\n</svg>\n";
  return svg;
}

// Built on the first call and kept, so both benchmarks read the same bytes. The call in `main`
// comes first, which keeps the building out of the timings.
const std::string& figure() {
  static const std::string text = ten_megabyte_figure();
  return text;
}

void BM_sanitize_svg(benchmark::State& state) {
  const std::string& svg = figure();
  // An untimed pass first: a refusal could end early, and its time would say nothing about
  // checking a whole figure.
  if (!zelqa::figures::sanitize_svg(svg)) {
    state.SkipWithError("the figure does not pass the check");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(zelqa::figures::sanitize_svg(svg).has_value());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * svg.size()));
}

void BM_libxml2_well_formed(benchmark::State& state) {
  const std::string& svg = figure();
  for (auto _ : state) {
    // "figure.svg" only names the document; the text comes from memory.
    xmlDocPtr doc = xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "figure.svg", "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
      state.SkipWithError("libxml2 refuses the figure");
      return;
    }
    // Freed inside the timed loop, as the result of `sanitize_svg` is in its own loop; otherwise
    // each iteration would leave a whole tree behind.
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * svg.size()));
}

BENCHMARK(BM_sanitize_svg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libxml2_well_formed)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("figure: %zu bytes\n", figure().size());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
