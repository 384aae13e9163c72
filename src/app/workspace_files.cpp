#include "app/workspace_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "app/local_path.h"
#include "base/ascii.h"
#include "base/utf8.h"
#include "os/open_beneath.h"

namespace zelqa::app {
namespace {

namespace fs = std::filesystem;

// The one view whose folders are offered to the files server: the front end's own.
constexpr std::string_view kOfferingView = "ui";

struct KindRow {
  std::string_view kind;
  std::array<std::string_view, 10> extensions;
};

constexpr std::array<KindRow, 7> kKinds{{
    {"singlecell", {"h5ad"}},
    {"matrix", {"h5", "rds", "loom", "zarr"}},
    {"table", {"csv", "tsv", "txt", "xlsx", "parquet"}},
    {"seq", {"fq", "fa", "bam", "sam", "vcf", "bed", "gtf", "gff", "fastq", "fasta"}},
    {"figure", {"png", "jpg", "svg", "pdf", "jpeg"}},
    {"report", {"md", "html", "docx", "pptx"}},
    {"meta", {"yml", "json", "yaml"}},
}};

std::uint64_t seconds_since_epoch(const struct stat& info) {
  return info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(info.st_mtim.tv_sec);
}

// Names of a folder's entries, sorted by bytes so that a listing (and a list
// cut at its limit) is the same from one poll to the next.
std::vector<std::string> folder_entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool skipped_name(std::string_view name) {
  return name.starts_with('.') || name == "node_modules" || name == "__pycache__";
}

// `rel` of a file: its path without the listed folder, joined by "/"; the
// file name alone when the path does not begin with the folder.
std::string relative_text(const fs::path& file, const fs::path& root) {
  auto in = file.begin();
  for (auto out = root.begin(); out != root.end(); ++out) {
    if (out->empty() && std::next(out) == root.end()) break;
    if (in == file.end() || *in != *out) return lossy_utf8(file.filename().native());
    ++in;
  }
  std::string rel;
  for (; in != file.end(); ++in) {
    if (in->empty()) continue;
    if (!rel.empty()) rel += '/';
    rel += in->native();
  }
  rel = lossy_utf8(rel);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

std::string_view without_trailing_white_space(std::string_view line) {
  const std::string_view trimmed = base::trim_unicode(line);
  if (trimmed.empty()) return {};
  return line.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - line.data()));
}

class Scan {
 public:
  explicit Scan(fs::path root) : root_(std::move(root)) {}

  std::vector<WorkspaceFile> run() {
    std::error_code ec;
    root_canonical_ = fs::canonical(root_, ec);
    // Every entry is checked against the resolved root; without one, none passes.
    if (ec) return {};
    auto root_fd = os::open_folder(root_canonical_);
    if (!root_fd) return {};
    root_fd_ = std::move(*root_fd);
    std::vector<std::pair<fs::path, int>> pending{{root_, 0}};
    const fs::path documents = root_ / "documents";
    if (fs::is_directory(documents, ec)) {
      const fs::path documents_canonical = fs::canonical(documents, ec);
      if (!ec && path_is_within(documents_canonical, root_canonical_)) {
        pending.emplace_back(documents, 1);
        documents_ = documents;
      }
    }
    while (!pending.empty() && files_.size() < kMaxListedFiles) {
      auto [folder, depth] = std::move(pending.back());
      pending.pop_back();
      list(folder, depth, pending);
    }
    std::stable_sort(files_.begin(), files_.end(),
                     [](const WorkspaceFile& a, const WorkspaceFile& b) { return a.modified > b.modified; });
    return std::move(files_);
  }

 private:
  void list(const fs::path& folder, int depth, std::vector<std::pair<fs::path, int>>& pending) {
    for (const std::string& name : folder_entry_names(folder)) {
      if (skipped_name(name)) continue;
      const fs::path path = folder / name;
      std::error_code ec;
      const fs::path canonical = fs::canonical(path, ec);
      // Links (and anything resolving) outside the listed folder stay unlisted.
      if (ec || !path_is_within(canonical, root_canonical_)) continue;
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        if ((documents_ && path == *documents_) || depth >= kDeepestListedFolder) continue;
        pending.emplace_back(path, depth + 1);
        continue;
      }
      if (S_ISLNK(info.st_mode)) {
        // A link inside the folder: a link to a folder is not followed (a
        // loop would list the same files again); one to a file is listed with
        // the file's own size and time.
        if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
      }
      // Pipes, sockets and devices are not files a project holds, and opening
      // a pipe for a preview would wait forever.
      if (!S_ISREG(info.st_mode)) continue;
      add_file(path, canonical, name, info);
      if (files_.size() >= kMaxListedFiles) return;
    }
  }

