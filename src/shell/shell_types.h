// The plain values that travel between the core, the window shell and its
// backends: window and web-view descriptions, events and dialog requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelqa::shell {

// A rectangle in logical pixels.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// An opaque colour.
struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

// Where a window is: its outer position and inner size while not maximised,
// in logical pixels, and whether it is maximised. A maximised window keeps
// the size it returns to.
struct WindowPlacement {
  Rect normal;
  bool maximized = false;
  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

struct WindowOptions {
  std::string label;
  std::string title;
  Size inner_size;
  std::optional<Size> min_inner_size;
  // False: no system title bar or border. The page draws its own bar and marks
  // where it moves the window (`DragRegions`); the shell moves the window from
  // there and resizes it from its edges.
  bool decorated = true;
  // Opens here instead of where the system puts a new window; `inner_size`
  // then only names the size a maximised window returns to when it has none.
  std::optional<WindowPlacement> placement;
  // Painted before anything else is, so the first frame is not the toolkit's own.
  std::optional<Color> background;
};

// Which context menu a view shows: the engine's whole menu, or only the
// editing menu in text fields (and Copy on a selection), none elsewhere.
enum class ContextMenu { Full, EditingOnly };

// The parts of a view that move its window when dragged, less the parts
// inside them that are controls of their own; in the view's logical pixels.
struct DragRegions {
  std::vector<Rect> drag;
  std::vector<Rect> exclude;
  friend bool operator==(const DragRegions&, const DragRegions&) = default;
};

// Answers true to let a top-level navigation of a view go ahead. Runs on the
// window thread during the navigation, so it must not block.
using NavigationFilter = std::function<bool(const std::string& url)>;

struct WebViewOptions {
  std::string label;
  std::string url;
  // Cookies, storage and caches of this view; empty gives the shell's default
  // folder shared by every view without a folder of its own.
  std::filesystem::path data_dir;
  // Run before the page's own scripts on every load, in this order, in the
  // top frame only.
  std::vector<std::string> init_scripts;
  // Placement inside the window. A view that fills the window ignores it and
  // follows the window's inner size.
  Rect bounds;
  bool fill_window = false;
  NavigationFilter navigation_filter;
  // Shown until the page paints its own; none leaves the engine's white.
  std::optional<Color> background;
  ContextMenu context_menu = ContextMenu::Full;
};

enum class PageLoadKind { Started, Finished };

struct PageLoadEvent {
  PageLoadKind kind;
  std::string url;
};

// "Started" or "Finished".
const char* page_load_kind_name(PageLoadKind kind);

// Maximized and Restored: the window was maximised, or left the maximised state.
enum class WindowEvent { Focused, Unfocused, CloseRequested, Destroyed, Maximized, Restored };

enum class AttentionKind { Critical, Informational };

enum class FileDialogKind { PickFolder, PickFile, PickFiles, SaveFile };

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "png"
};

struct FileDialogOptions {
  FileDialogKind kind = FileDialogKind::PickFolder;
  std::string title;
  std::optional<std::filesystem::path> starting_dir;
  std::string default_name;  // SaveFile only
  std::vector<FileFilter> filters;
  // The window the dialog belongs to (kept above it, modal to it); empty or
  // a label with no window: none.
  std::string parent_window;
  // The buttons' texts in the program's language (the toolkit would word
  // them in the system's); empty: the toolkit's own.
  std::string accept_label;
  std::string cancel_label;
};

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialogOptions {
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  std::string title;
  std::string text;
  // The buttons' texts in the program's language; empty: the toolkit's own.
  std::string accept_label;
  std::string cancel_label;
};

}  // namespace zelqa::shell
