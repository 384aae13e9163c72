// Sets or removes environment variables for one test and puts the old values
// back, through the process's one guarded environment helper.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/environment.h"

namespace zelqa::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      saved_.emplace_back(name, os::get_env(name));
      if (value) os::set_env(name, *value); else os::unset_env(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) os::set_env(name, *value); else os::unset_env(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zelqa::testing
