/*
 * Finds the documents folder in two stages. One function works on text alone and picks the path
 * that the user folders file assigns; the other supplies the home folder and the file's text, then
 * checks the result on disk. The path taken from the text may not exist, so it is returned only
 * after that check, and otherwise the folders below home are tried.
 */
#include "os/documents_dir.h"

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "os/environment.h"
#include "os/profile_dir.h"

namespace zelqa::os {
namespace {

constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
// The user folders file stays small; anything longer is not one.
constexpr std::streamsize kMaxFileBytes = 64 * 1024;

bool is_folder(const std::filesystem::path& path) {
  std::error_code error;
  return path.is_absolute() && std::filesystem::is_directory(path, error);
}

}  // namespace

std::optional<std::filesystem::path> documents_dir_in(std::string_view user_dirs_text,
                                                      const std::filesystem::path& home) {
  std::optional<std::filesystem::path> found;
  std::istringstream lines{std::string(user_dirs_text)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(kKey)) continue;
    std::string_view value = std::string_view(line).substr(kKey.size());
    // The value is one double-quoted text without escapes.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // A quote, backslash or backquote inside the value would need the shell's rules to read, so
    // the line is skipped and an earlier assignment stays in force.
    if (value.find_first_of("\"\\`") != std::string_view::npos) continue;
    std::filesystem::path path;
    if (value == "$HOME") {
      path = home;
    } else if (value.starts_with("$HOME/")) {
      // The six characters dropped include the slash: "$HOME/Docs" leaves "Docs". Joined as
      // "/Docs" it would be absolute and replace `home`.
      path = home / std::string(value.substr(6));
    } else {
      path = std::string(value);
    }
    // Other variables are not expanded, so "$OTHER/x" is still relative here and is dropped.
    if (path.is_absolute()) found = path.lexically_normal();
  }
  return found;
}

std::optional<std::filesystem::path> documents_dir() {
  std::optional<std::filesystem::path> home = profile_dir_from_env();
  if (!home) {
    if (auto from_account = profile_dir()) home = *from_account;
  }
  if (!home) return std::nullopt;
  const auto config_home = get_env("XDG_CONFIG_HOME");
  const std::filesystem::path config =
      config_home && !config_home->empty() && config_home->starts_with('/')
          ? std::filesystem::path(*config_home)
          : *home / ".config";
  std::ifstream file(config / "user-dirs.dirs", std::ios::binary);
  if (file) {
    std::string text(static_cast<std::size_t>(kMaxFileBytes), '\0');
    file.read(text.data(), kMaxFileBytes);
    // A file shorter than the buffer ends the read early; the cut removes the unused NUL bytes.
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (const auto named = documents_dir_in(text, *home); named && is_folder(*named)) return named;
  }
  for (const std::filesystem::path& candidate : {*home / "Documents", *home}) {
    if (is_folder(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace zelqa::os
