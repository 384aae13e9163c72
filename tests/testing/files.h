// Reading and writing whole files in tests, and waiting for what another
// thread or process does.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "testing/wait_limit.h"

namespace zelqa::testing {

// The whole file; the empty text when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream throws when a read fails after the open, as one of /proc/<pid>
  // does once the process is gone; such a file reads as empty, like a missing one.
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Replaces the file's content with `text`, making its folder first.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Polls `ready` every `step` until it holds or `limit` has passed; answers
// whether it held.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = kHangLimit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(step);
  }
  return ready();
}

}  // namespace zelqa::testing
