// Timing of repeated calls for the benchmarks: each call's milliseconds,
// and their median.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace zelqa::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs `call` `count` times, adding each one's milliseconds to `into`; false
// as soon as a call fails.
template <class F>
bool time_calls(int count, std::vector<double>& into, F call) {
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!call()) return false;
    into.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  return true;
}

}  // namespace zelqa::bench
