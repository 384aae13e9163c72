/*
 * Connects page scripts, application code and a window backend. Page messages reach
 * on_script_message through Events; each is answered by a built-in command on the window thread or
 * handed to the invoke handler on the blocking pool, and answers return through a Responder and
 * the shared Sink. Calls that change windows or views go through on_main, which runs them at once
 * on the window thread or posts them there, so their strings are captured by value. Calls that
 * return a value assert that they are on that thread. Hooks and the invoke handler are set before
 * run, which drives set-up, the event loop, the exit hook and a possible relaunch, in that order.
 */
#include "shell/window_shell.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "base/thread_role.h"
#include "os/environment.h"
#include "shell/bridge_protocol.h"
#include "shell/invoke_arguments.h"

namespace zelqa::shell {
namespace {

constexpr const char* kRequestUserAttention = "plugin:window|request_user_attention";
// The page script below spells this name out for itself, so both strings must change together;
// otherwise its reports miss the built-in table and fall through to the invoke handler.
constexpr const char* kSetDragRegions = "plugin:window|set_drag_regions";
// More rectangles than any title bar has; a page sending more is cut off.
constexpr std::size_t kMaxDragRects = 64;

// Reports the page's drag regions, as rectangles in the view, whenever they
// change: on layout changes of the marked elements and on changes to the
// document. Nothing is sent while nothing is marked.
constexpr const char* kDragRegionScript = R"js((() => {
  const MARK = '[data-window-drag]';
  const CONTROLS = 'button, a[href], input, select, textarea, [contenteditable=""], ' +
                   '[contenteditable=true], [role=button], [tabindex], [data-window-no-drag]';
  const box = (element) => {
    const r = element.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? [r.left, r.top, r.width, r.height] : null;
  };
  let last = '[[],[]]';
  const report = () => {
    const drag = [];
    const exclude = [];
    for (const region of document.querySelectorAll(MARK)) {
      const r = box(region);
      if (!r) continue;
      drag.push(r);
      for (const control of region.querySelectorAll(CONTROLS)) {
        const c = box(control);
        if (c) exclude.push(c);
      }
    }
    const text = JSON.stringify([drag, exclude]);
    if (text === last) return;
    last = text;
    window.zelqa.invoke('plugin:window|set_drag_regions', {drag, exclude}).catch(() => {});
  };
  let queued = false;
  const schedule = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => { queued = false; report(); });
  };
  const sizes = new ResizeObserver(schedule);
  const watch = () => {
    sizes.disconnect();
    for (const region of document.querySelectorAll(MARK)) sizes.observe(region);
    schedule();
  };
  const start = () => {
    new MutationObserver(watch).observe(document.documentElement,
        {subtree: true, childList: true, attributes: true, attributeFilter: ['data-window-drag', 'class', 'style', 'hidden']});
    addEventListener('resize', schedule);
    watch();
  };
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start, {once: true});
  } else {
    start();
  }
})();)js";

// A rectangle as the drag-region script sends it: [x, y, width, height].
base::FieldResult<Rect> read_rect(const nlohmann::json& value) {
  // Needs exactly four finite numbers with sizes of zero or more: [0, 0, 800, 32] becomes a strip
  // 800 wide and 32 high, while [0, 0, 800] fails on its count.
  auto numbers = base::read_list(value, base::read_f64, "a rectangle");
  if (!numbers) return std::unexpected(std::move(numbers).error());
  if (numbers->size() != 4) return base::field_fail(base::invalid_value_text(value, "a rectangle"));
  for (const double n : *numbers) {
    // An infinite width or height would make rect_contains true for everything beyond the
    // rectangle's origin, and a NaN would make it false everywhere.
    if (!std::isfinite(n)) return base::field_fail(base::invalid_value_text(value, "a rectangle"));
  }
  const auto& n = *numbers;
  // Only the sizes are checked for sign. A region scrolled partly out of view has a negative x or
  // y and is still valid.
  if (n[2] < 0 || n[3] < 0) return base::field_fail(base::invalid_value_text(value, "a rectangle"));
  return Rect{n[0], n[1], n[2], n[3]};
}

