/*
 * Tidies path texts, takes their last piece and recognises pending files, by looking at the text
 * alone.
 */
#include "app/path_text.h"

namespace zelqa::app {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string to_forward_slashes(std::string_view text) {
  while (!text.empty() && is_separator(text.back())) text.remove_suffix(1);
  // Trailing separators are gone by now, so "/" alone yields an empty text and "C:\" yields "C:".
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string path_basename(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && is_separator(text[end - 1])) --end;
  if (end == 0) return std::string(text);
  std::size_t start = end;
  while (start > 0 && !is_separator(text[start - 1])) --start;
  // For "a/b\" the scans stop at end 3 and start 2, which gives "b".
  return std::string(text.substr(start, end - start));
}

bool is_pending_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == "pending";
}

}  // namespace zelqa::app
