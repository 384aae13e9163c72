// The contract between the executable and libzelqa_shell_gtk.so, the GTK 3 /
// WebKitGTK 4.1 backend that only the desktop mode loads. Plain C only: the
// module keeps its own C++ runtime, so no C++ object, allocation or exception
// crosses, in either direction.
//
// Ownership: every ZelqaShellText, option struct and array handed across is
// borrowed for the length of the call that hands it over; the receiver copies
// what it keeps. Memory is freed on the side that allocated it.
//
// Exceptions: no function on either side lets one escape. The module catches
// everything in its entry points and GTK callbacks (a failing entry point
// reports through its ZelqaShellError; a callback drops its event and says why
// on standard error). The executable's event functions, task functions and
// dialog answers must not unwind either; they are called from inside GTK.
//
// Threads: everything runs on the window thread (the one that called `create`)
// except `post`, which any thread may call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

extern "C" {

// Bumped whenever anything below changes shape or meaning.
enum { kZelqaShellGtkApiVersion = 6 };

// `size` bytes at `data`: any bytes, NUL included; no terminator is read. `data`
// may be null when `size` is 0.
typedef struct ZelqaShellText {
  const char* data;
  size_t size;
} ZelqaShellText;

// Receives one text, valid only during the call.
typedef void (*ZelqaShellTextFn)(void* context, ZelqaShellText text);

// Where a failing entry point puts its reason: `report` at most once per call,
// with the text the user may see.
typedef struct ZelqaShellError {
  void* context;
  ZelqaShellTextFn report;
} ZelqaShellError;

enum ZelqaShellStatus {
  kZelqaShellOk = 0,
  kZelqaShellFailed = 1,  // the reason went to the ZelqaShellError
};

// A rectangle in logical pixels.
typedef struct ZelqaShellRect {
  double x;
  double y;
  double width;
  double height;
} ZelqaShellRect;

// An opaque colour, 0 to 255 a channel.
typedef struct ZelqaShellColor {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
} ZelqaShellColor;

typedef struct ZelqaShellWindowOptions {
  ZelqaShellText label;
  ZelqaShellText title;
  double width;  // the inner size
  double height;
  int has_min_size;
  double min_width;
  double min_height;
  // 0: no system title bar or border; the module moves the window from the
  // views' drag regions and resizes it from its edges.
  int decorated;
  // 1: open at `placement` (outer position, inner size) and, with
  // `maximized`, maximised.
  int has_placement;
  ZelqaShellRect placement;
  int maximized;
  int has_background;
  ZelqaShellColor background;
} ZelqaShellWindowOptions;

// A web view with every default already filled in by the executable.
typedef struct ZelqaShellWebViewSpec {
  ZelqaShellText label;
  ZelqaShellText url;  // empty: no first load
  ZelqaShellText data_dir;
  ZelqaShellText cache_dir;
  const ZelqaShellText* init_scripts;  // in order, the bridge script first
  size_t init_script_count;
  ZelqaShellRect bounds;
  int fill_window;
  int has_navigation_filter;
  int has_background;
  ZelqaShellColor background;
  int context_menu;  // ZelqaShellContextMenu
} ZelqaShellWebViewSpec;

enum ZelqaShellContextMenu {
  kZelqaShellContextMenuFull = 0,
  // The editing menu in text fields, Copy on a selection, nothing elsewhere.
  kZelqaShellContextMenuEditingOnly = 1,
};

enum ZelqaShellAttention {
  kZelqaShellAttentionNone = 0,  // withdraws the request
  kZelqaShellAttentionCritical = 1,
  kZelqaShellAttentionInformational = 2,
};

enum ZelqaShellFileDialogKind {
  kZelqaShellPickFolder = 0,
  kZelqaShellPickFile = 1,
  kZelqaShellPickFiles = 2,
  kZelqaShellSaveFile = 3,
};

typedef struct ZelqaShellFileFilter {
  ZelqaShellText name;
  const ZelqaShellText* extensions;  // without the dot: "png"
  size_t extension_count;
} ZelqaShellFileFilter;

typedef struct ZelqaShellFileDialogOptions {
  int kind;  // ZelqaShellFileDialogKind
  ZelqaShellText title;
  int has_starting_dir;
  ZelqaShellText starting_dir;
  ZelqaShellText default_name;  // kZelqaShellSaveFile only
  const ZelqaShellFileFilter* filters;
  size_t filter_count;
  ZelqaShellText parent_window;  // a window's label; empty: none
  ZelqaShellText accept_label;   // empty: the toolkit's own
  ZelqaShellText cancel_label;   // empty: the toolkit's own
} ZelqaShellFileDialogOptions;

enum ZelqaShellMessageKind {
  kZelqaShellMessageInfo = 0,
  kZelqaShellMessageWarning = 1,
  kZelqaShellMessageError = 2
};
enum ZelqaShellMessageButtons {
  kZelqaShellButtonsOk = 0,
  kZelqaShellButtonsOkCancel = 1,
  kZelqaShellButtonsYesNo = 2
};

typedef struct ZelqaShellMessageDialogOptions {
  int kind;     // ZelqaShellMessageKind
  int buttons;  // ZelqaShellMessageButtons
  ZelqaShellText title;
  ZelqaShellText text;
  ZelqaShellText accept_label;  // OK or Yes; empty: the toolkit's own
  ZelqaShellText cancel_label;  // Cancel or No; empty: the toolkit's own
} ZelqaShellMessageDialogOptions;

// A task given to `post`. Called exactly once: with run = 1 on the window
// thread, or with run = 0 when the module drops it unrun (the backend was
// destroyed first, or the task could not be queued), so that the executable
// can free what `user` holds either way.
typedef void (*ZelqaShellTaskFn)(void* user, int run);

// The answer to a file dialog, on the window thread: chosen = 0 when the user
// cancelled, else `count` paths valid during the call.
typedef void (*ZelqaShellFileDialogDoneFn)(void* user, int chosen, const ZelqaShellText* paths,
                                           size_t count);
// The answer to a message dialog: accepted = 1 for OK or Yes.
typedef void (*ZelqaShellMessageDialogDoneFn)(void* user, int accepted);

enum ZelqaShellPageLoad { kZelqaShellPageLoadStarted = 0, kZelqaShellPageLoadFinished = 1 };
enum ZelqaShellWindowEvent {
  kZelqaShellWindowFocused = 0,
  kZelqaShellWindowUnfocused = 1,
  kZelqaShellWindowCloseRequested = 2,
  kZelqaShellWindowDestroyed = 3,
  kZelqaShellWindowMaximized = 4,
  kZelqaShellWindowRestored = 5,
};

// What the backend raises, always on the window thread, each with `user`. The
// labels are the backend's own record of where the event happened.
typedef struct ZelqaShellGtkEvents {
  void* user;
  // A message posted by the bridge script of a view, byte for byte.
  void (*script_message)(void* user, ZelqaShellText view_label, ZelqaShellText body);
  void (*page_load)(void* user, ZelqaShellText view_label, int kind /* ZelqaShellPageLoad */,
                    ZelqaShellText url);
  // A top-level navigation of a view; returns 1 to let it go ahead, 0 to refuse it.
  int (*navigation)(void* user, ZelqaShellText view_label, ZelqaShellText url);
  void (*window_event)(void* user, ZelqaShellText window_label,
                       int event /* ZelqaShellWindowEvent */);
  // The last window is gone.
  void (*last_window_closed)(void* user);
} ZelqaShellGtkEvents;

typedef struct ZelqaShellGtkBackend ZelqaShellGtkBackend;

// The module's function table. `version` and `size` come first in every
// version, so that a mismatched module is told apart before anything else in
// the table is read.
typedef struct ZelqaShellGtkApi {
  uint32_t version;  // kZelqaShellGtkApiVersion of the module's build
  uint32_t size;     // sizeof(ZelqaShellGtkApi) in the module's build

  // Opens the display and makes the backend on the calling thread, which
  // becomes the window thread. `events` is copied; `events->user` must outlive
  // the backend. Null on failure.
  ZelqaShellGtkBackend* (*create)(const ZelqaShellGtkEvents* events, ZelqaShellError* error);
  // Drops the backend's records and its queued tasks (each called with run = 0);
  // the windows and web views are left to the end of the process. No event is
  // raised after it returns.
  void (*destroy)(ZelqaShellGtkBackend* backend);

  // Runs the event loop until `quit`; returns the code given to it.
  int (*run)(ZelqaShellGtkBackend* backend);
  void (*quit)(ZelqaShellGtkBackend* backend, int code);
  // Any thread. `task` runs later on the window thread, never inside this call
  // (unless it is dropped: then it is called with run = 0 before this returns).
  void (*post)(ZelqaShellGtkBackend* backend, ZelqaShellTaskFn task, void* user);

  // Each returns a ZelqaShellStatus.
  int (*create_window)(ZelqaShellGtkBackend* backend, const ZelqaShellWindowOptions* options,
                       ZelqaShellError* error);
  // 1 when there is such a window, else 0.
  int (*has_window)(ZelqaShellGtkBackend* backend, ZelqaShellText label);
  int (*window_inner_size)(ZelqaShellGtkBackend* backend, ZelqaShellText label, double* width,
                           double* height, ZelqaShellError* error);
  int (*window_scale_factor)(ZelqaShellGtkBackend* backend, ZelqaShellText label, double* factor,
                             ZelqaShellError* error);
  int (*window_is_maximized)(ZelqaShellGtkBackend* backend, ZelqaShellText label, int* maximized,
                             ZelqaShellError* error);
  // The outer position and inner size the window has, or returns to when
  // maximised, and whether it is maximised.
  int (*window_placement)(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                          ZelqaShellRect* normal, int* maximized, ZelqaShellError* error);
  // 1 when the desktop's theme asks for dark pages, as the web engine reads it.
  int (*system_prefers_dark)(ZelqaShellGtkBackend* backend);
  int (*minimize_window)(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                         ZelqaShellError* error);
  int (*maximize_window)(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                         ZelqaShellError* error);
  int (*unmaximize_window)(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                           ZelqaShellError* error);
  // As the window's own close button: the close request, then destruction.
  int (*close_window)(ZelqaShellGtkBackend* backend, ZelqaShellText label, ZelqaShellError* error);
  int (*request_user_attention)(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                                int attention /* ZelqaShellAttention */, ZelqaShellError* error);
  // Un-minimises, shows and focuses the window.
  int (*present_window)(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                        ZelqaShellError* error);

  int (*add_web_view)(ZelqaShellGtkBackend* backend, ZelqaShellText window_label,
                      const ZelqaShellWebViewSpec* spec, ZelqaShellError* error);
  // 1 when there is such a view, else 0.
  int (*has_web_view)(ZelqaShellGtkBackend* backend, ZelqaShellText label);
  // Hands each view's label to `each`, in label order.
  int (*web_view_labels)(ZelqaShellGtkBackend* backend, ZelqaShellTextFn each, void* context,
                         ZelqaShellError* error);
  int (*navigate)(ZelqaShellGtkBackend* backend, ZelqaShellText label, ZelqaShellText url,
                  ZelqaShellError* error);
  int (*set_web_view_bounds)(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                             ZelqaShellRect bounds, ZelqaShellError* error);
  int (*show_web_view)(ZelqaShellGtkBackend* backend, ZelqaShellText label, ZelqaShellError* error);
  int (*hide_web_view)(ZelqaShellGtkBackend* backend, ZelqaShellText label, ZelqaShellError* error);
  // The script's result and failures are dropped.
  int (*evaluate_script)(ZelqaShellGtkBackend* backend, ZelqaShellText label, ZelqaShellText script,
                         ZelqaShellError* error);
  // Hands one bridge message, JSON text, to the page's bridge.
  int (*deliver_message)(ZelqaShellGtkBackend* backend, ZelqaShellText label, ZelqaShellText message,
                         ZelqaShellError* error);
  int (*clear_web_view_caches)(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                               ZelqaShellError* error);
  // Replaces the view's drag regions; the arrays are borrowed for the call.
  int (*set_drag_regions)(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                          const ZelqaShellRect* drag, size_t drag_count,
                          const ZelqaShellRect* exclude, size_t exclude_count,
                          ZelqaShellError* error);

  // On kZelqaShellOk, `done` is called once, when the user answers; on
  // failure it is never called. A dialog still open when the backend is
  // destroyed never answers.
  int (*show_file_dialog)(ZelqaShellGtkBackend* backend, const ZelqaShellFileDialogOptions* options,
                          ZelqaShellFileDialogDoneFn done, void* user, ZelqaShellError* error);
  int (*show_message_dialog)(ZelqaShellGtkBackend* backend,
                             const ZelqaShellMessageDialogOptions* options,
                             ZelqaShellMessageDialogDoneFn done, void* user,
                             ZelqaShellError* error);

  // Takes the view out of its window and destroys it; no event of it is
  // raised afterwards.
  int (*close_web_view)(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                        ZelqaShellError* error);
  // Gives the view the keyboard focus inside its window.
  int (*focus_web_view)(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                        ZelqaShellError* error);
  // What the view shows where its page draws nothing, and before it draws.
  int (*set_web_view_background)(ZelqaShellGtkBackend* backend, ZelqaShellText label,
                                 ZelqaShellColor background, ZelqaShellError* error);
} ZelqaShellGtkApi;

// The module's one entry: its function table, static and never freed. Makes
// no GTK call, so a mismatched module is refused before GTK starts.
typedef const ZelqaShellGtkApi* (*ZelqaShellGtkApiFn)(void);

}  // extern "C"

namespace zelqa::shell {

inline constexpr const char* kGtkModuleFileName = "libzelqa_shell_gtk.so";
inline constexpr const char* kGtkApiSymbol = "zelqa_shell_gtk_api";

// Both sides' own conversions; the bytes stay where they are.
inline ZelqaShellText c_text(std::string_view text) { return {text.data(), text.size()}; }
inline std::string_view text_view(ZelqaShellText text) {
  return text.size == 0 ? std::string_view() : std::string_view(text.data, text.size);
}

}  // namespace zelqa::shell
