/*
 * Adapts the shell's Backend interface to a C function table that a separately loaded GTK module
 * hands over. load_gtk_backend looks up the module's entry symbol, checks the table's version and
 * size, and then has the module create a backend, whose handle goes with the later calls. Going
 * out, C++ options become plain C structs and texts, and a status code with an ErrorText becomes a
 * Result. Coming back, the module calls static functions with the adapter as user pointer, and
 * these forward to the BackendEvents set by set_events. Tasks and dialog answers cross as heap
 * objects, which the matching callback frees.
 */
#include "shell/gtk_module.h"

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/callback_fence.h"

namespace zelqa::shell {
namespace {

#ifdef ZELQA_SHELL_GTK_MODULE_BUILD_PATH
constexpr const char* kGtkModuleBuildPath = ZELQA_SHELL_GTK_MODULE_BUILD_PATH;
#else
// Without a build path both names given to SharedModule are the same file name, so the second adds
// no other place to look.
constexpr const char* kGtkModuleBuildPath = kGtkModuleFileName;
#endif

// Made on the first call and kept until the process ends, so the function pointers a backend took
// from the module stay good for as long as this object holds it. C++ makes the first call's
// initialisation thread-safe.
os::SharedModule& gtk_module() {
  static os::SharedModule module(kGtkModuleFileName, kGtkModuleBuildPath);
  return module;
}

using Task = std::move_only_function<void()>;
using FileDialogDone =
    std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)>;
using MessageDialogDone = std::move_only_function<void(bool)>;

// Makes an owned copy, so the result does not depend on the module's memory once the callback
// returns.
std::string to_string(ZelqaShellText text) { return std::string(text_view(text)); }

ZelqaShellRect c_rect(const Rect& rect) { return {rect.x, rect.y, rect.width, rect.height}; }

// No colour becomes all zeroes, which as a colour is black. The receiver therefore has to read the
// has_background flag next to it to tell "none" from a real black.
ZelqaShellColor c_color(const std::optional<Color>& color) {
  return color ? ZelqaShellColor{color->red, color->green, color->blue} : ZelqaShellColor{};
}

// The reason a module call gives when it fails, copied on this side.
class ErrorText {
 public:
  ErrorText() = default;
  // error_ holds the address of this object as its context. A copy would carry the old address,
  // and a reason reported through it would land in the wrong object.
  ErrorText(const ErrorText&) = delete;
  ErrorText& operator=(const ErrorText&) = delete;

  // The pointer leads back to this object, so the ErrorText has to live until the module call it
  // is passed to has returned.
  ZelqaShellError* get() { return &error_; }

  // The fallback stands in when the module failed without giving a reason, or when the reason
  // could not be copied. In both cases text_ is empty.
  std::unexpected<base::Error> failure(
      std::string_view fallback = "the window shell failed") const {
    return base::fail(text_.empty() ? std::string(fallback) : text_);
  }

  // The code alone decides between success and failure. A reason reported alongside kZelqaShellOk
  // is ignored.
  base::Result<void> status(int code) const {
    if (code == kZelqaShellOk) return base::ok();
    return failure();
  }

 private:
  // Called by the module during the failing call. The text is copied at once into text_, and a
  // second report in the same call replaces the first.
  static void report(void* context, ZelqaShellText text) noexcept {
    auto* self = static_cast<ErrorText*>(context);
    // Out of memory leaves the fallback text.
    run_fenced("a failure's reason", [&] { self->text_.assign(text_view(text)); });
  }

