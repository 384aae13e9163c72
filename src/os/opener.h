// Handing a local path or a web link to the desktop's default handler, the
// way a file manager or a browser opens what the user double-clicks.
//
// This platform's handler is `xdg-open`, which asks the desktop environment
// for the program associated with the item (a folder opens in the file
// manager). It is started detached: nothing waits for it or for the program it
// starts, and neither ends when this program ends.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelqa::os {

class Opener {
 public:
  virtual ~Opener() = default;

  // Opens a file with the program associated with its type, or a folder in
  // the file manager. The text is handed over unchanged.
  virtual base::Result<void> open_path(std::string_view path) = 0;
  // Opens a link with the handler of its scheme (a web link in the browser).
  // Callers check which links may leave the program.
  virtual base::Result<void> open_url(std::string_view url) = 0;
};

struct DesktopOpenerOptions {
  // The handler, looked up on the child's PATH.
  std::string program = "xdg-open";
  // Set (value) or removed (nullopt) on top of `environment_snapshot()`.
  std::map<std::string, std::optional<std::string>, std::less<>> env;
};

// Starts the desktop's handler with the item as its only argument. Success
// means the handler started; what it then does is the desktop's business. The
// error is the system's text for a handler that cannot be started.
class DesktopOpener final : public Opener {
 public:
  explicit DesktopOpener(DesktopOpenerOptions options = {});

  base::Result<void> open_path(std::string_view path) override;
  base::Result<void> open_url(std::string_view url) override;

 private:
  base::Result<void> open_item(std::string_view item);

  DesktopOpenerOptions options_;
};

// The opener of this platform, shared.
std::shared_ptr<Opener> desktop_opener();

// Starts `argv` (the program looked up on PATH) in a session of its own with
// its standard streams on /dev/null and without waiting for it. It is not
// ended when this process ends; when it ends, this process's orphan reaper
// collects it. Fails with the system's text when it cannot be started.
base::Result<void> launch_detached(const std::vector<std::string>& argv,
                                   const std::map<std::string, std::optional<std::string>, std::less<>>& env = {});

}  // namespace zelqa::os
