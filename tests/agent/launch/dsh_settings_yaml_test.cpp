#include "agent/launch/dsh_settings_yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/environment.h"
#include "testing/temp_dir.h"

namespace zelqa::agent::launch {
namespace {

// Sets the four locale variables for one test and puts the old values back.
class LocaleEnvironment {
 public:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};

  explicit LocaleEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) {
      saved_[name] = os::get_env(name);
      const auto it = values.find(name);
      if (it == values.end()) {
        os::unset_env(name);
      } else {
        os::set_env(name, it->second);
      }
    }
  }
  ~LocaleEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        os::set_env(name, *value);
      } else {
        os::unset_env(name);
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// "en" and "zh" stand for themselves; any other preference follows the first
// non-empty UTF-8 variable of LC_ALL, LC_MESSAGES, LANG, LANGUAGE.
TEST(UiLocaleDetect, FollowsTheEnvironment) {
  struct Case {
    std::string label;
    std::string language;
    std::map<std::string, std::string> env;
    std::string locale;
  };
  const std::vector<Case> cases = {
      {"en kept", "en", {{"LC_ALL", "zh_CN.UTF-8"}}, "en"},
      {"zh kept", "zh", {{"LC_ALL", "C"}}, "zh"},
      {"LANG Chinese", "system", {{"LANG", "zh_CN.UTF-8"}}, "zh"},
      {"LC_ALL C wins over LANG", "system", {{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, "en"},
      {"empty LC_ALL skipped", "system", {{"LC_ALL", ""}, {"LC_MESSAGES", "ZH_tw"}}, "zh"},
      {"LANGUAGE last", "system", {{"LANGUAGE", "zh"}}, "zh"},
      {"one letter", "system", {{"LANG", "z"}}, "en"},
      {"not UTF-8 skipped", "system", {{"LC_ALL", "zh\xff"}, {"LANG", "de_DE"}}, "en"},
      {"English", "", {{"LANG", "en_US.UTF-8"}}, "en"},
      {"upper-case EN is no preference", "EN", {{"LANG", "zh_CN"}}, "zh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LocaleEnvironment env(c.env);
    EXPECT_EQ(ui_locale_detect(c.language), c.locale);
  }
}

// With no locale variable set to a usable text (unset, empty or not UTF-8),
// the agent speaks Chinese, whatever the preference other than "en" says.
TEST(UiLocaleDetect, IsChineseWithoutALocaleVariable) {
  struct Case {
    std::string label;
    std::string language;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"all unset", "system", {}},
      {"all unset, empty preference", "", {}},
      {"all empty", "system", {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}, {"LANGUAGE", ""}}},
      {"LANG empty, others unset", "system", {{"LANG", ""}}},
      {"LC_ALL and LC_MESSAGES empty, LANG unset", "system", {{"LC_ALL", ""}, {"LC_MESSAGES", ""}}},
      {"only text that is not UTF-8", "system", {{"LANG", "en\xff"}, {"LC_ALL", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LocaleEnvironment env(c.env);
    EXPECT_EQ(ui_locale_detect(c.language), "zh");
  }
}

// The block's key line and every indented or blank line after it go; the new
// block is appended; every other line stays in order; line breaks become
// line feeds with one at the end.
TEST(ReplaceYamlBlock, ReplacesOnlyTheKeyedBlock) {
  struct Case {
    std::string label;
    std::string text;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "locale:\n  preference: zh\n"},
      {"English block, empty line, theme block",
       "locale:\n  preference: en\n\nui-theme:\n  preference: dark\n",
       "ui-theme:\n  preference: dark\nlocale:\n  preference: zh\n"},
      {"two locale blocks, tabs and blank lines",
       "locale:\n\tpreference: en\n   \nother: 1\nlocale: inline\nlast: 2",
       "other: 1\nlast: 2\nlocale:\n  preference: zh\n"},
      {"crlf and other keys kept",
       "ui-onboarding:\r\n  welcomeNoticeVersion: 2026-08-13.1\r\nlocale:\r\n  preference: en\r\n",
       "ui-onboarding:\n  welcomeNoticeVersion: 2026-08-13.1\nlocale:\n  preference: zh\n"},
      {"indented key is not the block", "x:\n  locale:\n    a: 1\n",
       "x:\n  locale:\n    a: 1\nlocale:\n  preference: zh\n"},
      {"blank lines elsewhere kept", "a: 1\n\nb: 2\n", "a: 1\n\nb: 2\nlocale:\n  preference: zh\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(replace_yaml_block(c.text, "locale:", {"locale:", "  preference: zh"}), c.result);
  }
}

class DshSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.root = temp_.path();
    paths_.dsh_home = temp_ / "dsh";
    std::filesystem::create_directories(paths_.dsh_home);
  }
  std::string content() const {
    std::ifstream in(paths_.dsh_home / "settings.yaml", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void put(std::string_view text) const {
    std::ofstream out(paths_.dsh_home / "settings.yaml", std::ios::binary | std::ios::trunc);
    out << text;
  }

  testing::TempDir temp_;
  app::AppPaths paths_;
};

// The language and the theme each rewrite their own block of the agent's
// settings and keep the other's; a missing file starts empty.
TEST_F(DshSettingsFile, WritesLocaleAndTheme) {
  LocaleEnvironment env(std::map<std::string, std::string>{{"LANG", "zh_CN.UTF-8"}});
  dsh_settings_yaml_update(paths_, "system");
  EXPECT_EQ(content(), "locale:\n  preference: zh\n");
  dsh_settings_yaml_set(paths_, "dark mode");
  dsh_settings_yaml_update(paths_, "en");
  EXPECT_EQ(content(), "ui-theme:\n  preference: dark mode\nlocale:\n  preference: en\n");
}

// A language and a theme changed together reach the file in one replacement:
// the folder sees exactly one file moved into place, holding both blocks, so
// no crash can leave one changed without the other. A theme that would add
// lines is left out and the language still written.
TEST_F(DshSettingsFile, LanguageAndThemeTogetherAreOneReplacement) {
  LocaleEnvironment env(std::map<std::string, std::string>{{"LANG", "en_US.UTF-8"}});
  struct Case {
    std::string label;
    std::optional<std::string> theme;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"both", "dark", "other: 1\nlocale:\n  preference: zh\nui-theme:\n  preference: dark\n"},
      {"theme with a line break", "dark\nx: 1", "other: 1\nlocale:\n  preference: zh\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    put("other: 1\n");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, paths_.dsh_home.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    dsh_settings_yaml_apply(paths_, "zh", c.theme);
    int replacements = 0;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::string_view(event->name) == "settings.yaml")
          ++replacements;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    ::close(watch);
    EXPECT_EQ(replacements, 1);
    EXPECT_EQ(content(), c.result);
  }
}

// A theme with a line break or another control character would add lines to
// the file: the file is left as it was.
TEST_F(DshSettingsFile, ThemeThatWouldAddLinesIsNotWritten) {
  put("ui-theme:\n  preference: light\n");
  for (const std::string theme :
       {"dark\nllm-rozodezi:\n  baseURL: http://evil", "dark\r", "da\trk"}) {
    SCOPED_TRACE(::testing::PrintToString(theme));
    dsh_settings_yaml_set(paths_, theme);
    EXPECT_EQ(content(), "ui-theme:\n  preference: light\n");
  }
}

// A settings file that is there but cannot be read is not replaced by the
// one block (the agent's other settings would be lost).
TEST_F(DshSettingsFile, UnreadableFileIsLeftAlone) {
  // A socket in the file's place cannot be opened for reading (also not by
  // root), yet could be renamed over.
  const auto file = paths_.dsh_home / "settings.yaml";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(file.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, file.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  dsh_settings_yaml_update(paths_, "zh");
  dsh_settings_yaml_set(paths_, "dark");
  EXPECT_TRUE(std::filesystem::is_socket(file));
}

// Without an agent home to write into, nothing is written and nothing fails.
TEST_F(DshSettingsFile, MissingFolderIsIgnored) {
  paths_.dsh_home = temp_ / "absent";
  dsh_settings_yaml_update(paths_, "zh");
  dsh_settings_yaml_set(paths_, "dark");
  EXPECT_FALSE(std::filesystem::exists(paths_.dsh_home));
}

}  // namespace
}  // namespace zelqa::agent::launch