  std::string text_;
  ZelqaShellError error_{this, &ErrorText::report};
};

// Must pass before anything else in the table is used, since a table of another layout would have
// its function pointers at other offsets. The match is exact both ways: a newer module is refused
// just as an older one is.
base::Result<void> check_api(const ZelqaShellGtkApi* api) {
  if (api == nullptr) return base::fail("the window shell module gave no function table");
  if (api->version != kZelqaShellGtkApiVersion) {
    return base::fail(
        "the window shell module does not match this program: it was built for version " +
        std::to_string(api->version) + " of the module contract, this program needs version " +
        std::to_string(kZelqaShellGtkApiVersion));
  }
  // Catches a table whose layout changed while its version number did not, for instance one with a
  // function added at the end.
  if (api->size != sizeof(ZelqaShellGtkApi)) {
    return base::fail(
        "the window shell module does not match this program: its function table has " +
        std::to_string(api->size) + " bytes where this program expects " +
        std::to_string(sizeof(ZelqaShellGtkApi)));
  }
  return base::ok();
}

// Codes cross the boundary as plain ints, so one without a counterpart here is possible. It gives
// nullopt, and window_event then drops it instead of passing on a wrong event.
std::optional<WindowEvent> window_event_of(int event) {
  switch (event) {
    case kZelqaShellWindowFocused:
      return WindowEvent::Focused;
    case kZelqaShellWindowUnfocused:
      return WindowEvent::Unfocused;
    case kZelqaShellWindowCloseRequested:
      return WindowEvent::CloseRequested;
    case kZelqaShellWindowDestroyed:
      return WindowEvent::Destroyed;
    case kZelqaShellWindowMaximized:
      return WindowEvent::Maximized;
    case kZelqaShellWindowRestored:
      return WindowEvent::Restored;
    default:
      return std::nullopt;
  }
}

// The Backend that WindowShell runs on, over the module's C table. Every
// function the module calls back is a fence: what the shell's handlers throw
// stops here, never in GTK's frames.
class GtkModuleBackend final : public Backend {
 public:
  // The constructing thread is recorded as the main thread, and run() asserts against it. The
  // object therefore has to be made on the thread that will run the loop.
  explicit GtkModuleBackend(const ZelqaShellGtkApi* api)
      : api_(api), main_thread_(std::this_thread::get_id()) {}

  ~GtkModuleBackend() override {
    // handle_ is still null when start() was not called or failed, and then there is nothing for
    // the module to destroy.
    if (handle_ != nullptr) api_->destroy(handle_);
  }

  // Makes the module's backend, which raises its events on this object.
  base::Result<void> start() {
    // The struct itself may go when start() returns, as GtkBackend holds its events by value. The
    // user pointer is this object, which must therefore stay at one address until destroy.
    const ZelqaShellGtkEvents events{
        .user = this,
        .script_message = &GtkModuleBackend::script_message,
        .page_load = &GtkModuleBackend::page_load,
        .navigation = &GtkModuleBackend::navigation,
        .window_event = &GtkModuleBackend::window_event,
        .last_window_closed = &GtkModuleBackend::last_window_closed,
    };
    ErrorText error;
    handle_ = api_->create(&events, error.get());
    if (handle_ == nullptr) return error.failure("the window shell could not start");
    return base::ok();
  }

  // The pointer is borrowed. While it is null, events are dropped and navigations are allowed.
  void set_events(BackendEvents* events) override { events_ = events; }

  int run(std::move_only_function<void()> on_ready) override {
    ZELQA_ASSERT(is_main_thread(), "the event loop must run on the thread that started GTK");
    // Queued before the loop starts, so on_ready runs as a task from inside the running loop,
    // behind the same fence as other tasks.
    post_to_main(std::move(on_ready));
    return api_->run(handle_);
  }

  void quit(int code) override { api_->quit(handle_, code); }

