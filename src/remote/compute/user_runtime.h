// The user-owned runtime text that finds a Python 3.9 or newer in a server
// account, or installs a private one with micromamba into
// "$HOME/zelqa/.runtime", and the environment script built on it. Both are
// shell texts sent over SSH; nothing here runs them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelqa::remote::compute {

// What the installer downloads and how long it waits for another one.
struct UserRuntimeSettings {
  // "host" or "host:port" of the conda package repository, reached over HTTPS.
  std::string package_host;
  // Expected SHA-256 of the micromamba 2.3.3 archive per platform, 64
  // lower-case hex digits; empty makes the installer refuse to download.
  std::string micromamba_sha256_linux_64;
  std::string micromamba_sha256_linux_aarch64;
  std::uint32_t install_lock_wait_seconds = 780;
};

// The build's settings.
UserRuntimeSettings default_user_runtime_settings();

// The whole runtime text: two variables and the functions
// `zelqa_find_python`, `zelqa_install_runtime` and `zelqa_prepare_python`.
std::string user_runtime_text(
    const UserRuntimeSettings& settings = default_user_runtime_settings());

// The runtime text, an empty line, "zelqa_repair_action=" with the action as
// one quoted word, and the dispatcher of "status", "inspect" and "repair"
// (any other action ends with status 2).
std::string environment_script(
    std::string_view action, const UserRuntimeSettings& settings = default_user_runtime_settings());

}  // namespace zelqa::remote::compute