base::FieldResult<std::vector<Rect>> read_rects(const nlohmann::json& value) {
  auto rects = base::read_list(value, read_rect, "a list of rectangles");
  // Each list is cut on its own and the first entries stay: of 70 drag rectangles the last 6 have
  // no effect, whatever the length of the exclude list.
  if (rects && rects->size() > kMaxDragRects) rects->resize(kMaxDragRects);
  return rects;
}

// An empty HOME counts as unset, since joining a relative fallback to it would give a path that
// depends on the working directory.
std::filesystem::path home_folder() {
  if (auto home = os::get_env("HOME"); home && !home->empty()) return *home;
  return std::filesystem::temp_directory_path();
}

// The per-user folder from an XDG variable, else its usual place in the home.
std::filesystem::path xdg_folder(const char* variable, const char* fallback) {
  // A relative value is passed over because it would point somewhere else whenever the working
  // directory differs. With HOME=/home/u, an XDG_DATA_HOME of "data" therefore yields
  // /home/u/.local/share, while "/srv/data" is used as it stands.
  if (auto value = os::get_env(variable); value && !value->empty() &&
                                          std::filesystem::path(*value).is_absolute()) {
    return *value;
  }
  return home_folder() / fallback;
}

// The kernel ends each argument with a NUL byte, so the text is split at the NULs and empty
// arguments survive: "app\0\0-v\0" gives "app", "" and "-v". If the file cannot be read the result
// is an empty list.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  std::string current;
  for (char c : text) {
    if (c == '\0') {
      argv.push_back(std::move(current));
      // A moved-from string has an unspecified value; clearing it gives the next argument a known
      // empty start.
      current.clear();
    } else {
      current += c;
    }
  }
  return argv;
}

// Starts this program's executable again with the given arguments and the present environment. The
// pointer arrays only borrow the strings, so argv and the environment snapshot must stay alive
// until posix_spawn returns. The const_casts serve its signature; it does not write to the
// strings.
base::Result<void> relaunch_self(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of both arrays by a null pointer, so each gets one after its last
  // entry.
  args.push_back(nullptr);
  const auto environment = os::environment_snapshot();
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // The path is /proc/self/exe rather than argv[0], so the start does not depend on the working
  // directory or on PATH. posix_spawn returns the error number itself instead of setting errno,
  // which is why rc goes into the message.
  const int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), envp.data());
  if (rc != 0) return base::fail("unable to restart the application: " + base::os_error_text(rc));
  // The new copy outlives this process; it is not waited for.
  return base::ok();
}

}  // namespace

std::string_view drag_region_script() { return kDragRegionScript; }

// Delivers bridge messages to pages. Holds the shell weakly by pointer: the
// shell clears it on destruction, after which late answers are dropped.
class WindowShell::Sink : public BridgeSink {
 public:
  explicit Sink(WindowShell* shell) : shell_(shell) {}

  // May be called from any thread, as a Responder can be used on the pool. The lock is held across
  // the call into the shell, so detach, and with it the shell's destruction, waits until the call
  // is over.
  void deliver(const std::string& view_label, nlohmann::ordered_json message) override {
    std::lock_guard lock(mutex_);
    if (shell_ == nullptr) return;
    shell_->deliver_message(view_label, dump_json(message));
  }

  // Once this returns, no deliver is still using the shell and later ones do nothing.
  void detach() {
    std::lock_guard lock(mutex_);
    shell_ = nullptr;
  }

  // Gives the number of the page a view now shows, so that something tied to one page can tell
  // when another has taken its place. The number is 0 before a first page has started, and kNoPage
  // once the shell is gone.
  std::uint64_t page_of(const std::string& view_label) override {
    std::lock_guard lock(mutex_);
    if (shell_ == nullptr) return kNoPage;
    const auto page = pages_.find(view_label);
    return page == pages_.end() ? 0 : page->second;
  }

