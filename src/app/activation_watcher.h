// Watches ".desktop-activate": a later start on the same data home writes a
// fresh token there, and the running process brings its main window forward.
// The content is compared, not the modification time, so a rewrite within the
// file system's time resolution still counts.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/clock.h"

namespace zelqa::app {

struct ActivationWatcherSettings {
  std::chrono::milliseconds interval{300};
  // What the waits between reads sleep on; the system clock when none.
  std::shared_ptr<base::Clock> clock;
};

// The file's text; a missing or unreadable file is the empty text.
std::string read_activation_text(const std::filesystem::path& file);

// Thread body: reads the file, then every interval reads it again and calls
// `activate` once for each change of its content (deleting or emptying the
// file is a change too). Runs until `stop` is requested; the desktop never
// requests it.
void activation_watcher(const std::filesystem::path& file, const std::function<void()>& activate,
                        ActivationWatcherSettings settings = {}, std::stop_token stop = {});

}  // namespace zelqa::app
