// The files server's reading of a request, on any bytes a local process could
// send: only a GET of "/f/<the whole token>" is admitted, with the rest of the
// target after the token; the path decoded from it is one absolute UTF-8 path
// with "/" separators; and whatever it names, a file is served only from
// inside the registered folder, only a regular file with a picture's
// extension, never one reached through a link that leads outside.
//
// "@R@" in the input stands for the registered folder, so that the fuzzer can
// name real places inside and around it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/files/file_request.h"
#include "app/local_path.h"
#include "base/utf8.h"
#include "fuzz_check.h"
#include "fuzz_folder.h"

namespace {

using namespace zelqa;
namespace fs = std::filesystem;

constexpr std::string_view kToken = "Tk9x2fQ7aLm3";

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A registered folder "root" with pictures in and below it, a hidden and a
// skipped folder, a text file, and links leading out to "outside" beside it.
struct Place {
  fuzz::FuzzFolder base{"zelqa-fuzz-files"};
  fs::path root = base.path() / "root";

  Place() {
    const fs::path outside = base.path() / "outside";
    write_file(root / "a.png", "png");
    write_file(root / "pics" / "b.PNG", "png");
    write_file(root / "pics" / "deep" / "c.jpeg", "jpeg");
    write_file(root / ".hidden" / "h.png", "png");
    write_file(root / "node_modules" / "n.png", "png");
    write_file(root / "notes.txt", "text");
    write_file(outside / "secret.png", "secret");
    write_file(outside / "far.gif", "secret");
    fs::create_directory_symlink(outside, root / "out-folder");
    fs::create_symlink(outside / "secret.png", root / "leak.png");
    fs::create_directory(root / "fifo-dir");
    ::mkfifo((root / "fifo-dir" / "pipe.png").c_str(), 0600);
  }
};

const Place& place() {
  // Removed when the run ends.
  static const Place made;
  return made;
}

fs::path path_of(int fd) {
  std::error_code error;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
}

void check_admission(std::string_view received,
                     const std::expected<std::string, agent::files::FileAnswer>& rest) {
  if (!rest) {
    const auto& refusal = rest.error();
    ZELQA_FUZZ_CHECK((refusal.status == 405 && refusal.body == "method") ||
                         (refusal.status == 404 && refusal.body == "not found"),
                     "a refusal is 405 method or 404 not found");
    ZELQA_FUZZ_CHECK(!refusal.file, "a refusal sends no file");
    return;
  }
  const std::string text = app::lossy_utf8(received.substr(0, received.find('\n')));
  const std::string target = "/f/" + std::string(kToken);
  const std::size_t at = text.find(target);
  ZELQA_FUZZ_CHECK(at != std::string::npos, "an admitted request names the token");
  ZELQA_FUZZ_CHECK(text.substr(0, at).find("GET") != std::string::npos,
                   "an admitted request is a GET");
  ZELQA_FUZZ_CHECK(rest->empty() || rest->front() == '/' || rest->front() == '?',
                   "the whole token segment is the token");
  ZELQA_FUZZ_CHECK(text.compare(at + target.size(), rest->size(), *rest) == 0,
                   "the rest follows the token in the request line");
}

void check_answer(std::string_view rest, const agent::files::FilesServerRoots& roots) {
  const std::string decoded = agent::files::decode_file_request_path(rest);
  ZELQA_FUZZ_CHECK(decoded.starts_with('/') && !decoded.starts_with("//"),
                   "the path is absolute, one slash first");
  ZELQA_FUZZ_CHECK(decoded.find('\\') == std::string::npos, "the separator is a slash");
  ZELQA_FUZZ_CHECK(base::is_valid_utf8(decoded), "the path is UTF-8 text");

  const auto answer = agent::files::serve_file_path(rest, roots);
  constexpr std::array<int, 4> kStatuses = {200, 403, 404, 415};
  ZELQA_FUZZ_CHECK(std::find(kStatuses.begin(), kStatuses.end(), answer.status) != kStatuses.end(),
                   "the status is 200, 403, 404 or 415");
  if (answer.status != 200) {
    ZELQA_FUZZ_CHECK(!answer.file && !answer.body.empty(), "an error sends its text, no file");
    return;
  }
  ZELQA_FUZZ_CHECK(static_cast<bool>(answer.file), "a success sends a file");
  struct stat info {};
  ZELQA_FUZZ_CHECK(::fstat(answer.file.get(), &info) == 0 && S_ISREG(info.st_mode),
                   "only a regular file is sent");
  ZELQA_FUZZ_CHECK(answer.size == static_cast<std::uint64_t>(info.st_size),
                   "the size is the file's");
  const fs::path served = path_of(answer.file.get());
  ZELQA_FUZZ_CHECK(app::path_is_within(served, place().root),
                   "the file lies inside the registered folder");
  ZELQA_FUZZ_CHECK(agent::files::image_content_type(served) ==
                       std::optional(std::string_view(answer.content_type)),
                   "the type is the picture's by its extension");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string root = place().root.string();
  const std::string received = fuzz::with_mark_replaced(fuzz::as_text(data, size), "@R@", root);
  const auto rest = agent::files::admit_file_request(received, kToken);
  check_admission(received, rest);
  if (!rest) return 0;
  const agent::files::FilesServerRoots roots({root});
  check_answer(*rest, roots);
  return 0;
}
