// The modules under src/ depend on each other one way only, and each says so
// in its CMake file: every include of another module's header points down the
// layer order, the subsystems above the application core include each other
// without a cycle, no module includes another's detail/ headers, and a
// module's CMake dependencies are exactly the modules its sources include.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_layout.h"
#include "testing/files.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// No module includes a module of a higher core layer, the sub-modules of
// agent/ and remote/ include only those below them in their declared order,
// nothing includes the desktop or the tool server, and the include graph has
// no cycle.
TEST(IncludeOrder, EveryIncludePointsDownAndNothingCycles) {
  const ModuleMap modules = read_modules(source_path("src"));
  ASSERT_TRUE(modules.contains("command") && modules.contains("app") &&
              modules.contains("remote/connection") && modules.contains("agent/launch"))
      << "the source tree was not found";
  EXPECT_THAT(layer_problems(modules), IsEmpty());
}

// A module's detail/ folder is its own: no other module includes from it.
TEST(IncludeOrder, NoModuleIncludesAnotherModulesDetailHeader) {
  const ModuleMap modules = read_modules(source_path("src"));
  ASSERT_TRUE(modules.contains("remote/connection") && modules.contains("remote/compute"))
      << "the source tree was not found";
  EXPECT_THAT(private_header_problems(modules), IsEmpty());
}

// Each module links the modules its sources include, and only those.
TEST(IncludeOrder, CMakeDependenciesMatchTheIncludes) {
  const ModuleMap modules = read_modules(source_path("src"));
  ASSERT_TRUE(modules.contains("base") && modules.contains("desktop"))
      << "the source tree was not found";
  EXPECT_THAT(dependency_problems(modules), IsEmpty());
}

// A small tree with a sub-module: an include belongs to the deepest module
// folder it lies in, a dependency named by target_link_libraries counts, a
// library that is no module is left alone, and the problems name the module,
// the include and the file; upward includes and cycles are found.
class ModuleLayoutTest : public ::testing::Test {
 protected:
  void write(const std::string& path, const std::string& text) {
    write_text(dir_ / "src" / path, text);
  }
  ModuleMap modules() { return read_modules(dir_ / "src"); }

  TempDir dir_;
};

TEST_F(ModuleLayoutTest, FindsMissingAndStaleDependencies) {
  write("base/CMakeLists.txt", "zelqa_module(base DEPS fmt::fmt-header-only)\n");
  write("base/result.h", "#include <string>\n");
  write("os/CMakeLists.txt",
        "# zelqa_module(os DEPS zelqa_net) in a comment counts for nothing\n"
        "zelqa_module(os DEPS ${CMAKE_DL_LIBS})\n"
        "target_link_libraries(zelqa_os PUBLIC zelqa_base)\n"
        "add_library(zelqa_dbus_wire STATIC wire/wire.cpp)\n"
        "target_link_libraries(zelqa_dbus_wire PUBLIC zelqa_base)\n");
  write("os/process.h", "#include \"base/result.h\"\n");
  write("os/wire/wire.cpp", "#include \"os/process.h\"\n");
  write("agent/CMakeLists.txt",
        "zelqa_module(agent DEPS zelqa_base\n  zelqa_os zelqa_dbus_wire)\n");
  write(
      "agent/host.cpp",
      "#include \"agent/host.h\"\n#include \"agent/launch/launch.h\"\n#include \"os/process.h\"\n");
  write("agent/host.h", "#pragma once\n");
  write("agent/launch/CMakeLists.txt", "zelqa_module(agent_launch DEPS zelqa_base)\n");
  write("agent/launch/launch.h", "#include \"base/result.h\"\n");
  write("agent/launch/detail/spawn.cpp", "  #  include \"os/process.h\"\n");

  const ModuleMap found = modules();
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found.at("agent/launch").target, "zelqa_agent_launch");
  EXPECT_THAT(found.at("os").linked_targets, ElementsAre("zelqa_base"));
  EXPECT_THAT(
      dependency_problems(found),
      ElementsAre("module agent includes module agent/launch (src/agent/host.cpp: #include "
                  "\"agent/launch/launch.h\") but zelqa_agent does not link zelqa_agent_launch",
                  "module agent links zelqa_base but none of its sources includes module base",
                  "module agent/launch includes module os (src/agent/launch/detail/spawn.cpp:   #  "
                  "include \"os/process.h\") but zelqa_agent_launch does not link zelqa_os"));
  EXPECT_THAT(layer_problems(found), IsEmpty());
}

TEST_F(ModuleLayoutTest, FindsUpwardIncludesAndCycles) {
  write("base/CMakeLists.txt", "zelqa_module(base)\n");
  write("base/clock.h", "#include \"os/process.h\"\n");
  write("os/CMakeLists.txt", "zelqa_module(os DEPS zelqa_base)\n");
  write("os/process.h", "#include \"base/clock.h\"\n");
  write("figures/CMakeLists.txt", "zelqa_module(figures DEPS zelqa_desktop)\n");
  write("figures/figure.cpp", "#include \"desktop/desktop.h\"\n#include \"research/paper.h\"\n");
  write("research/CMakeLists.txt", "zelqa_module(research DEPS zelqa_figures)\n");
  write("research/paper.cpp", "#include \"figures/figure.h\"\n");
  write("desktop/CMakeLists.txt", "zelqa_module(desktop)\n");

  EXPECT_THAT(
      layer_problems(modules()),
      ElementsAre(
          "module base includes module os (src/base/clock.h: #include \"os/process.h\"), which is "
          "not below it",
          "module figures includes module desktop (src/figures/figure.cpp: #include "
          "\"desktop/desktop.h\"), which nothing may include",
          "the includes go round: base os base",
          "the includes go round: figures research figures"));
}

