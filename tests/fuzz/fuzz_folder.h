// A folder of files that a target's reader works on, made once per run and
// removed when the run ends, and the mark in an input that stands for it, so
// that the fuzzer can name real places inside and around it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_check.h"

namespace zelqa::fuzz {

class FuzzFolder {
 public:
  // A new folder "<name>-XXXXXX" in the system's temporary folder.
  explicit FuzzFolder(std::string_view name) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    ZELQA_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "a temporary folder can be made");
    path_ = std::filesystem::canonical(pattern);
  }
  ~FuzzFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FuzzFolder(const FuzzFolder&) = delete;
  FuzzFolder& operator=(const FuzzFolder&) = delete;

  // Canonical, so that what a reader resolves compares with it.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The input with each `mark` replaced by `text`.
inline std::string with_mark_replaced(std::string_view input, std::string_view mark,
                                      std::string_view text) {
  std::string replaced;
  for (std::size_t at = 0; at < input.size();) {
    if (input.substr(at).starts_with(mark)) {
      replaced += text;
      at += mark.size();
    } else {
      replaced += input[at++];
    }
  }
  return replaced;
}

}  // namespace zelqa::fuzz
