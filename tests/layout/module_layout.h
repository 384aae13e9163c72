// The modules of a source tree as their CMake files and their includes make
// them: a module is a folder whose CMakeLists.txt calls
// `zelqa_module(<name> DEPS ...)`, its sources are the headers and sources
// below it that no deeper module owns, and an include "x/y/z.h" belongs to the
// module with the longest folder that "x/y" lies in.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zelqa::testing {

// One include of another module: where it is and what it says.
struct ModuleInclude {
  std::string file;  // relative to the tree's parent, as "src/agent/x.cpp"
  std::string line;  // the include line as written
};

struct Module {
  std::string folder;  // relative to the tree: "app", "agent/launch"
  std::string target;  // "zelqa_" and the name given to zelqa_module
  // The module targets its CMake file links (DEPS and target_link_libraries
  // on its target); other libraries are left out.
  std::set<std::string> linked_targets;
  // Each module its sources include, with the first include found.
  std::map<std::string, ModuleInclude> includes;
  // Its sources' includes of a header in a detail/ folder that is not its
  // own, in file order.
  std::vector<ModuleInclude> foreign_detail_includes;
};

// The modules by folder.
using ModuleMap = std::map<std::string, Module>;

// Reads the modules of the tree `src`.
ModuleMap read_modules(const std::filesystem::path& src);

// What breaks the rule that a module's CMake dependencies are exactly the
// modules its sources include: one text per missing or stale dependency,
// naming the module, the include and its file.
std::vector<std::string> dependency_problems(const ModuleMap& modules);

// What breaks the layer order, the declared order of a split subsystem's
// sub-modules (agent/, remote/; each must be named in it), the rule that
// nothing includes the desktop or the tool server, and the absence of
// cycles: one text each.
std::vector<std::string> layer_problems(const ModuleMap& modules);

// What breaks the rule that a module's detail/ folder is private to it: one
// text per include of such a header from another module's source.
std::vector<std::string> private_header_problems(const ModuleMap& modules);

}  // namespace zelqa::testing
