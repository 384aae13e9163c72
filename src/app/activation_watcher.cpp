/*
 * Polls a file's text on the calling thread and compares it with the last text seen; the callback
 * runs between waits, so a slow one delays the next read.
 */
#include "app/activation_watcher.h"

#include <fstream>
#include <iterator>

namespace zelqa::app {

std::string read_activation_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return text;
}

void activation_watcher(const std::filesystem::path& file, const std::function<void()>& activate,
                        ActivationWatcherSettings settings, std::stop_token stop) {
  base::Clock& clock = settings.clock ? *settings.clock : base::SystemClock::instance();
  // The text already there is the baseline, so a token left from before the start activates
  // nothing.
  std::string last = read_activation_text(file);
  // The wait ends after the interval, or early on a stop.
  while (clock.sleep_for(settings.interval, stop)) {
    std::string now = read_activation_text(file);
    if (now == last) continue;
    last = std::move(now);
    activate();
  }
}

}  // namespace zelqa::app
