#include "os/shared_module.h"

#include <cmath>
#include <fstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/secret_service_store.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::os {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::Succeeds;

// A module beside the running executable wins over the build path; without
// one there, the build path is used as given.
TEST(SharedModuleTest, PrefersTheFileBesideTheExecutable) {
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  struct Case {
    std::string file_name;
    std::filesystem::path expected;
  };
  const std::vector<Case> cases = {
      {exe.filename().string(), exe},
      {"libzelqa_no_such_module.so", "/build/tree/libzelqa_no_such_module.so"},
      // A folder of that name beside the executable is not a module.
      {"..", "/build/tree/libzelqa_no_such_module.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    EXPECT_EQ(find_beside_executable(c.file_name, "/build/tree/libzelqa_no_such_module.so"), c.expected);
  }
}

// A real library loads once; its symbols come back callable, and a missing
// symbol is an error naming it.
TEST(SharedModuleTest, GivesBackSymbols) {
  SharedModule module("libm.so.6", "libm.so.6");
  auto cosine = module.function<double (*)(double)>("cos");
  ASSERT_THAT(cosine, Succeeds());
  EXPECT_DOUBLE_EQ((*cosine)(0.0), 1.0);
  EXPECT_THAT(module.symbol("zelqa_no_such_entry"),
              FailsWith(AllOf(HasSubstr("libm.so.6"), HasSubstr("zelqa_no_such_entry"))));
}

// A module that is missing or is no library fails with the path and the
// loader's reason, and keeps failing the same way on later calls.
TEST(SharedModuleTest, LoadFailuresAreErrorsAndStay) {
  testing::TempDir dir;
  const auto not_a_library = dir / "libzelqa_text.so";
  std::ofstream(not_a_library) << "not a shared library\n";
  for (const auto& path : {dir / "libzelqa_missing.so", not_a_library}) {
    SCOPED_TRACE(path.string());
    SharedModule module(path.filename().string(), path);
    EXPECT_THAT(module.load(), FailsWith(AllOf(HasSubstr("unable to load the module"),
                                               HasSubstr(path.string()))));
    EXPECT_THAT(module.symbol("anything"), FailsWith(HasSubstr(path.string())));
  }
}

// Threads racing to the first load all get the same symbol.
TEST(SharedModuleTest, ConcurrentFirstUseLoadsOnce) {
  SharedModule module("libm.so.6", "libm.so.6");
  std::vector<void*> found(8, nullptr);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < found.size(); ++i) {
      threads.emplace_back([&module, &found, i] {
        auto address = module.symbol("sin");
        if (address) found[i] = *address;
      });
    }
  }
  ASSERT_NE(found[0], nullptr);
  for (void* address : found) EXPECT_EQ(address, found[0]);
}

// A Secret Service store whose module cannot be loaded fails every call with
// the reason; it never answers "no entry".
TEST(SharedModuleTest, SecretStoreWithoutItsModuleIsAnError) {
  testing::TempDir dir;
  SharedModule module("libzelqa_secret_service.so", dir / "libzelqa_secret_service.so");
  auto store = make_secret_service_store(module);
  EXPECT_THAT(store->read("zelqa-test", "ann"),
              FailsWith(AllOf(HasSubstr("The credential store could not be read: unable to load"),
                              HasSubstr("libzelqa_secret_service.so"))));
  EXPECT_THAT(store->write("zelqa-test", "ann", "secret"),
              FailsWith(HasSubstr("The credential store could not be written: unable to load")));
  EXPECT_THAT(store->remove("zelqa-test", "ann"),
              FailsWith(HasSubstr("The credential entry could not be removed: unable to load")));
}

}  // namespace
}  // namespace zelqa::os
