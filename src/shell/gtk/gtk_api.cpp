// The module's side of the C contract in shell/gtk_module_api.h: each entry
// point turns C values into the backend's own C++, and is a fence, so that
// nothing the module throws reaches the executable.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "shell/callback_fence.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/gtk_module_api.h"

namespace zelqa::shell::gtk {
namespace {

// The handle is the GtkBackend pointer that create cast, so only such a pointer, not yet
// destroyed, may be used through it.
GtkBackend* backend_of(ZelqaShellGtkBackend* handle) {
  return reinterpret_cast<GtkBackend*>(handle);
}

// Makes an owned copy, which can throw when memory is short; callers therefore convert inside
// their fenced bodies.
std::string to_string(ZelqaShellText text) { return std::string(text_view(text)); }

// Without an error object or a report function the text is dropped and the returned status alone
// tells of the failure. The text may sit in a local buffer of fenced, so a receiver that keeps it
// must copy it.
void report(ZelqaShellError* error, std::string_view text) noexcept {
  if (error != nullptr && error->report != nullptr) error->report(error->context, c_text(text));
}

// Runs `body`, which returns a base::Result<void>, and turns its outcome, a
// throw included, into a ZelqaShellStatus.
template <class F>
int fenced(ZelqaShellError* error, F&& body) noexcept {
  try {
    const base::Result<void> result = body();
    if (result) return kZelqaShellOk;
    report(error, result.error().message);
  } catch (const std::exception& thrown) {
    // The text is built without allocating: memory may be what ran out.
    constexpr std::string_view kPrefix = "the window shell failed: ";
    char text[512];
    // The prefix takes 25 of the 512 bytes, so at most 487 bytes of the reason fit: a reason of
    // 600 is cut to 487, one of 40 gives a text of 65. No closing zero is written; the length
    // travels in the string_view.
    const std::size_t reason = std::min(std::strlen(thrown.what()), sizeof text - kPrefix.size());
    std::memcpy(text, kPrefix.data(), kPrefix.size());
    std::memcpy(text + kPrefix.size(), thrown.what(), reason);
    report(error, std::string_view(text, kPrefix.size() + reason));
  } catch (...) {
    report(error, "the window shell failed: an unknown exception");
  }
  // Reached by an error result as well as by both catch branches, each after its report.
  return kZelqaShellFailed;
}

// Hands ownership to the caller, who gives it back through destroy. made lives outside the body
// because fenced passes on only a status; after a failure the caller gets null, and the reason
// through error.
ZelqaShellGtkBackend* create(const ZelqaShellGtkEvents* events, ZelqaShellError* error) noexcept {
  GtkBackend* made = nullptr;
  const int status = fenced(error, [&]() -> base::Result<void> {
    if (events == nullptr || events->script_message == nullptr || events->page_load == nullptr ||
        events->navigation == nullptr || events->window_event == nullptr ||
        events->last_window_closed == nullptr) {
      return base::fail("the window shell was started without its event functions");
    }
    // gtk_init_check reports a missing display as false, where gtk_init would end the process. It
    // has to come before the backend, as GTK must be initialised before its widgets are used.
    if (!gtk_init_check(nullptr, nullptr))
      return base::fail("unable to open a display for the window shell");
    // When the constructor throws, made is still null and new frees the memory itself.
    made = new GtkBackend(*events);
    return base::ok();
  });
  return status == kZelqaShellOk ? reinterpret_cast<ZelqaShellGtkBackend*>(made) : nullptr;
}

// Deleting null does nothing, so the null from a failed create may be passed.
void destroy(ZelqaShellGtkBackend* backend) noexcept { delete backend_of(backend); }

// A throw leaves code at 0, and its reason goes to standard error, since this entry has no error
// parameter.
int run(ZelqaShellGtkBackend* backend) noexcept {
  int code = 0;
  // gtk_main itself does not throw; this fences the set-up around it.
  run_fenced("the event loop", [&] { code = backend_of(backend)->run(); });
  return code;
}

void quit(ZelqaShellGtkBackend* backend, int code) noexcept { backend_of(backend)->quit(code); }

// task and user go on as they came: a C function pointer and its argument, with nothing here
// taking ownership of user.
void post(ZelqaShellGtkBackend* backend, ZelqaShellTaskFn task, void* user) noexcept {
  backend_of(backend)->post(task, user);
}

int create_window(ZelqaShellGtkBackend* backend, const ZelqaShellWindowOptions* options,
                  ZelqaShellError* error) noexcept {
  return fenced(error, [&] { return backend_of(backend)->create_window(*options); });
}

// found starts at 0, so a look-up that throws reads as no such window. The contract has int where
// C++ has bool, hence 1 and 0.
int has_window(ZelqaShellGtkBackend* backend, ZelqaShellText label) noexcept {
  int found = 0;
  run_fenced("a window look-up",
             [&] { found = backend_of(backend)->has_window(to_string(label)) ? 1 : 0; });
  return found;
}

int window_inner_size(ZelqaShellGtkBackend* backend, ZelqaShellText label, double* width,
                      double* height, ZelqaShellError* error) noexcept {
  return fenced(error, [&]() -> base::Result<void> {
    // Both outputs are written only once the size is there, so a failure leaves the caller's width
    // and height as they were.
    TRY_ASSIGN(const auto size, backend_of(backend)->window_inner_size(to_string(label)));
    *width = size.first;
    *height = size.second;
    return base::ok();
  });
}

int window_scale_factor(ZelqaShellGtkBackend* backend, ZelqaShellText label, double* factor,
                        ZelqaShellError* error) noexcept {
  return fenced(error, [&]() -> base::Result<void> {
    TRY_ASSIGN(*factor, backend_of(backend)->window_scale_factor(to_string(label)));
    return base::ok();
  });
}

int window_is_maximized(ZelqaShellGtkBackend* backend, ZelqaShellText label, int* maximized,
                        ZelqaShellError* error) noexcept {
  return fenced(error, [&]() -> base::Result<void> {
    TRY_ASSIGN(const bool is_maximized, backend_of(backend)->window_is_maximized(to_string(label)));
    *maximized = is_maximized ? 1 : 0;
    return base::ok();
  });
}

int window_placement(ZelqaShellGtkBackend* backend, ZelqaShellText label, ZelqaShellRect* normal,
                     int* maximized, ZelqaShellError* error) noexcept {
  return fenced(error, [&]() -> base::Result<void> {
    // One call gives both the rectangle and the maximized flag, so the two outputs come from the
    // same look-up. On an error neither is written.
    TRY_ASSIGN(const auto placement, backend_of(backend)->window_placement(to_string(label)));
    *normal = placement.first;
    *maximized = placement.second ? 1 : 0;
    return base::ok();
  });
}

// Without an error parameter, 0 stands both for a desktop that is not dark and for a query that
// threw; only standard error tells them apart.
int system_prefers_dark(ZelqaShellGtkBackend* backend) noexcept {
  int dark = 0;
  run_fenced("the desktop's theme", [&] { dark = backend_of(backend)->system_prefers_dark() ? 1 : 0; });
  return dark;
}

// The plain window commands below share this shape: the body returns the backend's result as it
// is, so an error reaches the caller in the backend's own words.
int minimize_window(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                    ZelqaShellError* error) noexcept {
  return fenced(error, [&] { return backend_of(backend)->minimize_window(to_string(label)); });
}

int maximize_window(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                    ZelqaShellError* error) noexcept {
  return fenced(error, [&] { return backend_of(backend)->maximize_window(to_string(label)); });
}

int unmaximize_window(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                      ZelqaShellError* error) noexcept {
  return fenced(error, [&] { return backend_of(backend)->unmaximize_window(to_string(label)); });
}

int close_window(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                 ZelqaShellError* error) noexcept {
  return fenced(error, [&] { return backend_of(backend)->close_window(to_string(label)); });
}

// attention passes through as a plain int; its range is not checked at this level.
int request_user_attention(ZelqaShellGtkBackend* backend, ZelqaShellText label, int attention,
                           ZelqaShellError* error) noexcept {
  return fenced(error, [&] {
    return backend_of(backend)->request_user_attention(to_string(label), attention);
  });
}

int present_window(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                   ZelqaShellError* error) noexcept {
  return fenced(error, [&] { return backend_of(backend)->present_window(to_string(label)); });
}

// window_label names the window, while the view itself is described by spec, which must not be
// null.
int add_web_view(ZelqaShellGtkBackend* backend, ZelqaShellText window_label,
                 const ZelqaShellWebViewSpec* spec, ZelqaShellError* error) noexcept {
  return fenced(error,
                [&] { return backend_of(backend)->add_web_view(to_string(window_label), *spec); });
}

int has_web_view(ZelqaShellGtkBackend* backend, ZelqaShellText label) noexcept {
  int found = 0;
  run_fenced("a web view look-up",
             [&] { found = backend_of(backend)->has_web_view(to_string(label)) ? 1 : 0; });
  return found;
}

int web_view_labels(ZelqaShellGtkBackend* backend, ZelqaShellTextFn each, void* context,
                    ZelqaShellError* error) noexcept {
  return fenced(error, [&]() -> base::Result<void> {
    // The callback runs once per label before this entry returns, with context handed back
    // untouched. No labels means no calls and still success. If a callback throws, the labels
    // already passed stay passed and the status is a failure.
    for (const auto& label : backend_of(backend)->web_view_labels()) each(context, c_text(label));
    return base::ok();
  });
}

int navigate(ZelqaShellGtkBackend* backend, ZelqaShellText label, ZelqaShellText url,
             ZelqaShellError* error) noexcept {
  return fenced(error,
                [&] { return backend_of(backend)->navigate(to_string(label), to_string(url)); });
}

// bounds comes by value, so no pointer has to outlive the call.
int set_web_view_bounds(ZelqaShellGtkBackend* backend, ZelqaShellText label, ZelqaShellRect bounds,
                        ZelqaShellError* error) noexcept {
  return fenced(error,
                [&] { return backend_of(backend)->set_web_view_bounds(to_string(label), bounds); });
}

int show_web_view(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                  ZelqaShellError* error) noexcept {
  return fenced(error, [&] { return backend_of(backend)->show_web_view(to_string(label)); });
}

int focus_web_view(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                   ZelqaShellError* error) noexcept {
  return fenced(error, [&] { return backend_of(backend)->focus_web_view(to_string(label)); });
}

int set_web_view_background(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                            ZelqaShellColor background, ZelqaShellError* error) noexcept {
  return fenced(error, [&] {
    return backend_of(backend)->set_web_view_background(to_string(label), background);
  });
}

int hide_web_view(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                  ZelqaShellError* error) noexcept {
  return fenced(error, [&] { return backend_of(backend)->hide_web_view(to_string(label)); });
}

// message goes on as bare text: no delivery script is wrapped around it at this level, whereas
// evaluate_script takes script text.
int deliver_message(ZelqaShellGtkBackend* backend, ZelqaShellText label, ZelqaShellText message,
                    ZelqaShellError* error) noexcept {
  return fenced(error, [&] {
    return backend_of(backend)->deliver_message(to_string(label), to_string(message));
  });
}

// The contract has no output for the value a script produces; the status covers the backend's call
// alone.
int evaluate_script(ZelqaShellGtkBackend* backend, ZelqaShellText label, ZelqaShellText script,
                    ZelqaShellError* error) noexcept {
  return fenced(error, [&] {
    return backend_of(backend)->evaluate_script(to_string(label), to_string(script));
  });
}

int clear_web_view_caches(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                          ZelqaShellError* error) noexcept {
  return fenced(error,
                [&] { return backend_of(backend)->clear_web_view_caches(to_string(label)); });
}

int set_drag_regions(ZelqaShellGtkBackend* backend, ZelqaShellText label, const ZelqaShellRect* drag,
                     size_t drag_count, const ZelqaShellRect* exclude, size_t exclude_count,
                     ZelqaShellError* error) noexcept {
  // The counts are numbers of rectangles, not bytes. Both arrays are copied, so the caller may
  // free them after the call, and a null pointer with count 0 gives an empty vector. Two drag
  // rectangles and no exclusions arrive as vectors of size 2 and 0.
  return fenced(error, [&] {
    return backend_of(backend)->set_drag_regions(
        to_string(label), std::vector<ZelqaShellRect>(drag, drag + drag_count),
        std::vector<ZelqaShellRect>(exclude, exclude + exclude_count));
  });
}

// The status tells only how the backend's call went; the user's choice has no output here and is
// left to done, with user passed along for it.
int show_file_dialog(ZelqaShellGtkBackend* backend, const ZelqaShellFileDialogOptions* options,
                     ZelqaShellFileDialogDoneFn done, void* user, ZelqaShellError* error) noexcept {
  return fenced(error, [&] { return backend_of(backend)->show_file_dialog(*options, done, user); });
}

int show_message_dialog(ZelqaShellGtkBackend* backend,
                        const ZelqaShellMessageDialogOptions* options,
                        ZelqaShellMessageDialogDoneFn done, void* user,
                        ZelqaShellError* error) noexcept {
  return fenced(error,
                [&] { return backend_of(backend)->show_message_dialog(*options, done, user); });
}

int close_web_view(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                   ZelqaShellError* error) noexcept {
  return fenced(error, [&] { return backend_of(backend)->close_web_view(to_string(label)); });
}

// Designated initialisers must follow the order of the struct's members, which is why
// focus_web_view comes near the end here though it is defined earlier. An entry left out would
// compile and be a null pointer, so a new member of the struct needs its line here too.
constexpr ZelqaShellGtkApi kApi = {
    .version = kZelqaShellGtkApiVersion,
    .size = sizeof(ZelqaShellGtkApi),
    .create = &create,
    .destroy = &destroy,
    .run = &run,
    .quit = &quit,
    .post = &post,
    .create_window = &create_window,
    .has_window = &has_window,
    .window_inner_size = &window_inner_size,
    .window_scale_factor = &window_scale_factor,
    .window_is_maximized = &window_is_maximized,
    .window_placement = &window_placement,
    .system_prefers_dark = &system_prefers_dark,
    .minimize_window = &minimize_window,
    .maximize_window = &maximize_window,
    .unmaximize_window = &unmaximize_window,
    .close_window = &close_window,
    .request_user_attention = &request_user_attention,
    .present_window = &present_window,
    .add_web_view = &add_web_view,
    .has_web_view = &has_web_view,
    .web_view_labels = &web_view_labels,
    .navigate = &navigate,
    .set_web_view_bounds = &set_web_view_bounds,
    .show_web_view = &show_web_view,
    .hide_web_view = &hide_web_view,
    .evaluate_script = &evaluate_script,
    .deliver_message = &deliver_message,
    .clear_web_view_caches = &clear_web_view_caches,
    .set_drag_regions = &set_drag_regions,
    .show_file_dialog = &show_file_dialog,
    .show_message_dialog = &show_message_dialog,
    .close_web_view = &close_web_view,
    .focus_web_view = &focus_web_view,
    .set_web_view_background = &set_web_view_background,
};

}  // namespace
}  // namespace zelqa::shell::gtk

// The table has static storage: the caller never frees it, and it is gone once the module is
// unloaded. extern "C" keeps the name unmangled for a look-up by name, and the visibility
// attribute exports it even when the module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const ZelqaShellGtkApi* zelqa_shell_gtk_api() {
  return &zelqa::shell::gtk::kApi;
}

// The entry has exactly the type the executable looks it up as.
static_assert(std::is_same_v<decltype(&zelqa_shell_gtk_api), ZelqaShellGtkApiFn>);