  // The view starts another page or closes: the channels of the page it
  // showed are gone.
  void next_page(const std::string& view_label) {
    std::lock_guard lock(mutex_);
    // The entry starts at 0 and is not erased when the view closes, so numbers do not repeat for a
    // label: a view closed on page 3 leaves 4, and the first page of a new view with that label is
    // 5.
    ++pages_[view_label];
  }

 private:
  // The largest 64-bit value, which a count going up from 0 does not reach in practice, so it
  // cannot be mistaken for a real page.
  static constexpr std::uint64_t kNoPage = ~std::uint64_t{0};

  // Guards both the shell pointer and the page numbers, which the window thread changes while pool
  // threads may be reading them.
  std::mutex mutex_;
  WindowShell* shell_;
  std::map<std::string, std::uint64_t> pages_;
};

// Passes the backend's callbacks on to the shell's private parts. The shell owns this object and
// the backend is given only a raw pointer to it.
class WindowShell::Events : public BackendEvents {
 public:
  explicit Events(WindowShell& shell) : shell_(shell) {}

  void on_script_message(const std::string& view_label, std::string_view body) override {
    shell_.on_script_message(view_label, body);
  }

  void on_page_load(const std::string& view_label, const PageLoadEvent& event) override {
    // The number moves on before the hook runs, so anything the hook does already counts towards
    // the new page. Later stages of the same load leave it unchanged.
    if (event.kind == PageLoadKind::Started) shell_.sink_->next_page(view_label);
    if (shell_.page_load_hook_) shell_.page_load_hook_(view_label, event);
  }

  bool on_navigation(const std::string& view_label, const std::string& url) override {
    const auto filter = shell_.navigation_filters_.find(view_label);
    // A view without a filter, or with an empty one, may go anywhere; calling an empty
    // std::function would throw.
    if (filter == shell_.navigation_filters_.end() || !filter->second) return true;
    return filter->second(url);
  }

  void on_window_event(const std::string& window_label, WindowEvent event) override {
    if (shell_.window_listener_) shell_.window_listener_(window_label, event);
  }

  // Ends the loop with code 0, which run returns unless a restart was asked for.
  void on_last_window_closed() override { shell_.backend_->quit(0); }

 private:
  WindowShell& shell_;
};

// Refuses a null backend or pool here because the constructor and later calls use them without
// checking. Gaps in the config are filled before it is moved into the shell, so a restart finds
// both a command line and a way to start it.
base::Result<std::unique_ptr<WindowShell>> WindowShell::create(std::unique_ptr<Backend> backend,
                                                               std::shared_ptr<BlockingPool> pool,
                                                               ShellConfig config) {
  if (!backend) return base::fail("the window shell has no backend");
  if (!pool) return base::fail("the window shell has no blocking pool");
  if (config.argv.empty()) config.argv = own_command_line();
  if (!config.relaunch) config.relaunch = relaunch_self;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<WindowShell>(new WindowShell(std::move(backend), std::move(pool), std::move(config)));
}

