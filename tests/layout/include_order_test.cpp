// The modules under src/ depend on each other one way only: every include of
// another module's header points down the layer order, and the subsystems
// above the application core include each other without a cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/run_process.h"

namespace zelqa {
namespace {

namespace fs = std::filesystem;

// The core layers, lowest first; each may include only those before it.
const std::vector<std::string> kLayers = {"base",    "os",      "net", "shell", "records",
                                          "command", "account", "app"};
// Above every subsystem: it wires them all.
const std::string kTop = "desktop";

using Graph = std::map<std::string, std::set<std::string>>;

// Which module folders each module's sources include ("module/..." includes).
Graph include_graph(const fs::path& src) {
  Graph graph;
  const std::regex include(R"re(#include\s+"([a-z_]+)/)re");
  for (const auto& folder : fs::directory_iterator(src)) {
    if (!folder.is_directory()) continue;
    const std::string module = folder.path().filename().string();
    auto& edges = graph[module];
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, match, include) && fs::is_directory(src / match[1].str()) &&
            match[1].str() != module) {
          edges.insert(match[1].str());
        }
      }
    }
  }
  return graph;
}

int layer_of(const std::string& module) {
  for (std::size_t i = 0; i < kLayers.size(); ++i) {
    if (kLayers[i] == module) return static_cast<int>(i);
  }
  return module == kTop ? 1000 : static_cast<int>(kLayers.size());  // a subsystem
}

// A cycle through `module`, as the path that closes it; empty when none.
std::vector<std::string> find_cycle(const Graph& graph, const std::string& module, std::vector<std::string>& path,
                                    std::set<std::string>& done) {
  if (std::find(path.begin(), path.end(), module) != path.end()) {
    path.push_back(module);
    return path;
  }
  if (done.contains(module)) return {};
  path.push_back(module);
  if (const auto it = graph.find(module); it != graph.end()) {
    for (const auto& next : it->second) {
      if (auto cycle = find_cycle(graph, next, path, done); !cycle.empty()) return cycle;
    }
  }
  path.pop_back();
  done.insert(module);
  return {};
}

// No module includes a module of a higher core layer, nothing includes the
// desktop, and the include graph has no cycle.
TEST(IncludeOrder, EveryIncludePointsDownAndNothingCycles) {
  const Graph graph = include_graph(zelqa::testing::source_path("src"));
  ASSERT_TRUE(graph.contains("command") && graph.contains("app")) << "the source tree was not found";
  for (const auto& [module, edges] : graph) {
    for (const auto& used : edges) {
      SCOPED_TRACE(module + " includes " + used);
      EXPECT_NE(used, kTop);
      const int from = layer_of(module);
      const int to = layer_of(used);
      // A subsystem may include another subsystem; the cycle check below
      // keeps those includes one way.
      if (to < static_cast<int>(kLayers.size()) || from < static_cast<int>(kLayers.size())) {
        EXPECT_LT(to, from);
      }
    }
  }
  std::set<std::string> done;
  for (const auto& [module, edges] : graph) {
    std::vector<std::string> path;
    const auto cycle = find_cycle(graph, module, path, done);
    EXPECT_TRUE(cycle.empty()) << ::testing::PrintToString(cycle);
  }
}

}  // namespace
}  // namespace zelqa
