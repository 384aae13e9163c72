/*
 * Creates the folder through mkdtemp, which writes the unique name into `pattern`.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace zelqa::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelqa-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // Takes an error code because a throwing destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zelqa::testing