  void post_to_main(std::move_only_function<void()> closure) override {
    // Ownership of the new Task goes to the module, which calls run_task for it either way: with
    // run = 1 to do the work, or with run = 0 when it cannot take the task on. Because run_task
    // frees it in both cases, nothing is kept here. May be called from any thread.
    api_->post(handle_, &GtkModuleBackend::run_task, new Task(std::move(closure)));
  }

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  base::Result<void> create_window(const WindowOptions& options) override {
    // Optional values travel as a flag plus a value that is zero when absent. With no
    // min_inner_size, for example, has_min_size, min_width and min_height are all 0, and the flag
    // is what tells this from a real size.
    const ZelqaShellWindowOptions c_options{
        .label = c_text(options.label),
        .title = c_text(options.title),
        .width = options.inner_size.width,
        .height = options.inner_size.height,
        .has_min_size = options.min_inner_size.has_value() ? 1 : 0,
        .min_width = options.min_inner_size ? options.min_inner_size->width : 0,
        .min_height = options.min_inner_size ? options.min_inner_size->height : 0,
        .decorated = options.decorated ? 1 : 0,
        .has_placement = options.placement.has_value() ? 1 : 0,
        .placement = options.placement ? c_rect(options.placement->normal) : ZelqaShellRect{},
        .maximized = options.placement && options.placement->maximized ? 1 : 0,
        .has_background = options.background.has_value() ? 1 : 0,
        .background = c_color(options.background),
    };
    ErrorText error;
    return error.status(api_->create_window(handle_, &c_options, error.get()));
  }

  bool has_window(const std::string& label) const override {
    return api_->has_window(handle_, c_text(label)) != 0;
  }

  base::Result<Size> window_inner_size(const std::string& label) const override {
    Size size;
    ErrorText error;
    // TRY returns the module's reason on failure, so the size is handed out only after the module
    // reported success.
    TRY(error.status(
        api_->window_inner_size(handle_, c_text(label), &size.width, &size.height, error.get())));
    return size;
  }

  base::Result<double> window_scale_factor(const std::string& label) const override {
    double factor = 1;
    ErrorText error;
    TRY(error.status(api_->window_scale_factor(handle_, c_text(label), &factor, error.get())));
    return factor;
  }

  base::Result<bool> window_is_maximized(const std::string& label) const override {
    int maximized = 0;
    ErrorText error;
    TRY(error.status(api_->window_is_maximized(handle_, c_text(label), &maximized, error.get())));
    return maximized != 0;
  }

  base::Result<WindowPlacement> window_placement(const std::string& label) const override {
    ZelqaShellRect normal{};
    int maximized = 0;
    ErrorText error;
    TRY(error.status(api_->window_placement(handle_, c_text(label), &normal, &maximized, error.get())));
    return WindowPlacement{{normal.x, normal.y, normal.width, normal.height}, maximized != 0};
  }

  bool system_prefers_dark() const override { return api_->system_prefers_dark(handle_) != 0; }

  base::Result<void> minimize_window(const std::string& label) override {
    return call(api_->minimize_window, label);
  }

  base::Result<void> maximize_window(const std::string& label) override {
    return call(api_->maximize_window, label);
  }

  base::Result<void> unmaximize_window(const std::string& label) override {
    return call(api_->unmaximize_window, label);
  }

  base::Result<void> close_window(const std::string& label) override {
    return call(api_->close_window, label);
  }

  base::Result<void> request_user_attention(const std::string& label,
                                            std::optional<AttentionKind> kind) override {
    // An empty kind compares unequal to both values below, so it goes out as
    // kZelqaShellAttentionNone.
    int attention = kZelqaShellAttentionNone;
    if (kind == AttentionKind::Critical) attention = kZelqaShellAttentionCritical;
    if (kind == AttentionKind::Informational) attention = kZelqaShellAttentionInformational;
    ErrorText error;
    return error.status(
        api_->request_user_attention(handle_, c_text(label), attention, error.get()));
  }

  base::Result<void> present_window(const std::string& label) override {
    return call(api_->present_window, label);
  }

