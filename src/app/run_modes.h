// Which process this executable is: the desktop application or one of the
// auxiliary modes that outside programs start with a command-line switch.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace zelqa::app {

enum class RunMode {
  FigureCommand,
  ChatKnowledge,
  CompanyLlmSession,
  AuthCheck,
  AuthServe,
  PlatformMcp,
  SshMcp,
  Desktop,
};

struct RunModeSwitch {
  std::string_view argument;
  RunMode mode;
};

// In the order they are tried: the order of this table decides, not the
// position on the command line.
inline constexpr std::array<RunModeSwitch, 7> kRunModeSwitches{{
    {"--figure-command", RunMode::FigureCommand},
    {"--chat-knowledge", RunMode::ChatKnowledge},
    {"--company-llm-session", RunMode::CompanyLlmSession},
    {"--auth-check", RunMode::AuthCheck},
    {"--auth-serve", RunMode::AuthServe},
    {"--platform-mcp", RunMode::PlatformMcp},
    {"--ssh-mcp", RunMode::SshMcp},
}};

// `args` is the whole argument list, the executable's own path included. A
// switch matches only an argument equal to it byte for byte.
RunMode choose_run_mode(std::span<const char* const> args);

inline constexpr std::string_view kLocalCodeKeyVariable = "ZELQA_LOCAL_CODE_KEY";

// Puts the build's local code key into this process's environment so that
// every child of every mode inherits it.
void install_local_code_key();

// Ends an auxiliary mode with `status` once its output is flushed, without
// running static destructors: an outside program starts these modes for
// every check and tool call, and tearing down the runtime's statics only
// costs start-up-sized time (pages touched for nothing). Sanitizer builds
// exit normally, so their leak checks still run.
[[noreturn]] void end_auxiliary_mode(int status);

}  // namespace zelqa::app
