// The plain values that travel between the core, the window shell and its
// backends: window and web-view descriptions, events and dialog requests.
#pragma once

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

struct WindowOptions {
  std::string label;
  std::string title;
  Size inner_size;
  std::optional<Size> min_inner_size;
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
};

enum class PageLoadKind { Started, Finished };

struct PageLoadEvent {
  PageLoadKind kind;
  std::string url;
};

// "Started" or "Finished".
const char* page_load_kind_name(PageLoadKind kind);

enum class WindowEvent { Focused, Unfocused, CloseRequested, Destroyed };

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
};

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialogOptions {
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  std::string title;
  std::string text;
};

}  // namespace zelqa::shell
