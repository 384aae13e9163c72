// What the local files server answers to one request: the request line read,
// the path decoded, the file found (at the given place or by name below it),
// confined to the registered folders and typed by its extension.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/unique_fd.h"

namespace zelqa::agent::files {

// The folders the server may serve, in the order they were registered. Shared
// by the registering callers and every connection behind one lock.
class FilesServerRoots {
 public:
  explicit FilesServerRoots(std::vector<std::string> roots);

  // A copy, in registration order.
  std::vector<std::string> roots() const;
  // Adds a folder, as given, unless an equal one is listed; true when added.
  bool add_root(std::string folder);
  // The canonical form of the first root that contains `candidate` (itself
  // canonical) component by component; roots that cannot be canonicalised
  // (deleted since, or empty), or that now lead to a folder that may not be
  // served (is_servable_folder), are skipped. The roots are canonicalised under
  // the lock, so a registration waits for the test.
  std::optional<std::filesystem::path> containing_root(
      const std::filesystem::path& candidate) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> roots_;
};

// The largest request head the server looks at; more is never read.
inline constexpr std::size_t kFileRequestMaxBytes = 8192;

struct FileAnswer {
  int status = 404;
  std::string content_type = "text/plain";
  // An error's text; empty for a success.
  std::string body;
  // A success's open file and its size in bytes.
  os::UniqueFd file;
  std::uint64_t size = 0;
};

// The first step of a request, made before anything else is looked at: the
// bytes received (at most `kFileRequestMaxBytes`; only the first line counts)
// must be a GET whose target is "/f/" and the whole token, compared in
// constant time. The rest of the target after the token, or the refusal to
// send (405 "method", 404 "not found").
std::expected<std::string, FileAnswer> admit_file_request(std::string_view received,
                                                          std::string_view token);

// The answer for the rest of an admitted target: the file it names (or one
// of its name found nearby) inside the registered folders. Every path outside
// them is answered alike, whether it exists or not.
FileAnswer serve_file_path(std::string_view rest, const FilesServerRoots& roots);

// The answer's header lines and the empty line after them.
std::string file_answer_head(int status, std::string_view content_type, std::uint64_t length);

// The path a request names after "/f/<token>": the "?p=" form or the path
// form, cut at the first "&", "+" and "%XX" decoded. This platform's
// separator is "/": backslashes become slashes, and the path is taken from
// the file system's root whether or not it begins with a slash.
std::string decode_file_request_path(std::string_view rest);

// Searches `folder` for a file named `name` (exactly), the files of a folder
// before its sub-folders, skipping hidden folders, those of tools and
// caches, and links to folders; at most 6 levels and 4,001 entries counted
// in `count`. The canonical path of the first file found.
std::optional<std::filesystem::path> walk_workspace_dir(const std::filesystem::path& folder,
                                                        std::string_view name, int depth,
                                                        int& count);

// "image/png" and the others the server serves, by the extension in any case.
std::optional<std::string_view> image_content_type(const std::filesystem::path& file);

}  // namespace zelqa::agent::files
