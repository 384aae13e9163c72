/*
 * Stands in for a real window system with plain in-memory records: windows and web views are map
 * entries keyed by label, and the methods update or read those entries. Events go to the
 * BackendEvents given to set_events. Page loads asked for by add_web_view and navigate travel
 * through a task queue that run drains on its calling thread, while close_window raises its events
 * directly. The page, window and dialog methods at the end play the part of the page, the desktop
 * and the user. Dialogs stay open until answer_file_dialog or answer_message_dialog supplies a
 * result.
 */
#include "shell/headless_backend.h"

#include <algorithm>

#include "shell/bridge_protocol.h"

namespace zelqa::shell {
namespace {

// Fits only the methods that return no value; the getters with a typed result build the same
// message themselves, so a change of wording has to be made there too.
base::Result<void> no_window(const std::string& label) {
  return base::fail("no window with the label `" + label + "`");
}

base::Result<void> no_view(const std::string& label) {
  return base::fail("no web view with the label `" + label + "`");
}

}  // namespace

// The constructing thread counts as the main thread until run is called, which hands that role to
// its own caller.
HeadlessBackend::HeadlessBackend() : main_thread_(std::this_thread::get_id()) {}

// The pointer is borrowed, so the object must stay alive while it is set. Null is allowed: the
// methods that raise events check for it first.
void HeadlessBackend::set_events(BackendEvents* events) { events_ = events; }

int HeadlessBackend::run(std::move_only_function<void()> on_ready) {
  main_thread_ = std::this_thread::get_id();
  // Forgets the code of an earlier run, so the loop can be started again. A quit made before this
  // point has no effect, while one made inside on_ready counts.
  exit_code_.reset();
  running_ = true;
  on_ready();
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::unique_lock lock(queue_mutex_);
      queue_wake_.wait(lock, [this] { return !queue_.empty() || exit_code_.has_value(); });
      // Tested before the queue, so quit wins over waiting tasks. With three tasks queued and the
      // first calling quit(2), run returns 2 and the other two stay in the queue for a later run.
      if (exit_code_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs after the lock is released, because a task may itself call post_to_main or quit, which
    // take the same mutex.
    task();
  }
  running_ = false;
  return *exit_code_;
}

void HeadlessBackend::quit(int code) {
  std::lock_guard lock(queue_mutex_);
  // The first code wins: quit(3) followed by quit(0) makes run return 3.
  if (!exit_code_) exit_code_ = code;
  queue_wake_.notify_all();
}

// Never runs the closure here, even on the main thread; it waits its turn behind the tasks queued
// earlier.
void HeadlessBackend::post_to_main(std::move_only_function<void()> closure) {
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(closure));
  queue_wake_.notify_all();
}

bool HeadlessBackend::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

base::Result<void> HeadlessBackend::create_window(const WindowOptions& options) {
  HeadlessWindow window;
  window.options = options;
  window.inner_size = options.inner_size;
  // A placement overrides the plain inner size: options of 800 by 600 with a placement of 1024 by
  // 768 open at 1024 by 768.
  if (options.placement) {
    window.x = options.placement->normal.x;
    window.y = options.placement->normal.y;
    window.inner_size = {options.placement->normal.width, options.placement->normal.height};
    window.maximized = options.placement->maximized;
  }
  // A second window with the same label replaces the first record rather than failing.
  windows_[options.label] = window;
  return base::ok();
}

bool HeadlessBackend::has_window(const std::string& label) const { return windows_.contains(label); }

base::Result<Size> HeadlessBackend::window_inner_size(const std::string& label) const {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return base::fail("no window with the label `" + label + "`");
  return it->second.inner_size;
}

base::Result<double> HeadlessBackend::window_scale_factor(const std::string& label) const {
  if (!windows_.contains(label)) return base::fail("no window with the label `" + label + "`");
  return 1.0;
}

base::Result<bool> HeadlessBackend::window_is_maximized(const std::string& label) const {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return base::fail("no window with the label `" + label + "`");
  return it->second.maximized;
}

