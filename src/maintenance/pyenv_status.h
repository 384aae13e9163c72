// The local Python analysis environment's status, shared between the
// environment commands and the events that report it to the page.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelqa::maintenance {

struct PyenvStatus {
  bool ready = false;
  std::string step;
  std::string message;
  double progress = 0;
  std::optional<std::string> python_path;
  std::optional<std::string> python_version;
  std::optional<std::map<std::string, std::string>> packages;
  std::vector<std::string> log;
};

// The status as the application keeps it: one record behind its own lock.
struct PyenvState {
  mutable std::mutex mutex;
  PyenvStatus status;
};

inline constexpr const char* kPyenvIdleStep = "idle";
inline constexpr const char* kPyenvNotInstalledMessage = "尚未安装";

// Before anything was checked or installed: step "idle", "尚未安装", not
// ready, no progress.
PyenvStatus pyenv_initial_status();

// A fresh shared state holding the initial status.
std::shared_ptr<PyenvState> new_pyenv_state();

}  // namespace zelqa::maintenance