  base::Result<void> add_web_view(const std::string& window_label,
                                  const WebViewSpec& spec) override {
    // Named locals, because string() returns a temporary. The texts in c_spec made from them need
    // storage that lasts until add_web_view returns.
    const std::string data_dir = spec.data_dir.string();
    const std::string cache_dir = spec.cache_dir.string();
    // The module gets a bare pointer and a count into this array, so it is filled completely
    // before c_spec takes data(). A later push_back could move the elements and leave that pointer
    // dangling.
    std::vector<ZelqaShellText> init_scripts;
    init_scripts.reserve(spec.init_scripts.size());
    for (const auto& script : spec.init_scripts) init_scripts.push_back(c_text(script));
    const ZelqaShellWebViewSpec c_spec{
        .label = c_text(spec.label),
        .url = c_text(spec.url),
        .data_dir = c_text(data_dir),
        .cache_dir = c_text(cache_dir),
        .init_scripts = init_scripts.data(),
        .init_script_count = init_scripts.size(),
        .bounds = c_rect(spec.bounds),
        .fill_window = spec.fill_window ? 1 : 0,
        .has_navigation_filter = spec.has_navigation_filter ? 1 : 0,
        .has_background = spec.background.has_value() ? 1 : 0,
        .background = c_color(spec.background),
        .context_menu = spec.context_menu == ContextMenu::EditingOnly ? kZelqaShellContextMenuEditingOnly
                                                                      : kZelqaShellContextMenuFull,
    };
    ErrorText error;
    return error.status(api_->add_web_view(handle_, c_text(window_label), &c_spec, error.get()));
  }

  bool has_web_view(const std::string& label) const override {
    return api_->has_web_view(handle_, c_text(label)) != 0;
  }

  // The module calls add once for a label, and the labels gather in a local struct. The answer is
  // all or nothing: if the second of three labels cannot be copied, the result is empty, not a
  // list of two.
  std::vector<std::string> web_view_labels() const override {
    struct Collected {
      std::vector<std::string> labels;
      bool complete = true;
    } collected;
    // Captures nothing, because only such a lambda converts to a C function pointer. Its state
    // comes in through context instead. A failed copy cannot be thrown through the module, so it
    // is noted in complete.
    const ZelqaShellTextFn add = [](void* context, ZelqaShellText label) noexcept {
      auto* into = static_cast<Collected*>(context);
      if (!run_fenced("a web view's label", [&] { into->labels.push_back(to_string(label)); })) {
        into->complete = false;
      }
    };
    ErrorText error;
    // Both checks are needed: the module can report success although a copy failed on this side.
    // In that case error holds no text, and the message printed falls back to "a label could not
    // be copied".
    if (api_->web_view_labels(handle_, add, &collected, error.get()) != kZelqaShellOk ||
        !collected.complete) {
      // A partial list would send an event to some views only; none is the
      // honest answer.
      std::fprintf(stderr, "window shell: the web views could not be listed: %s\n",
                   error.failure("a label could not be copied").error().message.c_str());
      return {};
    }
    // The move is spelled out because a member of a local struct, unlike a whole local, is not
    // moved by a plain return.
    return std::move(collected.labels);
  }

  base::Result<void> navigate(const std::string& label, const std::string& url) override {
    ErrorText error;
    return error.status(api_->navigate(handle_, c_text(label), c_text(url), error.get()));
  }

  base::Result<void> set_web_view_bounds(const std::string& label, const Rect& bounds) override {
    ErrorText error;
    return error.status(
        api_->set_web_view_bounds(handle_, c_text(label), c_rect(bounds), error.get()));
  }

  base::Result<void> show_web_view(const std::string& label) override {
    return call(api_->show_web_view, label);
  }

  base::Result<void> hide_web_view(const std::string& label) override {
    return call(api_->hide_web_view, label);
  }

  base::Result<void> focus_web_view(const std::string& label) override {
    return call(api_->focus_web_view, label);
  }

  base::Result<void> set_web_view_background(const std::string& label, Color background) override {
    ErrorText error;
    return error.status(api_->set_web_view_background(handle_, c_text(label), c_color(background),
                                                      error.get()));
  }

  base::Result<void> close_web_view(const std::string& label) override {
    return call(api_->close_web_view, label);
  }