base::Result<WindowPlacement> HeadlessBackend::window_placement(const std::string& label) const {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return base::fail("no window with the label `" + label + "`");
  const HeadlessWindow& window = it->second;
  // The rectangle is the unmaximised one, since maximize_window only sets a flag. A window of 800
  // by 600 that was maximised still reports 800 by 600, with maximized true.
  return WindowPlacement{{window.x, window.y, window.inner_size.width, window.inner_size.height}, window.maximized};
}

base::Result<void> HeadlessBackend::minimize_window(const std::string& label) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.minimized = true;
  return base::ok();
}

base::Result<void> HeadlessBackend::maximize_window(const std::string& label) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.maximized = true;
  return base::ok();
}

base::Result<void> HeadlessBackend::unmaximize_window(const std::string& label) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.maximized = false;
  return base::ok();
}

base::Result<void> HeadlessBackend::close_window(const std::string& label) {
  if (!windows_.contains(label)) return no_window(label);
  // Raised while the window and its views still exist, so the handler can query them. The close
  // goes on once it returns.
  if (events_) events_->on_window_event(label, WindowEvent::CloseRequested);
  // The window's views go before Destroyed is raised, so that handler finds neither the window nor
  // its views.
  std::erase_if(views_, [&](const auto& entry) { return entry.second.window_label == label; });
  windows_.erase(label);
  if (events_) events_->on_window_event(label, WindowEvent::Destroyed);
  if (windows_.empty() && events_) events_->on_last_window_closed();
  return base::ok();
}

base::Result<void> HeadlessBackend::request_user_attention(const std::string& label,
                                                           std::optional<AttentionKind> kind) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  // An empty kind withdraws the earlier request.
  it->second.attention = kind;
  return base::ok();
}

base::Result<void> HeadlessBackend::present_window(const std::string& label) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.minimized = false;
  ++it->second.presents;
  return base::ok();
}

base::Result<void> HeadlessBackend::add_web_view(const std::string& window_label, const WebViewSpec& spec) {
  const auto window = windows_.find(window_label);
  if (window == windows_.end()) return no_window(window_label);
  HeadlessWebView view;
  view.window_label = window_label;
  view.spec = spec;
  // The size is taken once, here: in a window of 800 by 600 a filling view gets {0, 0, 800, 600},
  // and a later place_window leaves those bounds as they are.
  view.bounds = spec.fill_window ? Rect{0, 0, window->second.inner_size.width, window->second.inner_size.height}
                                 : spec.bounds;
  views_[spec.label] = std::move(view);
  // A real view starts loading after it has been added, on a later turn of the loop.
  if (!spec.url.empty()) post_to_main([this, label = spec.label, url = spec.url] { page_loads(label, url); });
  return base::ok();
}

bool HeadlessBackend::has_web_view(const std::string& label) const { return views_.contains(label); }

std::vector<std::string> HeadlessBackend::web_view_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, view] : views_) labels.push_back(label);
  return labels;
}

base::Result<void> HeadlessBackend::navigate(const std::string& label, const std::string& url) {
  if (!views_.contains(label)) return no_view(label);
  // Success means only that the view exists and the load is queued. The navigation handler decides
  // later, and its refusal is not reported to this caller.
  post_to_main([this, label, url] { page_loads(label, url); });
  return base::ok();
}

base::Result<void> HeadlessBackend::set_web_view_bounds(const std::string& label, const Rect& bounds) {
  const auto it = views_.find(label);
  if (it == views_.end()) return no_view(label);
  it->second.bounds = bounds;
  return base::ok();
}

base::Result<void> HeadlessBackend::show_web_view(const std::string& label) {
  const auto it = views_.find(label);
  if (it == views_.end()) return no_view(label);
  it->second.visible = true;
  return base::ok();
}

base::Result<void> HeadlessBackend::hide_web_view(const std::string& label) {
  const auto it = views_.find(label);
  if (it == views_.end()) return no_view(label);
  it->second.visible = false;
  return base::ok();
}

base::Result<void> HeadlessBackend::set_web_view_background(const std::string& label, Color background) {
  const auto it = views_.find(label);
  if (it == views_.end()) return no_view(label);
  // Written into the stored spec, which from then on differs from the one passed to add_web_view.
  it->second.spec.background = background;
  return base::ok();
}

