#include "module_layout.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <tuple>

namespace zelqa::testing {
namespace {

namespace fs = std::filesystem;

// The core layers, lowest first; each may include only those before it.
const std::vector<std::string> kLayers = {"base",    "os",      "net",     "shell",
                                          "records", "command", "account", "app"};
// Above every subsystem: the desktop wires them all and the tool server runs
// them for the agent; nothing includes either, so no module reaches up into
// them (a call's cancellation comes down with the call instead).
const std::vector<std::string> kTops = {"desktop", "toolserver"};

// The sub-modules of a split subsystem in their declared order, lowest
// first, as its CMakeLists.txt states it: a step holds peers, and a
// sub-module may include only those of the steps before its own.
struct SubmoduleOrder {
  std::string subsystem;
  std::vector<std::vector<std::string>> steps;
};
const std::vector<SubmoduleOrder> kSubmoduleOrders = {
    {"agent", {{"files", "bridge"}, {"launch"}, {"rpc"}, {"recovery", "view"}}},
    {"remote", {{"actions"}, {"connection", "conversation"}, {"compute"}, {"execution", "transfers"}}},
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// CMake text without its comments (a "#" outside a quoted argument to the
// end of its line).
std::string without_comments(const std::string& text) {
  std::string out;
  bool quoted = false;
  bool comment = false;
  for (const char c : text) {
    if (comment) {
      if (c == '\n') comment = false, out += c;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == '#' && !quoted) {
      comment = true;
      continue;
    }
    out += c;
  }
  return out;
}

// The arguments of each call of `command` in CMake text, split at white space.
std::vector<std::vector<std::string>> calls_of(const std::string& text,
                                               const std::string& command) {
  std::vector<std::vector<std::string>> calls;
  const std::regex start("(^|[^A-Za-z0-9_])" + command + R"(\s*\()");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), start);
       it != std::sregex_iterator(); ++it) {
    const std::size_t open = static_cast<std::size_t>(it->position(0) + it->length(0));
    const std::size_t close = text.find(')', open);
    if (close == std::string::npos) break;
    std::istringstream words(text.substr(open, close - open));
    std::vector<std::string> args{std::istream_iterator<std::string>(words), {}};
    calls.push_back(std::move(args));
  }
  return calls;
}

// Whether a folder path has a "detail" component: its headers are private.
bool in_detail(const std::string& folder) {
  return ("/" + folder + "/").find("/detail/") != std::string::npos;
}

bool is_source(const fs::path& path) {
  const auto ext = path.extension();
  return ext == ".h" || ext == ".cpp";
}

// The module whose folder is the longest that holds `folder`; empty for none.
std::string owner_of(const ModuleMap& modules, const std::string& folder) {
  std::string best;
  for (const auto& [name, module] : modules) {
    const bool holds = folder == name || (folder.starts_with(name) && folder[name.size()] == '/');
    if (holds && name.size() > best.size()) best = name;
  }
  return best;
}

// The first folder of a module's path: "agent" for "agent/launch".
std::string subsystem_of(const std::string& module) { return module.substr(0, module.find('/')); }

bool is_top(const std::string& module) {
  return std::ranges::find(kTops, subsystem_of(module)) != kTops.end();
}

int layer_of(const std::string& module) {
  for (std::size_t i = 0; i < kLayers.size(); ++i) {
    if (kLayers[i] == module) return static_cast<int>(i);
  }
  return is_top(module) ? 1000 : static_cast<int>(kLayers.size());  // a subsystem
}

const SubmoduleOrder* order_of(const std::string& subsystem) {
  const auto it = std::ranges::find(kSubmoduleOrders, subsystem, &SubmoduleOrder::subsystem);
  return it == kSubmoduleOrders.end() ? nullptr : &*it;
}

// The step of `module` in its subsystem's declared order; -1 when the order
// does not name it.
int step_of(const SubmoduleOrder& order, const std::string& module) {
  if (module.size() <= order.subsystem.size()) return -1;  // the subsystem's own folder
  const std::string name = module.substr(order.subsystem.size() + 1);
  for (std::size_t i = 0; i < order.steps.size(); ++i) {
    if (std::ranges::find(order.steps[i], name) != order.steps[i].end()) return static_cast<int>(i);
  }
  return -1;
}

// A cycle through `module`, as the path that closes it; empty when none.
std::vector<std::string> find_cycle(const ModuleMap& modules, const std::string& module,
                                    std::vector<std::string>& path, std::set<std::string>& done) {
  if (std::find(path.begin(), path.end(), module) != path.end()) {
    path.push_back(module);
    return path;
  }
  if (done.contains(module)) return {};
  path.push_back(module);
  if (const auto it = modules.find(module); it != modules.end()) {
    for (const auto& [next, where] : it->second.includes) {
      if (auto cycle = find_cycle(modules, next, path, done); !cycle.empty()) return cycle;
    }
  }
  path.pop_back();
  done.insert(module);
  return {};
}

}  // namespace

