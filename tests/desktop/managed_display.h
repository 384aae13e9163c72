// A display of a test's own, with openbox managing it: no other test's
// windows or pointer get in the way of what the test looks at. Include it
// last: Xlib's macros (None, Bool, Status) clash with names in other headers.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "os/process.h"
#include "testing/files.h"
#include "testing/run_process.h"
#include "testing/wait_limit.h"

#include <X11/Xatom.h>
#include "screen_capture.h"

namespace zelqa::desktop {

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;

// The values of a list property (CARDINAL, ATOM, WINDOW: long each).
inline std::vector<unsigned long> list_property(Display* display, Window window, const char* name, Atom type) {
  std::vector<unsigned long> values;
  const Atom property = XInternAtom(display, name, False);
  Atom actual = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual, &format, &items, &after, &data) ==
          Success &&
      data != nullptr) {
    const auto* longs = reinterpret_cast<unsigned long*>(data);
    values.assign(longs, longs + items);
  }
  if (data != nullptr) XFree(data);
  return values;
}

// A display of the test's own with openbox managing it. Its root is black, so
// that the moments between an old window and a new one are not taken for a
// light frame of either.
class ManagedDisplay {
 public:
  static base::Result<std::unique_ptr<ManagedDisplay>> start() {
    auto made = std::unique_ptr<ManagedDisplay>(new ManagedDisplay);
    os::SpawnOptions server;
    server.argv = {"Xvfb", "-displayfd", "1", "-screen", "0",
                   std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", "-nolisten", "tcp", "-br"};
    server.stdout_mode = os::StdioMode::piped;
    TRY_ASSIGN(made->server_, os::spawn(server));
    // The server writes its display number once it listens.
    const os::UniqueFd out = made->server_->take_stdout();
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd wait{out.get(), POLLIN, 0};
      if (::poll(&wait, 1, 200) <= 0) continue;
      char buffer[32];
      const ssize_t got = ::read(out.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      number.append(buffer, static_cast<std::size_t>(got));
    }
    if (number.find('\n') == std::string::npos) return base::fail("Xvfb gave no display number");
    made->name_ = ":" + number.substr(0, number.find('\n'));
    made->display_ = open_display(made->name_);
    if (!made->display_) return base::fail("cannot open " + made->name_);

    os::SpawnOptions manager;
    manager.argv = {"openbox", "--sm-disable"};
    manager.env = {{"DISPLAY", made->name_}};
    TRY_ASSIGN(made->manager_, os::spawn(manager));
    Display* x = made->display_.get();
    if (!testing::eventually([&] {
          return !list_property(x, DefaultRootWindow(x), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW)
                      .empty();
        })) {
      return base::fail("openbox did not start");
    }
    return made;
  }

  const std::string& name() const { return name_; }
  Display* x() const { return display_.get(); }

  // The managed client windows of process `pid` that are shown.
  std::vector<Window> shown_windows_of(pid_t pid) const {
    std::vector<Window> shown;
    Display* x = display_.get();
    for (const unsigned long window : list_property(x, DefaultRootWindow(x), "_NET_CLIENT_LIST", XA_WINDOW)) {
      const auto owner = list_property(x, window, "_NET_WM_PID", XA_CARDINAL);
      XWindowAttributes attributes;
      if (owner.size() == 1 && static_cast<pid_t>(owner[0]) == pid && XGetWindowAttributes(x, window, &attributes) &&
          attributes.map_state == IsViewable) {
        shown.push_back(window);
      }
    }
    return shown;
  }

  // The one shown window of `pid`, waited for.
  std::optional<Window> window_of(pid_t pid) const {
    std::optional<Window> found;
    testing::eventually([&] {
      const auto shown = shown_windows_of(pid);
      if (shown.size() == 1) found = shown[0];
      return found.has_value();
    });
    return found;
  }

  // Where the window's inside is on the screen, and its size.
  Geometry geometry(Window window) const {
    Display* x = display_.get();
    XSync(x, False);
    Geometry g;
    Window child = 0;
    XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &g.x, &g.y, &child);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x, window, &attributes)) {
      g.width = attributes.width;
      g.height = attributes.height;
    }
    return g;
  }

  // How many pop-ups (menus: override-redirect windows) are shown.
  int shown_popups() const {
    Display* x = display_.get();
    int shown = 0;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x, DefaultRootWindow(x), &root_return, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(x, children[i], &attributes) && attributes.override_redirect &&
            attributes.map_state == IsViewable) {
          ++shown;
        }
      }
      if (children != nullptr) XFree(children);
    }
    return shown;
  }

  bool maximized(Window window) const {
    Display* x = display_.get();
    const auto states = list_property(x, window, "_NET_WM_STATE", XA_ATOM);
    const auto has = [&](const char* name) {
      const Atom atom = XInternAtom(x, name, False);
      return std::find(states.begin(), states.end(), atom) != states.end();
    };
    return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
  }

  // Runs xdotool on this display.
  testing::ProcessRun xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    return testing::run_process(args, {.env = {{"DISPLAY", name_}}});
  }

  // Presses the left button at (x, y), moves by (dx, dy) in ten steps, as a
  // hand does, and lets go. Each step is a command of its own: the window
  // manager applies a move or resize once the window has drawn the last one.
  void drag(int x, int y, int dx, int dy) const {
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.3", "mousedown", "1", "sleep", "0.3"});
    for (int step = 1; step <= 10; ++step) {
      xdotool({"mousemove", std::to_string(x + dx * step / 10), std::to_string(y + dy * step / 10), "sleep", "0.2"});
    }
    xdotool({"sleep", "0.5", "mouseup", "1", "sleep", "0.3"});
  }

  void double_click(int x, int y) const {
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2", "click", "--repeat", "2", "--delay",
             "120", "1"});
  }

 private:
  ManagedDisplay() : display_(nullptr, &XCloseDisplay) {}

  std::optional<os::Child> server_;
  std::optional<os::Child> manager_;
  std::string name_;
  DisplayPtr display_;
};

}  // namespace zelqa::desktop
