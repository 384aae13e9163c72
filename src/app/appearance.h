// The look the program last showed a signed-in user: the theme and language
// settings, kept in the data home beside the accounts, so that a start
// without an account's settings (signed out, or before the session is known)
// draws its first frame and its sign-in gate the way the user left them.
#pragma once

#include <filesystem>
#include <string>

namespace zelqa::app {

inline constexpr const char* kAppearanceFileName = "appearance.json";

struct Appearance {
  // The settings' values as they stand: "light", "dark", "en", "zh", or
  // anything else to follow the system.
  std::string theme = "system";
  std::string language = "system";
  friend bool operator==(const Appearance&, const Appearance&) = default;
};

// The look kept in `home`; the system's (the defaults) when none is kept or
// the file does not read. A member that is missing or not a text keeps its default.
Appearance read_kept_appearance(const std::filesystem::path& home);

// Keeps `appearance` in `home`, replacing the file whole; nothing is written
// when it holds the same look already. Failures are ignored: the next start
// then shows the system's look, as before.
void keep_appearance(const std::filesystem::path& home, const Appearance& appearance);

// "window.__ZELQA_APPEARANCE__=" + {"theme":…,"language":…} + ";": the page's
// look before it can ask for the settings.
std::string appearance_script(const Appearance& appearance);

}  // namespace zelqa::app