  base::Result<void> evaluate_script(const std::string& label, const std::string& script) override {
    ErrorText error;
    return error.status(api_->evaluate_script(handle_, c_text(label), c_text(script), error.get()));
  }

  base::Result<void> deliver_message(const std::string& label, const std::string& message_text) override {
    ErrorText error;
    return error.status(api_->deliver_message(handle_, c_text(label), c_text(message_text), error.get()));
  }

  base::Result<void> clear_web_view_caches(const std::string& label) override {
    return call(api_->clear_web_view_caches, label);
  }

  base::Result<void> set_drag_regions(const std::string& label, const DragRegions& regions) override {
    // The rectangles are converted into separate arrays that last through the call. An empty list
    // goes as size 0, and its data() may be null, so the count has to be read first.
    std::vector<ZelqaShellRect> drag;
    std::vector<ZelqaShellRect> exclude;
    for (const Rect& rect : regions.drag) drag.push_back(c_rect(rect));
    for (const Rect& rect : regions.exclude) exclude.push_back(c_rect(rect));
    ErrorText error;
    return error.status(api_->set_drag_regions(handle_, c_text(label), drag.data(), drag.size(),
                                               exclude.data(), exclude.size(), error.get()));
  }

  void show_file_dialog(const FileDialogOptions& options, FileDialogDone done) override {
    int kind = kZelqaShellPickFolder;
    switch (options.kind) {
      case FileDialogKind::PickFolder:
        kind = kZelqaShellPickFolder;
        break;
      case FileDialogKind::PickFile:
        kind = kZelqaShellPickFile;
        break;
      case FileDialogKind::PickFiles:
        kind = kZelqaShellPickFiles;
        break;
      case FileDialogKind::SaveFile:
        kind = kZelqaShellSaveFile;
        break;
    }
    const std::string starting_dir =
        options.starting_dir ? options.starting_dir->string() : std::string();
    // Two levels of storage back the C filters: an inner vector holds one filter's extension
    // texts, and filters points into it. Both have to outlive the call to show_file_dialog.
    std::vector<std::vector<ZelqaShellText>> extensions;
    std::vector<ZelqaShellFileFilter> filters;
    extensions.reserve(options.filters.size());
    for (const auto& filter : options.filters) {
      auto& texts = extensions.emplace_back();
      for (const auto& extension : filter.extensions) texts.push_back(c_text(extension));
      // Taken after the inner list is full, since growing it could move its buffer. A filter with
      // the extensions png and jpg gives a pointer to two texts and a count of 2.
      filters.push_back({c_text(filter.name), texts.data(), texts.size()});
    }
    const ZelqaShellFileDialogOptions c_options{
        .kind = kind,
        .title = c_text(options.title),
        .has_starting_dir = options.starting_dir.has_value() ? 1 : 0,
        .starting_dir = c_text(starting_dir),
        .default_name = c_text(options.default_name),
        .filters = filters.data(),
        .filter_count = filters.size(),
        .parent_window = c_text(options.parent_window),
        .accept_label = c_text(options.accept_label),
        .cancel_label = c_text(options.cancel_label),
    };
    // Keeps the callback owned here until the module has accepted the dialog. On success
    // file_dialog_answered becomes its owner, and on failure it stays here for the cancel answer
    // below. A module that reports failure must therefore not call the callback as well, or it
    // would be freed twice.
    auto pending = std::make_unique<FileDialogDone>(std::move(done));
    ErrorText error;
    if (api_->show_file_dialog(handle_, &c_options, &GtkModuleBackend::file_dialog_answered,
                               pending.get(), error.get()) == kZelqaShellOk) {
      // release() gives up the pointer without touching the object it points to.
      pending.release();  // the module answers it
      return;
    }
    std::fprintf(stderr, "window shell: a file dialog could not be shown: %s\n",
                 error.failure().error().message.c_str());
    // Answered as a cancel, later, as an answer would come.
    post_to_main([pending = std::move(pending)] { (*pending)(std::nullopt); });
  }