  void add_file(const fs::path& path, const fs::path& canonical, const std::string& name,
                const struct stat& info) {
    const std::string_view kind = file_kind(name);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (kind == "other" && size < kSmallestOtherFile) return;
    WorkspaceFile file;
    file.name = lossy_utf8(name);
    file.rel = relative_text(path, root_);
    file.size = size;
    file.modified = seconds_since_epoch(info);
    file.kind = std::string(kind);
    if (kind == "table" && size < kLargestPreviewedTable) {
      // Read from the resolved path below the resolved root, following no
      // link: a folder swapped for a link since the check is not followed.
      auto fd = os::open_beneath(root_fd_.get(), canonical.lexically_relative(root_canonical_),
                                 O_RDONLY | O_NONBLOCK);
      if (fd) file.preview = table_preview_of(std::move(*fd));
    }
    files_.push_back(std::move(file));
  }

  fs::path root_;
  fs::path root_canonical_;
  os::UniqueFd root_fd_;
  std::optional<fs::path> documents_;
  std::vector<WorkspaceFile> files_;
};

}  // namespace

std::string_view file_kind(std::string_view name) {
  // The kinds are decided by ASCII extensions, and no other character
  // lower-cases into one of their letters, so full Unicode lower-casing would
  // decide the same.
  const std::string lower = base::ascii_lowercase(name);
  const std::size_t dot = lower.rfind('.');
  const std::string_view extension =
      dot == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(dot + 1);
  for (const KindRow& row : kKinds) {
    for (const std::string_view known : row.extensions) {
      if (!known.empty() && known == extension) return row.kind;
    }
  }
  if (lower.ends_with(".fastq.gz") || lower.ends_with(".fq.gz") || lower.ends_with(".vcf.gz"))
    return "seq";
  return "other";
}

std::optional<std::string> table_preview(const fs::path& file) {
  os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  return table_preview_of(std::move(fd));
}

std::optional<std::string> table_preview_of(os::UniqueFd fd_owner) {
  const int fd = fd_owner.release();
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string line;
  char buffer[kPreviewReadBytes];
  bool failed = false;
  bool complete = false;
  while (line.size() < kPreviewReadBytes) {
    const ssize_t n = ::read(fd, buffer, kPreviewReadBytes - line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) {
      complete = true;
      break;
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const std::size_t feed = chunk.find('\n');
    if (feed != std::string_view::npos) {
      line.append(chunk.substr(0, feed + 1));
      complete = true;
      break;
    }
    line.append(chunk);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  std::string_view text = line;
  if (!complete) text = base::utf8_without_cut_end(text);
  if (!base::is_valid_utf8(text)) return std::nullopt;

  const char delimiter = text.find('\t') != std::string_view::npos ? '\t' : ',';
  text = without_trailing_white_space(text);
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(delimiter, start);
    if (at == std::string_view::npos) {
      fields.push_back(text.substr(start));
      break;
    }
    fields.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  if (fields.size() < 2) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) joined += " \u00b7 ";
    joined += fields[i];
    if (joined.size() > kPreviewCharacters * 4) break;  // enough for 120 characters
  }
  return std::string(base::utf8_first_characters(joined, kPreviewCharacters));
}

std::vector<WorkspaceFile> workspace_files_scan(const fs::path& folder) { return Scan(folder).run(); }

nlohmann::ordered_json workspace_file_to_json(const WorkspaceFile& file) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = file.name;
  out["rel"] = file.rel;
  out["size"] = file.size;
  out["modified"] = file.modified;
  out["kind"] = file.kind;
  if (file.preview) out["preview"] = *file.preview;
  return out;
}

nlohmann::ordered_json workspace_files_to_json(const std::vector<WorkspaceFile>& files) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const WorkspaceFile& file : files) out.push_back(workspace_file_to_json(file));
  return out;
}

base::Result<std::string> workspace_command_folder(const std::optional<std::string>& path,
                                                   std::string_view workspace_dir) {
  std::string folder = path && !base::is_blank(*path) ? *path : std::string(workspace_dir);
  TRY(validate_local_path(folder));
  return folder;
}

bool may_offer_to_files_server(std::string_view folder, const fs::path& data_home) {
  if (!validate_local_path(folder)) return false;
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(folder), ec);
  if (ec || !fs::is_directory(canonical, ec)) return false;
  if (canonical == canonical.root_path()) return false;
  fs::path home = fs::weakly_canonical(data_home, ec);
  if (ec) home = data_home.lexically_normal();
  // A folder above the data home holds it, every account's data with it.
  if (path_is_within(home, canonical) && !path_is_within(canonical, home)) return false;
  return true;
}

base::Result<nlohmann::ordered_json> workspace_files(const std::optional<std::string>& path,
                                             std::string_view caller_view,
                                             const WorkspaceFilesContext& context) {
  if (path && caller_view == kOfferingView && context.offer_to_files_server &&
      may_offer_to_files_server(*path, context.data_home)) {
    context.offer_to_files_server(*path);
  }
  TRY_ASSIGN(const std::string folder, workspace_command_folder(path, context.workspace_dir));
  return workspace_files_to_json(workspace_files_scan(folder));
}

}  // namespace zelqa::app
