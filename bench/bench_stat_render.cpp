// A statistics render (`stat_render`: request check, work folder, files,
// Rscript of the stat-r folder, output checks, SVG rules, clean-up) against
// running the same plot.R on the same files with Debian's Rscript by hand in
// a folder prepared beforehand. Rounds alternate which runs first; prints the
// median of each and their ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "figures/stat_r_programs.h"
#include "figures/stat_render.h"
#include "figures/stat_request.h"
#include "os/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A box plot of 2,000 rows in six groups, with the view's usual options.
nlohmann::json request() {
  std::string data = "group,value\n";
  for (int i = 0; i < 2000; ++i) {
    data += "g" + std::to_string(i % 6) + "," + std::to_string((i * 37 % 101) / 7.0) + "\n";
  }
  return {
      {"kind", "box"},
      {"format", "csv"},
      {"data", data},
      {"x", 1},
      {"y", 2},
      {"lang", "en"},
      {"options", nlohmann::json::parse(R"({"title": "Yield", "palette": "nature", "fontSize": 11,
              "width": 8, "height": 5.5, "legend": "right", "points": true, "pointSize": 1.8, "dpi": 300,
              "theme": "classic"})")}};
}

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double by_hand(const fs::path& folder) {
  zelqa::os::SpawnOptions options;
  options.argv = {
      "/usr/bin/Rscript", "--vanilla", "--encoding=UTF-8", "plot.R", "box", "csv", "1", "2", "en"};
  options.working_dir = folder;
  const auto start = Clock::now();
  auto child = zelqa::os::spawn(options);
  if (!child) {
    std::fprintf(stderr, "Rscript did not start: %s\n", child.error().message.c_str());
    std::exit(1);
  }
  auto status = child->wait();
  const double spent = seconds_since(start);
  if (!status || !status->success()) {
    std::fprintf(stderr, "plot.R failed by hand\n");
    std::exit(1);
  }
  return spent;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const nlohmann::json body = request();
  const fs::path stat_r = ZELQA_STAT_R_DIR;

  // The folder for the runs by hand, prepared once as the render prepares its own.
  const fs::path folder =
      fs::temp_directory_path() / ("zelqa-bench-stat-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  auto parsed = zelqa::figures::stat_request_parse(body);
  if (!parsed) return 1;
  write(folder / "data.txt", parsed->data);
  write(folder / "options.tsv", parsed->options_tsv);
  write(folder / "plot.R", zelqa::figures::stat_plot_program());
  write(folder / "stat_academic.R", zelqa::figures::stat_academic_program());

  std::vector<double> renders;
  std::vector<double> hands;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((round + turn) % 2 == 0) {
        const auto start = Clock::now();
        auto reply = zelqa::figures::stat_render(body, stat_r, false);
        renders.push_back(seconds_since(start));
        if (!reply) {
          std::fprintf(stderr, "render failed: %s\n", reply.error().message.c_str());
          return 1;
        }
      } else {
        hands.push_back(by_hand(folder));
      }
    }
  }
  fs::remove_all(folder);

  const double render = median(renders);
  const double hand = median(hands);
  std::printf("stat_render (box, 2000 rows), median of %d: %.3f s\n", rounds, render);
  std::printf("plot.R with Rscript by hand, median of %d: %.3f s\n", rounds, hand);
  std::printf("ratio: %.3f (target at most 1.2)\n", render / hand);
  return 0;
}
