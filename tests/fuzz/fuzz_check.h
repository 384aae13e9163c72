// What a fuzz target checks beyond "does not crash": a broken promise of the
// reader stops the run with the promise that broke, so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define ZELQA_FUZZ_CHECK(condition, promise)                                              \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: broken promise: %s\n", __FILE__, __LINE__, (promise)); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (false)

namespace zelqa::fuzz {

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zelqa::fuzz