ModuleMap read_modules(const fs::path& src) {
  ModuleMap modules;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || entry.path().filename() != "CMakeLists.txt") continue;
    const std::string text = without_comments(read_all(entry.path()));
    const auto calls = calls_of(text, "zelqa_module");
    if (calls.empty() || calls.front().empty()) continue;
    Module module;
    module.folder = entry.path().parent_path().lexically_relative(src).generic_string();
    module.target = "zelqa_" + calls.front().front();
    const auto take_targets = [&](auto first, auto last) {
      for (auto it = first; it != last; ++it) {
        if (it->starts_with("zelqa_")) module.linked_targets.insert(*it);
      }
    };
    const auto& args = calls.front();
    take_targets(std::find(args.begin(), args.end(), "DEPS"), args.end());
    for (const auto& link : calls_of(text, "target_link_libraries")) {
      if (!link.empty() && link.front() == module.target)
        take_targets(link.begin() + 1, link.end());
    }
    modules.emplace(module.folder, std::move(module));
  }

  const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)/[^"/]+")re");
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const std::string folder = entry.path().parent_path().lexically_relative(src).generic_string();
    const std::string owner = owner_of(modules, folder);
    if (owner.empty()) continue;
    Module& module = modules.at(owner);
    const std::string file = entry.path().lexically_relative(src.parent_path()).generic_string();
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, include)) continue;
      const std::string used = owner_of(modules, match[1].str());
      // A detail/ folder outside every module is no one's own either.
      if (in_detail(match[1].str()) && used != owner)
        module.foreign_detail_includes.push_back(ModuleInclude{file, line});
      if (used.empty() || used == owner) continue;
      auto [it, added] = module.includes.try_emplace(used, ModuleInclude{file, line});
      // The first file in name order, so that a message names the same file every run.
      if (!added && file < it->second.file) it->second = ModuleInclude{file, line};
    }
  }
  for (auto& entry : modules) {
    std::ranges::sort(entry.second.foreign_detail_includes, {},
                      [](const ModuleInclude& where) { return std::tie(where.file, where.line); });
  }
  return modules;
}

std::vector<std::string> dependency_problems(const ModuleMap& modules) {
  std::map<std::string, std::string> folder_of_target;
  for (const auto& [folder, module] : modules) folder_of_target[module.target] = folder;
  std::vector<std::string> problems;
  for (const auto& [folder, module] : modules) {
    for (const auto& [used, where] : module.includes) {
      const std::string& target = modules.at(used).target;
      if (module.linked_targets.contains(target)) continue;
      problems.push_back("module " + folder + " includes module " + used + " (" + where.file +
                         ": " + where.line + ") but " + module.target + " does not link " + target);
    }
    for (const auto& target : module.linked_targets) {
      const auto it = folder_of_target.find(target);
      if (it == folder_of_target.end()) continue;  // not a module: a library of its own
      if (module.includes.contains(it->second)) continue;
      problems.push_back("module " + folder + " links " + target +
                         " but none of its sources includes module " + it->second);
    }
  }
  return problems;
}

std::vector<std::string> layer_problems(const ModuleMap& modules) {
  std::vector<std::string> problems;
  for (const auto& [folder, module] : modules) {
    const SubmoduleOrder* order = order_of(subsystem_of(folder));
    if (order != nullptr && folder != order->subsystem && step_of(*order, folder) < 0)
      problems.push_back("module " + folder + " is not in the declared order of " +
                         order->subsystem);
    for (const auto& [used, where] : module.includes) {
      const std::string edge = "module " + folder + " includes module " + used + " (" + where.file +
                               ": " + where.line + ")";
      if (subsystem_of(used) == subsystem_of(folder)) {
        // Sub-modules of one subsystem: down its declared order only.
        if (order == nullptr) continue;
        const int from = step_of(*order, folder);
        const int to = step_of(*order, used);
        if (from >= 0 && to >= 0 && to >= from)
          problems.push_back(edge + ", which is not below it in the order of " + order->subsystem);
        continue;
      }
      if (is_top(used)) {
        problems.push_back(edge + ", which nothing may include");
        continue;
      }
      const int from = layer_of(folder);
      const int to = layer_of(used);
      // A subsystem may include another subsystem; the cycle check keeps those
      // includes one way.
      const int subsystems = static_cast<int>(kLayers.size());
      if ((to < subsystems || from < subsystems) && to >= from) {
        problems.push_back(edge + ", which is not below it");
      }
    }
  }
  std::set<std::string> done;
  for (const auto& [folder, module] : modules) {
    std::vector<std::string> path;
    const auto cycle = find_cycle(modules, folder, path, done);
    if (cycle.empty()) continue;
    // Each cycle once, not once from each of its modules.
    done.insert(cycle.begin(), cycle.end());
    std::string text = "the includes go round:";
    for (const auto& step : cycle) text += " " + step;
    problems.push_back(text);
  }
  return problems;
}

std::vector<std::string> private_header_problems(const ModuleMap& modules) {
  std::vector<std::string> problems;
  for (const auto& [folder, module] : modules) {
    for (const auto& where : module.foreign_detail_includes)
      problems.push_back("module " + folder + " includes a private header of another module (" +
                         where.file + ": " + where.line + ")");
  }
  return problems;
}

}  // namespace zelqa::testing
