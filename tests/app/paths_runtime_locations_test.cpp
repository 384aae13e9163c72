// Runtime locations: the resource folder first, the development tree behind it.
#include "app/runtime_locations.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <fstream>

#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

// A component present in the resource folder comes from there; a missing one
// maps into the development tree by this platform's names, present or not.
TEST(RuntimeLocations, ResourceFolderFirstThenDevelopmentTree) {
  testing::TempDir resources, tree;
  std::filesystem::create_directories(resources / "ssh");
  std::ofstream(resources / "scripts") << "an entry of any kind counts";
  const RuntimeLocations at(resources.path(), tree.path());
  struct Case {
    const char* name;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"ssh", resources / "ssh"},
      {"scripts", resources / "scripts"},
      {"bin", tree / "resources/bin/linux-x64"},
      {"node", tree / "resources/node/linux-x64"},
      {"dsh-v2/node_modules", tree / "resources/dsh-v2/node_modules"},
      {"education-service", tree / "resources/education-service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(at.component_dir(c.name), c.expected);
  }
}

// The programs and scripts inside the components, with no ".exe" here; the
// statistics runtime never falls back to the development tree.
TEST(RuntimeLocations, ProgramsInsideTheComponents) {
  testing::TempDir resources, tree;
  std::filesystem::create_directories(resources / "bin");
  const RuntimeLocations at(resources.path(), tree.path());
  EXPECT_EQ(at.node_exe_path(), tree / "resources/node/linux-x64/node");
  EXPECT_EQ(at.uv_exe_path(), resources / "bin/uv");
  EXPECT_EQ(at.dsh_entry_script(), tree / "resources/dsh-v2/node_modules/@rozodezi-ai/dsh/lib/bin.js");
  EXPECT_EQ(at.stat_r_dir(), resources / "stat-r");
  std::filesystem::create_directories(resources / "node");
  EXPECT_EQ(at.node_exe_path(), resources / "node/node");
  EXPECT_EQ(venv_python_path("/p/proj"), std::filesystem::path("/p/proj/.venv/bin/python"));
  EXPECT_EQ(venv_scripts_dir("/p/proj"), std::filesystem::path("/p/proj/.venv/bin"));
}

// For this program the resource folder is the folder of the running
// executable (here the test program, as its command line names it), and the
// development tree is the source tree it was built from.
TEST(RuntimeLocations, OfThisProgram) {
  const std::filesystem::path invoked(program_invocation_name);
  EXPECT_EQ(std::filesystem::canonical(resource_root()),
            std::filesystem::canonical(std::filesystem::absolute(invoked).parent_path()));
  const std::filesystem::path source_tree = ::zelqa::testing::source_path("");
  EXPECT_EQ(runtime_component_dir("no-such-component"), (source_tree / "resources/no-such-component").lexically_normal());
}

}  // namespace
}  // namespace zelqa::app