WindowShell::WindowShell(std::unique_ptr<Backend> backend, std::shared_ptr<BlockingPool> pool,
                         ShellConfig config)
    : backend_(std::move(backend)), pool_(std::move(pool)), config_(std::move(config)) {
  // With the default app_id, HOME=/home/u and no XDG variables set, the data folder is
  // /home/u/.local/share/org.zelqa.desktop and the cache folder /home/u/.cache/org.zelqa.desktop.
  default_data_dir_ = xdg_folder("XDG_DATA_HOME", ".local/share") / config_.app_id;
  default_cache_dir_ = xdg_folder("XDG_CACHE_HOME", ".cache") / config_.app_id;
  events_ = std::make_unique<Events>(*this);
  sink_ = std::make_shared<Sink>(this);
  // Comes after events_ and sink_ are built, because a callback may use both.
  backend_->set_events(events_.get());

  // The page asks for (value an object) or withdraws (value null) the user's
  // attention on a window; the agent view's approval hook relies on it.
  register_builtin_command(kRequestUserAttention, [this](const std::string&, const nlohmann::json& args,
                                                         Responder responder) {
    auto label = read_argument(args, {kRequestUserAttention, "label"}, base::read_string);
    if (!label) {
      std::move(responder).reject(std::move(label).error().message);
      return;
    }
    std::optional<AttentionKind> kind;
    const auto value = args.find("value");
    if (value != args.end() && value->is_object()) {
      const auto type = value->find("type");
      // An object whose type is exactly "Informational" gives the milder kind; any other object,
      // even an empty one, counts as Critical. A null, missing or non-object value leaves kind
      // empty, which withdraws the request.
      kind = (type != value->end() && *type == "Informational") ? AttentionKind::Informational
                                                                 : AttentionKind::Critical;
    }
    const std::string& window = *label;
    // The outcome is dropped on purpose of the call's contract: the page gets null as its answer
    // whether or not the window exists.
    if (backend_->has_window(window)) (void)backend_->request_user_attention(window, kind);
    std::move(responder).resolve(nullptr);
  });

  // The page reports where its own title bar moves the window; the regions
  // belong to the view the report came through.
  register_builtin_command(kSetDragRegions, [this](const std::string& view_label, const nlohmann::json& args,
                                                   Responder responder) {
    auto drag = read_argument(args, {kSetDragRegions, "drag"}, read_rects);
    if (!drag) {
      std::move(responder).reject(std::move(drag).error().message);
      return;
    }
    // Both lists are read before the backend is touched, so a malformed exclude list rejects the
    // call and leaves the regions set earlier in force.
    auto exclude = read_argument(args, {kSetDragRegions, "exclude"}, read_rects);
    if (!exclude) {
      std::move(responder).reject(std::move(exclude).error().message);
      return;
    }
    if (backend_->has_web_view(view_label)) {
      (void)backend_->set_drag_regions(view_label, DragRegions{std::move(*drag), std::move(*exclude)});
    }
    std::move(responder).resolve(nullptr);
  });
  // Being added in the constructor, it comes first among the plug-in scripts; add_web_view puts
  // the bridge ahead of them all, and this script calls window.zelqa.invoke.
  add_plugin_script(kDragRegionScript);
}

// Responders on the pool share ownership of the sink and can outlive the shell. Detaching first
// makes their late answers fall away instead of reaching a destroyed object.
WindowShell::~WindowShell() { sink_->detach(); }

void WindowShell::set_invoke_handler(InvokeHandler handler) {
  // Kept behind a shared pointer so that each pool task holds its own reference, and a running
  // call keeps its handler alive even if the shell goes away.
  invoke_handler_ = std::make_shared<const InvokeHandler>(std::move(handler));
}
void WindowShell::set_page_load_hook(PageLoadHook hook) { page_load_hook_ = std::move(hook); }
void WindowShell::set_window_event_listener(WindowEventListener listener) {
  window_listener_ = std::move(listener);
}
void WindowShell::set_exit_hook(std::function<void()> hook) { exit_hook_ = std::move(hook); }
void WindowShell::set_restart_hook(std::function<void()> hook) { restart_hook_ = std::move(hook); }
void WindowShell::register_builtin_command(std::string name, BuiltinCommand command) {
  // A later registration under the same name replaces the earlier one, including the two made by
  // the constructor.
  builtins_[std::move(name)] = std::move(command);
}
void WindowShell::add_plugin_script(std::string script) { plugin_scripts_.push_back(std::move(script)); }