  void show_message_dialog(const MessageDialogOptions& options, MessageDialogDone done) override {
    // Info and a single OK button are the starting values, and they stay for a kind or button set
    // that none of the tests below matches.
    int kind = kZelqaShellMessageInfo;
    if (options.kind == MessageKind::Warning) kind = kZelqaShellMessageWarning;
    if (options.kind == MessageKind::Error) kind = kZelqaShellMessageError;
    int buttons = kZelqaShellButtonsOk;
    if (options.buttons == MessageButtons::OkCancel) buttons = kZelqaShellButtonsOkCancel;
    if (options.buttons == MessageButtons::YesNo) buttons = kZelqaShellButtonsYesNo;
    const ZelqaShellMessageDialogOptions c_options{.kind = kind,
                                                   .buttons = buttons,
                                                   .title = c_text(options.title),
                                                   .text = c_text(options.text),
                                                   .accept_label = c_text(options.accept_label),
                                                   .cancel_label = c_text(options.cancel_label)};
    // Ownership follows the same rule as in show_file_dialog: message_dialog_answered frees it
    // after success, and it stays here after a failure.
    auto pending = std::make_unique<MessageDialogDone>(std::move(done));
    ErrorText error;
    if (api_->show_message_dialog(handle_, &c_options, &GtkModuleBackend::message_dialog_answered,
                                  pending.get(), error.get()) == kZelqaShellOk) {
      pending.release();  // the module answers it
      return;
    }
    std::fprintf(stderr, "window shell: a message dialog could not be shown: %s\n",
                 error.failure().error().message.c_str());
    // A dialog that could not be shown counts as not accepted. Posting the answer keeps done from
    // running inside the caller's own call, so callers see one order of events whether or not the
    // dialog appeared.
    post_to_main([pending = std::move(pending)] { (*pending)(false); });
  }

 private:
  using LabelCall = int (*)(ZelqaShellGtkBackend*, ZelqaShellText, ZelqaShellError*);

  // Serves the table entries that take just a label and report just a status. The entry is passed
  // as a plain function pointer, and the handle is added here.
  base::Result<void> call(LabelCall function, const std::string& label) const {
    ErrorText error;
    return error.status(function(handle_, c_text(label), error.get()));
  }

  // What the module calls back. Each is a fence.

  static void run_task(void* user, int run) noexcept {
    // Freed here whether or not it runs; its destructor may answer a call.
    std::unique_ptr<Task> task(static_cast<Task*>(user));
    // With run = 0 the closure is destroyed without being called, so anything it captured is
    // released at this point. Code that must hear of a refused task has to act in a captured
    // object's destructor.
    if (run != 0) run_fenced("a task on the window thread", [&] { (*task)(); });
  }

  static void script_message(void* user, ZelqaShellText view_label, ZelqaShellText body) noexcept {
    auto* self = static_cast<GtkModuleBackend*>(user);
    run_fenced("a script message", [&] {
      // The label is copied into a string, while the body goes on as a view of the module's text.
      // A handler that needs the body after it returns has to make its own copy.
      if (self->events_ != nullptr)
        self->events_->on_script_message(to_string(view_label), text_view(body));
    });
  }

  static void page_load(void* user, ZelqaShellText view_label, int kind,
                        ZelqaShellText url) noexcept {
    auto* self = static_cast<GtkModuleBackend*>(user);
    run_fenced("a page load", [&] {
      // Checked before the label and URL are copied, so nothing is built when no one listens. A
      // kind other than kZelqaShellPageLoadStarted counts as Finished.
      if (self->events_ == nullptr) return;
      const PageLoadKind load_kind =
          kind == kZelqaShellPageLoadStarted ? PageLoadKind::Started : PageLoadKind::Finished;
      self->events_->on_page_load(to_string(view_label), PageLoadEvent{load_kind, to_string(url)});
    });
  }