base::Result<void> HeadlessBackend::focus_web_view(const std::string& label) {
  const auto it = views_.find(label);
  if (it == views_.end()) return no_view(label);
  ++it->second.focuses;
  return base::ok();
}

base::Result<void> HeadlessBackend::close_web_view(const std::string& label) {
  // Raises no event and leaves the window open, even without views. A load still queued for this
  // label then finds no view and does nothing.
  if (views_.erase(label) == 0) return no_view(label);
  return base::ok();
}

base::Result<void> HeadlessBackend::evaluate_script(const std::string& label, const std::string& script) {
  const auto it = views_.find(label);
  if (it == views_.end()) return no_view(label);
  // Nothing is executed; scripts are kept in call order for later inspection.
  it->second.evaluated_scripts.push_back(script);
  return base::ok();
}

base::Result<void> HeadlessBackend::deliver_message(const std::string& label, const std::string& message_text) {
  // Delivered messages therefore land in evaluated_scripts too, in order with the plain scripts
  // and wrapped in the bridge's delivery script.
  return evaluate_script(label, bridge_delivery_script_for(message_text));
}

base::Result<void> HeadlessBackend::clear_web_view_caches(const std::string& label) {
  const auto it = views_.find(label);
  if (it == views_.end()) return no_view(label);
  ++it->second.cache_clears;
  return base::ok();
}

base::Result<void> HeadlessBackend::set_drag_regions(const std::string& label, const DragRegions& regions) {
  const auto it = views_.find(label);
  if (it == views_.end()) return no_view(label);
  it->second.drag_regions = regions;
  return base::ok();
}

void HeadlessBackend::show_file_dialog(
    const FileDialogOptions& options,
    std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
  // The options stay in this list after the answer, while the callback waits in a separate queue
  // that answering empties.
  file_dialogs_shown_.push_back(options);
  open_file_dialogs_.push_back(std::move(done));
}

void HeadlessBackend::show_message_dialog(const MessageDialogOptions& options,
                                          std::move_only_function<void(bool)> done) {
  message_dialogs_shown_.push_back(options);
  open_message_dialogs_.push_back(std::move(done));
}

void HeadlessBackend::page_posts(const std::string& label, std::string_view body) {
  if (events_ && views_.contains(label)) events_->on_script_message(label, body);
}

// Runs the whole load at once on the calling thread. Returns false when the view is gone, no
// events object is set, or the navigation is refused; a refusal leaves the old url in place and
// raises no load event.
bool HeadlessBackend::page_loads(const std::string& label, const std::string& url) {
  const auto it = views_.find(label);
  if (it == views_.end() || events_ == nullptr) return false;
  if (!events_->on_navigation(label, url)) return false;
  // Set before Started is raised, so both load handlers see the new address in the record.
  it->second.url = url;
  events_->on_page_load(label, {PageLoadKind::Started, url});
  events_->on_page_load(label, {PageLoadKind::Finished, url});
  return true;
}

// Only raises the event: sending Maximized does not set the window's maximized flag, and sending
// Destroyed does not remove it.
void HeadlessBackend::window_event(const std::string& label, WindowEvent event) {
  if (events_ && windows_.contains(label)) events_->on_window_event(label, event);
}

// Imitates a move or resize from outside; no event is raised, and an unknown label is ignored.
void HeadlessBackend::place_window(const std::string& label, double x, double y, Size inner_size) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.x = x;
  it->second.y = y;
  it->second.inner_size = inner_size;
}

bool HeadlessBackend::answer_file_dialog(std::optional<std::vector<std::filesystem::path>> answer) {
  if (open_file_dialogs_.empty()) return false;
  // Answers go to the oldest open dialog first. The callback is taken out of the queue before it
  // is called, so it can open another dialog without disturbing its own entry.
  auto done = std::move(open_file_dialogs_.front());
  open_file_dialogs_.pop_front();
  done(std::move(answer));
  return true;
}

bool HeadlessBackend::answer_message_dialog(bool accepted) {
  if (open_message_dialogs_.empty()) return false;
  auto done = std::move(open_message_dialogs_.front());
  open_message_dialogs_.pop_front();
  done(accepted);
  return true;
}

}  // namespace zelqa::shell