// Blocks until the loop ends. When set-up fails, the loop is told to quit with 101 and the thread
// is never marked as the window thread, but the exit hook below still runs.
int WindowShell::run(std::move_only_function<base::Result<void>()> setup) {
  const int code = backend_->run([this, setup = std::move(setup)]() mutable {
    if (auto result = setup(); !result) {
      std::fprintf(stderr, "error while running the set-up hook: %s\n", result.error().message.c_str());
      backend_->quit(101);
      return;
    }
    // From here the loop serves windows, and nothing on this thread may wait.
    // The set-up runs before the first window shows, the exit hook after the
    // last has gone: those may.
    base::mark_window_thread(true);
  });
  // The loop is over, so the mark is taken off before the exit hook, which is allowed to wait.
  base::mark_window_thread(false);
  if (exit_hook_) exit_hook_();
  // Starting the new copy comes after the exit hook, so whatever that hook saves or releases is
  // done before the copy runs. A failed start is only written to standard error; the code is 0
  // either way.
  if (restart_requested_) {
    if (auto relaunched = config_.relaunch(config_.argv); !relaunched) {
      std::fprintf(stderr, "%s\n", relaunched.error().message.c_str());
    }
    return 0;
  }
  return code;
}

void WindowShell::post_to_main(std::move_only_function<void()> closure) {
  backend_->post_to_main(std::move(closure));
}

bool WindowShell::is_main_thread() const { return backend_->is_main_thread(); }

void WindowShell::assert_main_thread() const {
  ZELQA_ASSERT(is_main_thread(), "this must run on the window thread");
}

void WindowShell::assert_not_main_thread() const {
  ZELQA_ASSERT(!is_main_thread(), "this blocks and must not run on the window thread");
}

// On the window thread the action has finished when this returns, and it runs ahead of closures
// still queued from other threads. Elsewhere it returns without waiting, so the caller learns
// nothing of the outcome.
void WindowShell::on_main(std::move_only_function<void()> action) {
  if (is_main_thread()) {
    action();
  } else {
    backend_->post_to_main(std::move(action));
  }
}

void WindowShell::exit(int code) {
  // Posted even from the window thread, unlike the calls that use on_main, so the code asking for
  // the exit is not cut into by the quit.
  backend_->post_to_main([this, code] { backend_->quit(code); });
}

void WindowShell::restart() {
  // Set before posting, so run sees it however the loop ends: if exit(3) gets in first, the
  // program still restarts and run returns 0. It is atomic because any thread may ask.
  restart_requested_ = true;
  backend_->post_to_main([this] {
    if (restart_hook_) restart_hook_();
    backend_->quit(0);
  });
}

void WindowShell::emit(std::optional<std::string> view_label, std::string event,
                       nlohmann::ordered_json payload) {
  on_main([this, view_label = std::move(view_label), event = std::move(event),
           payload = std::move(payload)]() mutable {
    // The text is built once on the window thread and reused for every view, so a broadcast to
    // five views serialises the payload once.
    const std::string message = dump_json(event_message(event, std::move(payload)));
    if (view_label) {
      // An event for a view that has closed in the meantime is dropped without a word to the
      // sender.
      if (backend_->has_web_view(*view_label)) (void)backend_->deliver_message(*view_label, message);
      return;
    }
    for (const auto& label : backend_->web_view_labels()) (void)backend_->deliver_message(label, message);
  });
}

void WindowShell::evaluate_script(std::string view_label, std::string script) {
  on_main([this, view_label = std::move(view_label), script = std::move(script)] {
    (void)backend_->evaluate_script(view_label, script);
  });
}

void WindowShell::deliver_message(std::string view_label, std::string message_text) {
  on_main([this, view_label = std::move(view_label), message_text = std::move(message_text)] {
    (void)backend_->deliver_message(view_label, message_text);
  });
}

void WindowShell::navigate(std::string view_label, std::string url) {
  on_main([this, view_label = std::move(view_label), url = std::move(url)] {
    (void)backend_->navigate(view_label, url);
  });
}

void WindowShell::set_web_view_bounds(std::string view_label, Rect bounds) {
  on_main([this, view_label = std::move(view_label), bounds] {
    (void)backend_->set_web_view_bounds(view_label, bounds);
  });
}

void WindowShell::show_web_view(std::string view_label) {
  on_main([this, view_label = std::move(view_label)] { (void)backend_->show_web_view(view_label); });
}

