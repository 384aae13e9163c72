// The real executable with a real window under the test display: a second
// start, a killed owner, closing the window, the version check, and a
// restart handing the data home to the new copy.
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/activation_watcher.h"
#include "app/instance_lock.h"
#include "base/uuid.h"
#include "desktop/application.h"
#include "os/environment.h"
#include "os/process.h"
#include "shell/headless_backend.h"
#include "shell/bridge_protocol.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"
#include "testing/zelqa_exe.h"
#include "desktop_test_support.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with names in the
// headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Polls `ready` every 50 ms for at most `limit`.
using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

// Other tests share the display, and their windows may go between listing and
// asking: such a request fails with BadWindow, which Xlib's default handler
// would turn into an exit of this test process. A failed request just counts
// as a window that is not there.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

DisplayPtr open_display() {
  XSetErrorHandler(ignore_x_errors);
  return DisplayPtr(XOpenDisplay(nullptr), &XCloseDisplay);
}

// The top-level windows that process `pid` made (by _NET_WM_PID), mapped or not.
std::vector<Window> top_windows_of(Display* display, pid_t pid) {
  std::vector<Window> found;
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (wm_pid == None || !XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    return found;
  }
  for (unsigned i = 0; i < count; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success || data == nullptr) {
      continue;
    }
    const bool ours = items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    XFree(data);
    if (ours) found.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

int map_state_of(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) ? attributes.map_state : IsUnmapped;
}

// The viewable top-level windows of process `pid`: the ones a user sees.
std::vector<Window> shown_windows_of(Display* display, pid_t pid) {
  std::vector<Window> shown;
  for (const Window window : top_windows_of(display, pid)) {
    if (map_state_of(display, window) == IsViewable) shown.push_back(window);
  }
  return shown;
}

// True when the keyboard focus is on `window` or inside it.
bool has_focus_within(Display* display, Window window) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  for (int depth = 0; depth < 32 && focus != None && focus != PointerRoot; ++depth) {
    if (focus == window) return true;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, focus, &root_return, &parent, &children, &count)) return false;
    if (children != nullptr) XFree(children);
    if (parent == root_return) return false;
    focus = parent;
  }
  return false;
}

// Asks every top-level window of process `pid` to close, as its close button
// does (WM_DELETE_WINDOW). True when one was found.
bool close_windows_of(pid_t pid) {
  const DisplayPtr display = open_display();
  if (!display) return false;
  const Atom protocols = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display.get(), "WM_DELETE_WINDOW", False);
  const auto windows = shown_windows_of(display.get(), pid);
  for (const Window window : windows) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display.get(), window, False, NoEventMask, &event);
  }
  XFlush(display.get());
  return !windows.empty();
}

class DesktopGuiTest : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>, std::less<>> env() const {
    return {{"ZELQA_HOME", home_.string()},
            {"KAVREL_HOME", std::nullopt},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
  }

  os::Child start() {
    os::SpawnOptions options;
    options.argv = {testing::zelqa_exe()};
    options.env = env();
    return must(os::spawn(options), "the executable starts");
  }

  std::filesystem::path root() const { return home_ / "accounts" / "locked"; }
  std::string trace() const { return read_text(root() / "logs" / "trace.log"); }
  // True once `n` pages of "ui" have finished loading.
  bool ui_loaded(int n) const { return count_of(trace(), "page_load ui Finished") >= n; }

  testing::ProcessRun start_to_end() const {
    const auto variables = env();
    std::map<std::string, std::optional<std::string>> plain(variables.begin(), variables.end());
    return testing::run_process({testing::zelqa_exe()}, {.env = plain});
  }

  testing::TempDir dir_;
  std::filesystem::path home_ = dir_ / "home";
};

