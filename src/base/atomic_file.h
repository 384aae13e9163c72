// Writing files so that a crash never leaves one half written: whole-file
// replacement for records, single appends for logs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::base {

// fsync, tried again when a signal interrupts it: 0, or -1 with errno set.
int fsync_retrying(int fd);

// The name of a temporary file that a file's format fixes: `prefix`, a fresh
// random UUID (version 4, hyphenated lower case) when `fresh_uuid`, and
// `suffix`, in the target's folder.
struct TemporaryName {
  std::string prefix;
  std::string suffix;
  bool fresh_uuid = true;
};

struct FileWriteOptions {
  // The permission bits of the written file (0600 for owner-only files). Without
  // one, a replaced file keeps its bits and a new file gets the usual 0666 less
  // the process's umask.
  std::optional<mode_t> mode;
  // For the files whose format fixes the temporary's name. Without one, a name
  // of the writer's own that no other writer picks.
  std::optional<TemporaryName> temporary_name;
  // Leaves a file that already holds exactly the content (a regular file, not
  // a link, and with `mode` when one is given) as it is: no write and no
  // flush, for files rewritten on every start whose content rarely changes.
  bool keep_when_unchanged = false;
};

// Replaces the file's content as one step: writes a temporary file in the same
// folder, flushes it to disk, renames it over `path` and flushes the folder.
// Readers, and the file after a crash, see the old content or the new, whole.
// The temporary file is unnamed (O_TMPFILE) until it is whole, is never more
// widely readable than the final mode, and is locked by its writer for as long
// as it has a name; every temporary of `path` whose writer is gone (a crash in
// the middle of a save leaves one) is removed first. The folder must exist.
// Errors name the failed step and the system's reason.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                   const FileWriteOptions& options = {});

// Removes the temporary files of `path` that no running writer will finish:
// those of the writer's own name, and those of `format_name` when given. A
// temporary whose writer still holds its lock stays; failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& path,
                              const std::optional<TemporaryName>& format_name = std::nullopt);

// Appends `line` and a line feed to the file with one write in append mode, so
// that lines of concurrent writers never interleave. Creates the file (with
// `options.mode` when given); `line` must not hold a line feed.
Result<void> append_line(const std::filesystem::path& path, std::string_view line,
                         const FileWriteOptions& options = {});

// Appends `entry` as it stands (line feeds inside included) with one write in
// append mode, creating the file as `append_line` does.
Result<void> append_entry(const std::filesystem::path& path, std::string_view entry,
                          const FileWriteOptions& options = {});

}  // namespace zelqa::base
