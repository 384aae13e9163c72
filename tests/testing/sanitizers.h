// Which sanitizer this test binary was built with (the presets "asan" and
// "tsan" define ZELQA_SANITIZE_*), for the few tests that cannot hold under
// one. Such a test skips itself there with its reason; no test is weakened
// for every build.
#pragma once

#include <gtest/gtest.h>

namespace zelqa::testing {

#if defined(ZELQA_SANITIZE_ADDRESS)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(ZELQA_SANITIZE_UNDEFINED)
inline constexpr bool kUndefinedSanitizer = true;
#else
inline constexpr bool kUndefinedSanitizer = false;
#endif
#if defined(ZELQA_SANITIZE_THREAD)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
inline constexpr bool kAnySanitizer = kAddressSanitizer || kUndefinedSanitizer || kThreadSanitizer;

}  // namespace zelqa::testing

// Skips the running test in a sanitizer build, saying why it cannot hold there.
#define ZELQA_SKIP_UNDER_SANITIZER(reason)                                                  \
  do {                                                                                      \
    if (::zelqa::testing::kAnySanitizer) GTEST_SKIP() << "under a sanitizer: " << (reason); \
  } while (false)
