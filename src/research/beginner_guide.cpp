/*
 * Writes a PDF linked into the executable to a path picked in a save dialog. The command opens the
 * dialog, answers null on a cancel, and otherwise hands the path to save_beginner_guide_run, which
 * checks the name and the folder before the file is opened.
 */
#include "research/beginner_guide.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "app/local_path.h"
#include "base/ascii.h"
#include "os/unique_fd.h"

// The guide made at build time, stored uncompressed in the executable's
// read-only data (the build's beginner_guide_pdf.cpp).
extern "C" const char zelqa_beginner_guide_pdf_begin[];
extern "C" const char zelqa_beginner_guide_pdf_end[];

namespace zelqa::research {
namespace {

base::Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  // Non-blocking, so that a FIFO at the chosen name cannot hold the thread
  // until a reader comes; only a regular file is written.
  os::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!file) return base::fail(std::string(kGuideWriteText));
  struct stat info {};
  // Truncation waits until the descriptor is known to be a regular file, which is why the open
  // does not use O_TRUNC.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || ::ftruncate(file.get(), 0) != 0) {
    return base::fail(std::string(kGuideWriteText));
  }
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop continues from the count reached. A
  // result of zero is a failure, as retrying it could loop forever.
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return base::fail(std::string(kGuideWriteText));
    done += static_cast<std::size_t>(wrote);
  }
  // Some file systems report a write error only on close, so its result is checked. release gives
  // up ownership first, or the destructor would close the descriptor again.
  if (::close(file.release()) != 0) return base::fail(std::string(kGuideWriteText));
  return base::ok();
}

}  // namespace

// The length is the distance between the two symbols, so the data needs no terminating zero.
std::string_view beginner_guide_pdf() {
  return {zelqa_beginner_guide_pdf_begin,
          static_cast<std::size_t>(zelqa_beginner_guide_pdf_end - zelqa_beginner_guide_pdf_begin)};
}

shell::FileDialogOptions beginner_guide_dialog() {
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::SaveFile;
  options.default_name = std::string(kGuideFileName);
  options.filters = {{"PDF", {"pdf"}}};
  return options;
}

base::Result<std::string> save_beginner_guide_run(const std::filesystem::path& path) {
  // "guide.PDF" passes; "guide.pdfx" does not, nor does a file named just ".pdf", which has no
  // extension for std::filesystem.
  const std::string extension = path.extension().string();
  if (extension.size() != 4 || base::ascii_lowercase(extension) != ".pdf")
    return base::fail(std::string(kGuideExtensionText));
  // A bare "guide.pdf" has no parent folder and is refused here.
  if (!path.has_parent_path() || !path.has_filename())
    return base::fail(std::string(kGuideLocationText));
  TRY(app::validate_local_path(app::path_to_text(path.parent_path())));
  TRY(write_whole(path, beginner_guide_pdf()));
  return app::path_to_text(path);
}

void register_beginner_guide_command(command::CommandTable& table, ChooseSavePath choose) {
  table.add("save_beginner_guide",
            [choose = std::move(choose)](const command::CommandContext&) -> base::Result<nlohmann::json> {
              TRY_ASSIGN(const auto chosen, choose(beginner_guide_dialog()));
              if (!chosen) return nlohmann::json(nullptr);
              TRY_ASSIGN(std::string saved, save_beginner_guide_run(*chosen));
              return nlohmann::json(std::move(saved));
            });
}

}  // namespace zelqa::research