  static int navigation(void* user, ZelqaShellText view_label, ZelqaShellText url) noexcept {
    auto* self = static_cast<GtkModuleBackend*>(user);
    bool allowed = false;  // a filter that throws has not allowed anything
    run_fenced("a navigation", [&] {
      // The three outcomes are: no listener gives 1, a listener's answer passes through as 1 or 0,
      // and an exception leaves allowed at false and gives 0. The module needs the answer at once,
      // so on_navigation runs synchronously here.
      allowed = self->events_ == nullptr ||
                self->events_->on_navigation(to_string(view_label), to_string(url));
    });
    return allowed ? 1 : 0;
  }

  static void window_event(void* user, ZelqaShellText window_label, int event) noexcept {
    auto* self = static_cast<GtkModuleBackend*>(user);
    run_fenced("a window event", [&] {
      const auto known = window_event_of(event);
      if (self->events_ != nullptr && known)
        self->events_->on_window_event(to_string(window_label), *known);
    });
  }

  static void last_window_closed(void* user) noexcept {
    auto* self = static_cast<GtkModuleBackend*>(user);
    run_fenced("the last window's closing", [&] {
      if (self->events_ != nullptr) self->events_->on_last_window_closed();
    });
  }

  static void file_dialog_answered(void* user, int chosen, const ZelqaShellText* paths,
                                   size_t count) noexcept {
    // Takes back the object that show_file_dialog released, so it is freed when this returns, even
    // if done throws. The module may answer a dialog once, as a second answer would use freed
    // memory.
    std::unique_ptr<FileDialogDone> done(static_cast<FileDialogDone*>(user));
    run_fenced("a file dialog's answer", [&] {
      std::optional<std::vector<std::filesystem::path>> answer;
      // chosen decides, not count. With chosen = 1 and two paths the answer holds both; with
      // chosen = 0 it stays nullopt, the same value that a dialog which could not be shown gives.
      if (chosen != 0) {
        answer.emplace();
        for (size_t i = 0; i < count; ++i) answer->emplace_back(to_string(paths[i]));
      }
      (*done)(std::move(answer));
    });
  }

  static void message_dialog_answered(void* user, int accepted) noexcept {
    // Owned from here on and freed after its one call, as in file_dialog_answered.
    std::unique_ptr<MessageDialogDone> done(static_cast<MessageDialogDone*>(user));
    run_fenced("a message dialog's answer", [&] { (*done)(accepted != 0); });
  }

  // Points to the module's own table, so the module has to stay loaded for as long as this object
  // lives, its destructor included.
  const ZelqaShellGtkApi* const api_;
  const std::thread::id main_thread_;
  // Null until start() succeeds. The calls above pass it on unchecked, so start() has to come
  // first, as load_gtk_backend ensures.
  ZelqaShellGtkBackend* handle_ = nullptr;
  BackendEvents* events_ = nullptr;
};

}  // namespace

// Uses the same two names as gtk_module(). Change them together, or this path may no longer be
// that of the module which gets loaded.
std::filesystem::path default_gtk_module_path() {
  return os::find_beside_executable(kGtkModuleFileName, kGtkModuleBuildPath);
}

base::Result<std::unique_ptr<Backend>> load_gtk_backend() { return load_gtk_backend(gtk_module()); }

// The order matters: the table is checked before a backend is built on it, and start() runs before
// the caller sees the object. If start() fails, the unique_ptr destroys a backend whose handle is
// still null. The calling thread becomes the main thread, and the given module must outlast the
// returned backend.
base::Result<std::unique_ptr<Backend>> load_gtk_backend(os::SharedModule& module) {
  TRY_ASSIGN(const auto entry, module.function<ZelqaShellGtkApiFn>(kGtkApiSymbol));
  const ZelqaShellGtkApi* api = entry();
  TRY(check_api(api));
  auto backend = std::make_unique<GtkModuleBackend>(api);
  TRY(backend->start());
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace zelqa::shell