void WindowShell::hide_web_view(std::string view_label) {
  on_main([this, view_label = std::move(view_label)] { (void)backend_->hide_web_view(view_label); });
}

void WindowShell::focus_web_view(std::string view_label) {
  on_main(
      [this, view_label = std::move(view_label)] { (void)backend_->focus_web_view(view_label); });
}

void WindowShell::set_web_view_background(std::string view_label, Color background) {
  on_main([this, view_label = std::move(view_label), background] {
    if (backend_->has_web_view(view_label)) (void)backend_->set_web_view_background(view_label, background);
  });
}

void WindowShell::close_web_view(std::string view_label) {
  on_main([this, view_label = std::move(view_label)] {
    // Keeps a second close, or an unknown label, from moving the page number on or removing a
    // filter.
    if (!backend_->has_web_view(view_label)) return;
    (void)backend_->close_web_view(view_label);
    // Gives the label a new page number, so what belonged to the closed page no longer matches a
    // later view with the same label.
    sink_->next_page(view_label);
    // A view made later under the same label brings its own filter.
    navigation_filters_.erase(view_label);
  });
}

void WindowShell::clear_web_view_caches(std::string view_label) {
  on_main([this, view_label = std::move(view_label)] { (void)backend_->clear_web_view_caches(view_label); });
}

void WindowShell::minimize_window(std::string window_label) {
  on_main([this, window_label = std::move(window_label)] { (void)backend_->minimize_window(window_label); });
}

void WindowShell::maximize_window(std::string window_label) {
  on_main([this, window_label = std::move(window_label)] { (void)backend_->maximize_window(window_label); });
}

void WindowShell::unmaximize_window(std::string window_label) {
  on_main([this, window_label = std::move(window_label)] { (void)backend_->unmaximize_window(window_label); });
}

void WindowShell::close_window(std::string window_label) {
  on_main([this, window_label = std::move(window_label)] { (void)backend_->close_window(window_label); });
}

void WindowShell::request_user_attention(std::string window_label, std::optional<AttentionKind> kind) {
  on_main([this, window_label = std::move(window_label), kind] {
    (void)backend_->request_user_attention(window_label, kind);
  });
}

void WindowShell::present_window(std::string window_label) {
  on_main([this, window_label = std::move(window_label)] { (void)backend_->present_window(window_label); });
}

void WindowShell::show_file_dialog(
    FileDialogOptions options,
    std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
  // The callback can only be moved, so the closure is mutable and hands it on; it must therefore
  // run no more than once.
  on_main([this, options = std::move(options), done = std::move(done)]() mutable {
    backend_->show_file_dialog(options, std::move(done));
  });
}

void WindowShell::show_message_dialog(MessageDialogOptions options, std::move_only_function<void(bool)> done) {
  on_main([this, options = std::move(options), done = std::move(done)]() mutable {
    backend_->show_message_dialog(options, std::move(done));
  });
}

// Returns its result directly and so cannot be posted; it must be called on the window thread. The
// label is checked first because it is the key by which every later call finds the window.
base::Result<void> WindowShell::create_window(const WindowOptions& options) {
  assert_main_thread();
  if (backend_->has_window(options.label)) {
    return base::fail("a window with the label `" + options.label + "` already exists");
  }
  return backend_->create_window(options);
}

bool WindowShell::has_window(const std::string& label) const {
  assert_main_thread();
  return backend_->has_window(label);
}

bool WindowShell::has_web_view(const std::string& label) const {
  assert_main_thread();
  return backend_->has_web_view(label);
}

base::Result<Size> WindowShell::window_inner_size(const std::string& label) const {
  assert_main_thread();
  return backend_->window_inner_size(label);
}

base::Result<double> WindowShell::window_scale_factor(const std::string& label) const {
  assert_main_thread();
  return backend_->window_scale_factor(label);
}

base::Result<bool> WindowShell::window_is_maximized(const std::string& label) const {
  assert_main_thread();
  return backend_->window_is_maximized(label);
}

