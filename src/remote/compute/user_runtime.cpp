/*
 * Builds shell text by filling the placeholders of an embedded template from the settings, then
 * appends the action and the dispatcher text to form the environment script. The action assignment
 * stands between the two, so it is set before the dispatcher's lines run.
 */
#include "remote/compute/user_runtime.h"

#include <string>

#include "remote/compute/detail/server_texts.h"
#include "remote/connection/ssh_runtime.h"

namespace zelqa::remote::compute {
namespace {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // The search resumes behind the inserted value, so a value that contains its own placeholder is
  // not expanded again and the loop ends. `placeholder` must not be empty, as an empty text
  // matches at every position.
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

}  // namespace

UserRuntimeSettings default_user_runtime_settings() {
  return {.package_host = ZELQA_CONDA_PACKAGE_HOST_VALUE,
          .micromamba_sha256_linux_64 = ZELQA_MICROMAMBA_SHA256_LINUX_64_VALUE,
          .micromamba_sha256_linux_aarch64 = ZELQA_MICROMAMBA_SHA256_LINUX_AARCH64_VALUE};
}

std::string user_runtime_text(const UserRuntimeSettings& settings) {
  std::string text(detail::user_runtime_template());
  replace_all(text, "@ZELQA_PACKAGE_HOST@", settings.package_host);
  replace_all(text, "@ZELQA_MICROMAMBA_SHA256_LINUX_64@", settings.micromamba_sha256_linux_64);
  replace_all(text, "@ZELQA_MICROMAMBA_SHA256_LINUX_AARCH64@",
              settings.micromamba_sha256_linux_aarch64);
  // This setting is a number, so it goes in as decimal digits, "780" by default.
  replace_all(text, "@ZELQA_INSTALL_LOCK_WAIT@",
              std::to_string(settings.install_lock_wait_seconds));
  return text;
}

std::string environment_script(std::string_view action, const UserRuntimeSettings& settings) {
  // Quoted, so that an action the caller did not check cannot run as shell text.
  return user_runtime_text(settings) +
         "\nzelqa_repair_action=" + connection::shell_single_quote(action) + "\n" +
         std::string(detail::environment_actions_text());
}

}  // namespace zelqa::remote::compute
