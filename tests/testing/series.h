// How long a series of trials runs: kills at random points, long soaks.
//
// The everyday suite (and so CI) runs a seeded few of each series, the same
// every run and chosen to cover every kind of trial, so that it fits a small
// machine's time; `make soak` sets ZELQA_SOAK=1 and runs the long series with
// fresh seeds. Each trial prints its seed, and a series' own variable (a
// comma-separated list) replays chosen seeds in either run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace zelqa::testing {

inline bool soak_run() {
  const char* value = std::getenv("ZELQA_SOAK");
  return value != nullptr && std::string(value) == "1";
}

// `everyday` in the everyday suite, `soak` under `make soak`.
inline int series_rounds(int everyday, int soak) { return soak_run() ? soak : everyday; }

// The seeds of a series: those the variable `chosen` names, else `everyday`,
// else under `make soak` `soak_count` fresh consecutive seeds from a random
// multiple of `cycle` (so that a series that goes round its kinds by seed
// starts at its first kind).
inline std::vector<std::uint64_t> series_seeds(const char* chosen, std::span<const std::uint64_t> everyday,
                                               int soak_count, std::uint64_t cycle = 1) {
  std::vector<std::uint64_t> seeds;
  if (const char* named = std::getenv(chosen); named != nullptr && *named) {
    std::istringstream in(named);
    for (std::string each; std::getline(in, each, ',');)
      if (!each.empty()) seeds.push_back(std::stoull(each));
    return seeds;
  }
  if (!soak_run()) return {everyday.begin(), everyday.end()};
  const std::uint64_t base = std::random_device{}() % 1000000 * cycle;
  for (int i = 0; i < soak_count; ++i) seeds.push_back(base + static_cast<std::uint64_t>(i));
  return seeds;
}

}  // namespace zelqa::testing