base::Result<WindowPlacement> WindowShell::window_placement(const std::string& label) const {
  assert_main_thread();
  return backend_->window_placement(label);
}

bool WindowShell::system_prefers_dark() const {
  assert_main_thread();
  return backend_->system_prefers_dark();
}

// Checks the labels, turns the options into a backend spec and installs the navigation filter
// before the backend makes the view. Both labels are checked before any state changes, so those
// failures leave nothing to undo.
base::Result<void> WindowShell::add_web_view(const std::string& window_label, WebViewOptions options) {
  assert_main_thread();
  if (!backend_->has_window(window_label)) {
    return base::fail("no window with the label `" + window_label + "`");
  }
  if (backend_->has_web_view(options.label)) {
    return base::fail("a web view with the label `" + options.label + "` already exists");
  }
  WebViewSpec spec;
  spec.label = options.label;
  spec.url = std::move(options.url);
  // Views without a folder of their own share the shell's default data and cache folders. A view
  // given /srv/a keeps its data there and its cache in /srv/a/cache, apart from the others.
  if (options.data_dir.empty()) {
    spec.data_dir = default_data_dir_;
    spec.cache_dir = default_cache_dir_;
  } else {
    spec.data_dir = options.data_dir;
    spec.cache_dir = options.data_dir / "cache";
  }
  // The order matters: the bridge first, then the plug-in scripts in the order they were added,
  // then the view's own scripts, so later ones can rely on earlier ones.
  spec.init_scripts.push_back(bridge_init_script());
  spec.init_scripts.insert(spec.init_scripts.end(), plugin_scripts_.begin(), plugin_scripts_.end());
  for (auto& script : options.init_scripts) spec.init_scripts.push_back(std::move(script));
  spec.bounds = options.bounds;
  spec.fill_window = options.fill_window;
  spec.background = options.background;
  spec.context_menu = options.context_menu;
  // Must be read before the filter is moved out below, since a moved-from std::function may be
  // empty or not.
  spec.has_navigation_filter = static_cast<bool>(options.navigation_filter);
  // Installed before the view exists: its very first navigation is filtered too.
  if (options.navigation_filter) navigation_filters_[options.label] = std::move(options.navigation_filter);
  auto added = backend_->add_web_view(window_label, spec);
  // Without this, a filter left over from a failed attempt would apply to a later view of the same
  // label that brings none.
  if (!added) navigation_filters_.erase(options.label);
  return added;
}

// Runs on the window thread for each message a page posts. The view label comes from the backend
// and not from the message, so a page cannot speak for another view.
void WindowShell::on_script_message(const std::string& view_label, std::string_view body) {
  auto request = parse_bridge_message(body);
  // A message without a usable header cannot be answered; the bridge script
  // never sends one, so it comes from page code posting on its own.
  if (!request) return;
  // Made before the arguments are looked at, so that bad arguments can be answered with a
  // rejection under the request's own id.
  Responder responder(view_label, request->id, sink_);
  if (!request->args) {
    std::move(responder).reject(request->args.error().message);
    return;
  }
  // Built-ins are looked up first, so a name registered here never reaches the invoke handler.
  // They run at once on the window thread and must not block.
  if (const auto builtin = builtins_.find(request->name); builtin != builtins_.end()) {
    builtin->second(view_label, *request->args, std::move(responder));
    return;
  }
  if (!invoke_handler_) {
    std::move(responder).reject("no command handler is installed");
    return;
  }
  // The task owns all it needs: the label is copied because the reference ends with this callback,
  // the name and arguments are moved, and the handler is shared.
  pool_->spawn([handler = invoke_handler_, view_label, name = std::move(request->name),
                args = std::move(request->args).value(), responder = std::move(responder)]() mutable {
    try {
      (*handler)(std::move(view_label), std::move(name), std::move(args), std::move(responder));
    } catch (...) {
      // The responder was moved into the handler; its destruction during the
      // unwinding has already rejected the call.
    }
  });
}

}  // namespace zelqa::shell