// A header in a detail/ folder may be included from its own module only: an
// include from a sub-module above, from a sub-module's parent or of a detail/
// folder that no module owns is found; the module's own includes of it, from
// its own detail/ folder too, pass.
TEST_F(ModuleLayoutTest, FindsIncludesOfAnotherModulesDetailHeaders) {
  write("remote/connection/CMakeLists.txt", "zelqa_module(remote_connection)\n");
  write("remote/connection/pool.cpp", "#include \"remote/connection/detail/lock.h\"\n");
  write("remote/connection/detail/lock.h", "#include \"remote/connection/detail/request.h\"\n");
  write("remote/compute/CMakeLists.txt", "zelqa_module(remote_compute)\n");
  write("remote/compute/guard.h",
        "#include \"remote/connection/pool.h\"\n#include \"remote/connection/detail/lock.h\"\n");
  write("remote/compute/catalog.cpp",
        "#include \"remote/detail/data.h\"\n#include \"remote/compute/detail/texts.h\"\n");
  write("agent/CMakeLists.txt", "zelqa_module(agent)\n");
  write("agent/host.cpp", "#include \"agent/launch/detail/spawn.h\"\n");
  write("agent/launch/CMakeLists.txt", "zelqa_module(agent_launch)\n");
  write("agent/launch/launch.cpp", "#include \"agent/launch/detail/spawn.h\"\n");

  EXPECT_THAT(
      private_header_problems(modules()),
      ElementsAre("module agent includes a private header of another module (src/agent/host.cpp: "
                  "#include \"agent/launch/detail/spawn.h\")",
                  "module remote/compute includes a private header of another module "
                  "(src/remote/compute/catalog.cpp: #include \"remote/detail/data.h\")",
                  "module remote/compute includes a private header of another module "
                  "(src/remote/compute/guard.h: #include \"remote/connection/detail/lock.h\")"));
}

// Sub-modules of a split subsystem: an include up its declared order or
// between peers of one step is found, so is a sub-module the order does not
// name; an include of the tool server from any other module is found like
// one of the desktop, while the tool server's own includes pass.
TEST_F(ModuleLayoutTest, FindsIncludesAgainstTheSubmoduleOrder) {
  write("base/CMakeLists.txt", "zelqa_module(base)\n");
  write("remote/connection/CMakeLists.txt", "zelqa_module(remote_connection)\n");
  write("remote/connection/servers.cpp",
        "#include \"remote/connection/servers.h\"\n#include \"base/result.h\"\n");
  write("remote/conversation/CMakeLists.txt", "zelqa_module(remote_conversation)\n");
  write("remote/conversation/context.cpp",
        "#include \"remote/connection/servers.h\"\n#include \"remote/compute/runner.h\"\n");
  write("remote/compute/CMakeLists.txt", "zelqa_module(remote_compute)\n");
  write("remote/compute/runner.cpp", "#include \"remote/connection/servers.h\"\n");
  write("remote/execution/CMakeLists.txt", "zelqa_module(remote_execution)\n");
  write("remote/execution/durable.cpp",
        "#include \"remote/compute/runner.h\"\n#include \"toolserver/stops.h\"\n");
  write("remote/transfers/CMakeLists.txt", "zelqa_module(remote_transfers)\n");
  write("remote/transfers/dispatch.cpp", "#include \"remote/execution/durable.h\"\n");
  write("remote/extras/CMakeLists.txt", "zelqa_module(remote_extras)\n");
  write("remote/extras/extra.cpp", "#include \"remote/compute/runner.h\"\n");
  write("agent/launch/CMakeLists.txt", "zelqa_module(agent_launch)\n");
  write("agent/launch/launch.cpp", "#include \"agent/rpc/client.h\"\n");
  write("agent/rpc/CMakeLists.txt", "zelqa_module(agent_rpc)\n");
  write("agent/rpc/client.cpp", "#include \"toolserver/ssh_mcp.h\"\n");
  write("toolserver/CMakeLists.txt", "zelqa_module(toolserver)\n");
  write("toolserver/ssh_mcp.cpp",
        "#include \"toolserver/stops.h\"\n#include \"remote/compute/runner.h\"\n");

  EXPECT_THAT(
      layer_problems(modules()),
      ElementsAre(
          "module agent/launch includes module agent/rpc (src/agent/launch/launch.cpp: #include "
          "\"agent/rpc/client.h\"), which is not below it in the order of agent",
          "module agent/rpc includes module toolserver (src/agent/rpc/client.cpp: #include "
          "\"toolserver/ssh_mcp.h\"), which nothing may include",
          "module remote/conversation includes module remote/compute "
          "(src/remote/conversation/context.cpp: #include \"remote/compute/runner.h\"), which is "
          "not below it in the order of remote",
          "module remote/conversation includes module remote/connection "
          "(src/remote/conversation/context.cpp: #include \"remote/connection/servers.h\"), which "
          "is not below it in the order of remote",
          "module remote/execution includes module toolserver (src/remote/execution/durable.cpp: "
          "#include \"toolserver/stops.h\"), which nothing may include",
          "module remote/extras is not in the declared order of remote",
          "module remote/transfers includes module remote/execution "
          "(src/remote/transfers/dispatch.cpp: #include \"remote/execution/durable.h\"), which is "
          "not below it in the order of remote"));
}

}  // namespace
}  // namespace zelqa::testing
