#include "agent/files/file_request.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "agent/files/servable_folder.h"
#include "app/local_path.h"
#include "base/constant_time.h"
#include "os/open_beneath.h"

namespace zelqa::agent::files {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxSearchDepth = 6;
constexpr int kMaxSearchEntries = 4001;

// Folders of tools, environments and caches: never searched for a picture.
constexpr std::array<std::string_view, 13> kSkippedFolders = {"uv",
                                                              "node",
                                                              "logs",
                                                              "bioenv",
                                                              "skills",
                                                              "dsh-home",
                                                              "gtex_cache",
                                                              "__pycache__",
                                                              "fetch_cache",
                                                              "node_modules",
                                                              "target-bundle",
                                                              "site-packages",
                                                              "community-skills"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kContentTypes = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"pdf", "application/pdf"},
}};

FileAnswer error_answer(int status, std::string_view text) {
  FileAnswer answer;
  answer.status = status;
  answer.body = std::string(text);
  return answer;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  auto canonical = os::canonical_path(path);
  if (!canonical) return std::nullopt;
  return std::move(*canonical);
}

bool exists_at(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::exists(fs::symlink_status(path, error));
}

// Where a request's path leads: the file to serve, if any, and whether the
// path was inside a registered folder at all.
struct Resolved {
  std::optional<fs::path> candidate;
  bool inside = false;
};

// The nearest existing folder above a missing path; empty when there is none.
fs::path nearest_existing_ancestor(const fs::path& path) {
  fs::path ancestor = path.parent_path();
  while (!ancestor.empty() && !exists_at(ancestor)) {
    fs::path up = ancestor.parent_path();
    if (up == ancestor) return {};
    ancestor = std::move(up);
  }
  return ancestor;
}

// The file the path names when it lies in a registered folder; otherwise a
// file of its name found nearby: below its nearest existing folder when that
// lies in a registered folder, then below each registered folder, longest
// first. Outside the folders nothing is looked at but the path itself, and
// an existing path there goes on as a missing one does, so that what lies
// outside changes no answer.
Resolved resolve_candidate(const fs::path& path, const FilesServerRoots& roots) {
  Resolved resolved;
  if (auto canonical = canonical_or_none(path)) {
    if (roots.containing_root(*canonical)) return {std::move(canonical), true};
  } else if (const fs::path ancestor = nearest_existing_ancestor(path); !ancestor.empty()) {
    const auto folder = canonical_or_none(ancestor);
    if (folder && roots.containing_root(*folder)) {
      resolved.inside = true;
      int count = 0;
      resolved.candidate = walk_workspace_dir(*folder, path.filename().string(), 0, count);
      if (resolved.candidate) return resolved;
    }
  }
  const std::string name = path.filename().string();
  if (name.empty()) return resolved;
  std::vector<std::string> snapshot = roots.roots();
  std::ranges::stable_sort(snapshot, std::greater<>(),
                           [](const std::string& root) { return root.size(); });
  for (const std::string& root : snapshot) {
    int count = 0;
    if ((resolved.candidate = walk_workspace_dir(root, name, 0, count))) return resolved;
  }
  return resolved;
}

}  // namespace

FilesServerRoots::FilesServerRoots(std::vector<std::string> roots) {
  for (std::string& root : roots) add_root(std::move(root));
}

std::vector<std::string> FilesServerRoots::roots() const {
  std::lock_guard lock(mutex_);
  return roots_;
}

bool FilesServerRoots::add_root(std::string folder) {
  std::lock_guard lock(mutex_);
  if (std::ranges::find(roots_, folder) != roots_.end()) return false;
  roots_.push_back(std::move(folder));
  return true;
}

std::optional<fs::path> FilesServerRoots::containing_root(const fs::path& candidate) const {
  // A root is judged again where it leads now: a link registered as a root
  // may since have been pointed at the whole disk.
  const std::vector<fs::path> homes = user_homes();
  std::lock_guard lock(mutex_);
  for (const std::string& root : roots_) {
    auto canonical = canonical_or_none(root);
    if (canonical && is_servable_folder(*canonical, homes) &&
        app::path_is_within(candidate, *canonical)) {
      return canonical;
    }
  }
  return std::nullopt;
}