// A second start on the same data home writes a fresh UUID into
// ".desktop-activate", ends with 0, and the running process takes the change
// to its main window.
TEST_F(DesktopGuiTest, SecondStartActivatesTheRunningWindow) {
  auto first = start();
  ASSERT_TRUE(eventually([&] { return ui_loaded(1); })) << trace();

  // Minimise the window as a window manager does (there is none on the test
  // display): unmap it, and move the keyboard focus away from it.
  const DisplayPtr display = open_display();
  ASSERT_TRUE(display);
  Window main_window = None;
  ASSERT_TRUE(eventually([&] {
    const auto shown = shown_windows_of(display.get(), first.pid());
    if (shown.size() == 1) main_window = shown[0];
    return main_window != None;
  }));
  XUnmapWindow(display.get(), main_window);
  XSetInputFocus(display.get(), PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(display.get(), False);
  ASSERT_EQ(map_state_of(display.get(), main_window), IsUnmapped);
  ASSERT_FALSE(has_focus_within(display.get(), main_window));

  const auto second = start_to_end();
  EXPECT_EQ(second.exit_code, 0) << second.stderr_text;
  const auto token = app::read_activation_text(home_ / ".desktop-activate");
  EXPECT_TRUE(base::Uuid::parse(token)) << token;
  EXPECT_TRUE(eventually([&] { return count_of(trace(), "activate main") == 1; })) << trace();
  EXPECT_TRUE(eventually([&] { return map_state_of(display.get(), main_window) == IsViewable; }))
      << "the window is shown again";
  EXPECT_TRUE(eventually([&] { return has_focus_within(display.get(), main_window); }))
      << "the window has the keyboard focus";
  EXPECT_FALSE(must(first.try_wait(), "waits")) << "the first copy keeps running";
}

// After the owner is killed outright, the next start owns the data home.
TEST_F(DesktopGuiTest, KilledOwnerDoesNotBlockTheNextStart) {
  auto first = start();
  ASSERT_TRUE(eventually([&] { return ui_loaded(1); })) << trace();
  ASSERT_TRUE(first.kill().has_value());
  ASSERT_EQ(must(first.wait(), "reaps").signal, SIGKILL);

  auto next = start();
  EXPECT_TRUE(eventually([&] { return ui_loaded(2); })) << trace();
  EXPECT_FALSE(must(next.try_wait(), "waits")) << "the next copy owns the home and runs";
  EXPECT_EQ(start_to_end().exit_code, 0) << "a third start finds the home owned";
}

// Closing the window ends the process with 0 and leaves the data home free.
TEST_F(DesktopGuiTest, ClosingTheWindowEndsWithZeroAndFreesTheHome) {
  auto first = start();
  ASSERT_TRUE(eventually([&] { return ui_loaded(1); })) << trace();
  ASSERT_TRUE(close_windows_of(first.pid()));
  const auto status = must(first.wait_for(zelqa::testing::kHangLimit), "waits");
  ASSERT_TRUE(status.has_value()) << "the process ended";
  EXPECT_EQ(status->code, 0);

  auto next = start();
  EXPECT_TRUE(eventually([&] { return ui_loaded(2); })) << trace();
  EXPECT_FALSE(must(next.try_wait(), "waits"));
}

// A version change clears the web-view cache folders and the agent's session
// project cache and records the version; the same version leaves them alone.
TEST_F(DesktopGuiTest, VersionCheckAtStart) {
  struct Case {
    const char* name;
    std::string stored;
    bool cleared;
  };
  const Case cases[] = {
      {"older version", "0.0.0-old", true},
      {"corrupt record", std::string("\xff\xfe garbage", 10), true},
      {"same version with a line end", app_version() + "\n", false},
  };
  const auto profile = dir_ / "data" / "org.zelqa.desktop" / "EBWebView" / "Default";
  const std::filesystem::path caches[] = {profile / "Cache", profile / "Code Cache", profile / "GPUCache"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_);
    for (const auto& folder : caches) {
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "entry") << "cached";
    }
    std::filesystem::create_directories(root() / "dsh-home" / "storages");
    std::ofstream(root() / "dsh-home" / "storages" / "session_projcache.json") << "{}";
    std::ofstream(root() / ".app-version", std::ios::binary) << c.stored;

    auto child = start();
    ASSERT_TRUE(eventually([&] { return ui_loaded(1); })) << trace();
    for (const auto& folder : caches) EXPECT_EQ(std::filesystem::exists(folder), !c.cleared) << folder;
    EXPECT_EQ(std::filesystem::exists(root() / "dsh-home" / "storages" / "session_projcache.json"), !c.cleared);
    EXPECT_EQ(read_text(root() / ".app-version"), c.cleared ? app_version() : c.stored);
    ASSERT_TRUE(close_windows_of(child.pid()));
    ASSERT_TRUE(must(child.wait_for(zelqa::testing::kHangLimit), "waits").has_value());
  }
}

// A restart asked of a running copy lets the data home go before it starts
// the new copy with the same command line; the old copy ends with 0 while
// the new one, the real executable, owns the home and runs.
TEST_F(DesktopGuiTest, RestartHandsTheHomeToTheNewCopy) {
  for (const auto& [name, value] : env()) {
    if (value) {
      os::set_env(name, *value);
    } else {
      os::unset_env(name);
    }
  }
  ASSERT_THAT(app::acquire_instance_lock(home_), testing::HoldsValue(::testing::Eq(app::InstanceLock::owner)));
  std::optional<os::Child> new_copy;
  auto backend = std::make_unique<shell::HeadlessBackend>();
  auto* headless = backend.get();
  DesktopContext context = must(build_context(), "the context builds");
  restart_into_the_program(context, new_copy);
  auto old_copy = must(Desktop::create(std::move(backend), std::move(context)), "created");
  old_copy->shell().post_to_main([&] {
    headless->page_posts("ui", nlohmann::json{{"id", 1}, {"cmd", "plugin:process|restart"}}.dump() + "\n{}");
  });
  EXPECT_EQ(old_copy->run(), 0);
  ASSERT_TRUE(new_copy.has_value());
  // The old copy's headless view logged one load; the new copy's window adds one.
  EXPECT_TRUE(eventually([&] { return ui_loaded(2); })) << trace();
  EXPECT_FALSE(must(new_copy->try_wait(), "waits")) << "the new copy owns the home and runs";
  EXPECT_EQ(start_to_end().exit_code, 0) << "a further start finds the home owned";
}

}  // namespace
}  // namespace zelqa::desktop
