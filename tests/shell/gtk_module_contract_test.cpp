// The loader of the window shell's GTK module refuses a module built for
// another version of their C contract, before it reads or calls anything else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "os/shared_module.h"
#include "shell/gtk_module.h"
#include "testing/matchers.h"

namespace zelqa::shell {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// A newer or older contract version, or a table of another size under the
// same version, fails the load with a text that says which and what this
// program needs; the module's (null) functions are never reached.
TEST(GtkModuleContract, MismatchedModuleIsRefused) {
  const std::string needs =
      "this program needs version " + std::to_string(kZelqaShellGtkApiVersion);
  const std::string expects = "this program expects " + std::to_string(sizeof(ZelqaShellGtkApi));
  struct Case {
    const char* module;
    std::string version_text;
    std::string needs_text;
  };
  const Case cases[] = {
      {"newer", "built for version " + std::to_string(kZelqaShellGtkApiVersion + 1), needs},
      {"older", "built for version 0 ", needs},
      {"resized",
       "its function table has " + std::to_string(sizeof(ZelqaShellGtkApi) - sizeof(void*)) +
           " bytes",
       expects},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    const std::string file = std::string("libzelqa_test_gtk_module_") + c.module + ".so";
    os::SharedModule module(file, std::string(ZELQA_TEST_MISMATCHED_MODULE_DIR) + "/" + file);
    EXPECT_THAT(
        load_gtk_backend(module),
        testing::FailsWith(AllOf(HasSubstr("the window shell module does not match this program"),
                                 HasSubstr(c.version_text), HasSubstr(c.needs_text))));
  }
}

}  // namespace
}  // namespace zelqa::shell
