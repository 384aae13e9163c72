// The user's documents folder as the desktop names it: the freedesktop.org
// user folders file ("user-dirs.dirs" in XDG_CONFIG_HOME, else ~/.config)
// names it in XDG_DOCUMENTS_DIR, as "$HOME/…" or an absolute path.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zelqa::os {

// The folder XDG_DOCUMENTS_DIR names in the text of a user folders file, with
// "$HOME" replaced by `home`; nothing when the text does not name one, or
// names a relative one. Later assignments win, as in the shell that reads it.
std::optional<std::filesystem::path> documents_dir_in(std::string_view user_dirs_text,
                                                      const std::filesystem::path& home);

// The first of the named documents folder, "Documents" in the home folder,
// and the home folder that exists as a folder; nothing when none does.
std::optional<std::filesystem::path> documents_dir();

}  // namespace zelqa::os