std::string decode_file_request_path(std::string_view rest) {
  if (rest.starts_with("?p=")) {
    rest.remove_prefix(3);
  } else {
    while (rest.starts_with('/')) rest.remove_prefix(1);
  }
  rest = rest.substr(0, rest.find('&'));
  std::string bytes;
  bytes.reserve(rest.size() + 1);
  bytes.push_back('/');
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 &&
               hex_value(rest[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  std::string text = app::lossy_utf8(bytes);
  std::ranges::replace(text, '\\', '/');
  // A path given with its own leading slash (or backslash) now has two.
  const std::size_t first = text.find_first_not_of('/');
  text.erase(0, (first == std::string::npos ? text.size() : first) - 1);
  return text;
}

std::optional<fs::path> walk_workspace_dir(const fs::path& folder, std::string_view name, int depth,
                                           int& count) {
  if (depth >= kMaxSearchDepth || count >= kMaxSearchEntries) return std::nullopt;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::vector<fs::path> later;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    ++count;
    const fs::directory_entry& entry = *it;
    const std::string entry_name = entry.path().filename().string();
    std::error_code type_error;
    if (entry.is_regular_file(type_error) && entry_name == name) {
      auto canonical = canonical_or_none(entry.path());
      if (!canonical) return std::nullopt;
      return canonical;
    }
    // Links to folders are not followed: the search stays in the tree it was
    // given and cannot loop.
    if (entry.is_directory(type_error) && !entry.is_symlink(type_error) &&
        !entry_name.starts_with('.') &&
        std::ranges::find(kSkippedFolders, entry_name) == kSkippedFolders.end()) {
      later.push_back(entry.path());
    }
  }
  for (const fs::path& sub : later) {
    if (auto found = walk_workspace_dir(sub, name, depth + 1, count)) return found;
  }
  return std::nullopt;
}

std::optional<std::string_view> image_content_type(const fs::path& file) {
  std::string extension = file.extension().string();
  if (extension.size() < 2) return std::nullopt;
  extension.erase(0, 1);
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  for (const auto& [known, type] : kContentTypes) {
    if (extension == known) return type;
  }
  return std::nullopt;
}

std::string file_answer_head(int status, std::string_view content_type, std::uint64_t length) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccess-Control-Allow-Origin: "
      "*\r\n"
      "Cache-Control: no-cache\r\nConnection: close\r\n\r\n",
      status, status == 200 ? "OK" : "Error", content_type, length);
}

std::expected<std::string, FileAnswer> admit_file_request(std::string_view received,
                                                          std::string_view token) {
  const std::string text = app::lossy_utf8(received);
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Words split at white space: the method, the target, the protocol.
  auto next_word = [&line]() {
    constexpr std::string_view kSpace = " \t\v\f\r";
    const std::size_t start = line.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return std::string_view();
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find_first_of(kSpace), line.size());
    const std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
  };
  if (next_word() != "GET") return std::unexpected(error_answer(405, "method"));
  std::string_view target = next_word();
  if (!target.starts_with("/f/")) return std::unexpected(error_answer(404, "not found"));
  target.remove_prefix(3);
  // The token is the whole segment up to the path or the query: a text that
  // merely begins with it, or with which it begins, is another token.
  const std::size_t token_end = std::min(target.find_first_of("/?"), target.size());
  if (!base::constant_time_equal(target.substr(0, token_end), token)) {
    return std::unexpected(error_answer(404, "not found"));
  }
  return std::string(target.substr(token_end));
}

FileAnswer serve_file_path(std::string_view rest, const FilesServerRoots& roots) {
  const fs::path path = decode_file_request_path(rest);
  const Resolved resolved = resolve_candidate(path, roots);
  const auto& candidate = resolved.candidate;
  if (!candidate) {
    return resolved.inside ? error_answer(404, "no such file")
                           : error_answer(403, "outside workspace");
  }
  const auto root = roots.containing_root(*candidate);
  if (!root) return error_answer(403, "outside workspace");
  const auto type = image_content_type(*candidate);
  if (!type) return error_answer(415, "not an image");

  // Opened below the folder that contained it, following no link, so that a
  // folder swapped for a link after the test cannot lead outside; only a
  // regular file is read.
  auto folder = os::open_folder(*root);
  if (!folder) return error_answer(404, "unreadable");
  auto file =
      os::open_beneath(folder->get(), candidate->lexically_relative(*root), O_RDONLY | O_NONBLOCK);
  struct stat info {};
  if (!file || ::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode))
    return error_answer(404, "unreadable");
  FileAnswer answer;
  answer.status = 200;
  answer.content_type = std::string(*type);
  answer.file = std::move(file).value();
  answer.size = static_cast<std::uint64_t>(info.st_size);
  return answer;
}

}  // namespace zelqa::agent::files
