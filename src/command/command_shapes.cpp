#include "command/command_shapes.h"

#include <algorithm>
#include <initializer_list>

#include "base/result.h"

namespace zelqa::command {
namespace {

using records::PageMember;
using records::PageType;

constexpr ArgShape opt(std::string_view type) { return {type, true}; }

constexpr CommandShape shape(std::string_view name, std::initializer_list<ArgShape> args,
                             std::string_view answer) {
  CommandShape out{name, {}, 0, answer};
  for (const ArgShape& arg : args) out.arg_slots[out.arg_count++] = arg;
  return out;
}

// A body that returns nothing answers null.
constexpr std::string_view kNull = "null";

// By catalogue group; the keys are the catalogue row's.
constexpr std::array kShapes{
    // Application core.
    shape("app_info", {}, "AppInfo"),
    shape("client_log", {{"string"}}, kNull),
    shape("credential_get", {}, "CredentialState"),
    shape("credential_set", {{"string"}}, "CredentialState"),
    shape("open_external", {{"string"}}, kNull),
    shape("pick_folder", {}, "string | null"),
    shape("settings_get", {}, "Settings"),
    shape("settings_set", {{"Partial<Settings>"}}, "Settings"),
    shape("window_control", {{"'minimize' | 'maximize' | 'close'"}}, kNull),
    // Accounts and sign-in. The auth flow's answer depends on its action.
    shape("hub_admin", {}, kNull),
    shape("hub_auth_flow", {{"string"}, {"unknown"}}, "unknown"),
    shape("hub_forget_login", {}, kNull),
    shape("hub_login", {{"string"}, {"string"}, {"string"}, {"boolean"}}, kNull),
    shape("hub_logout", {}, kNull),
    shape("hub_remembered_login", {}, "RememberedLogin | null"),
    shape("hub_status", {}, "HubStatus"),
    // Agent shell host. The RPC answers what the agent's method answers.
    shape("assistant_ask", {{"string"}, {"string"}, {"string"}}, "string"),
    shape("dsh_bounds", {{"Rect"}, {"boolean"}}, kNull),
    shape("dsh_new_session", {{"string"}}, "string"),
    shape("dsh_open_session", {{"string"}}, kNull),
    shape("dsh_reload", {}, kNull),
    shape("dsh_restart", {}, "DshStatus"),
    shape("dsh_rpc", {{"string"}, {"unknown"}}, "unknown"),
    shape("dsh_set_context", {{"Record<string, string>"}}, kNull),
    shape("dsh_set_reasoning", {{"unknown"}}, kNull),
    shape("dsh_start", {}, "DshStatus"),
    shape("dsh_status", {}, "DshStatus"),
    shape("dsh_stop", {}, kNull),
    shape("session_delete", {{"string"}}, "number"),
    shape("session_export", {{"string"}}, "string | null"),
    // Remote servers.
    shape("ssh_hosts_bind", {{"string"}, opt("string")}, "Host[]"),
    shape("ssh_hosts_files", {{"string"}, {"ListingBody"}}, "Listing"),
    shape("ssh_hosts_list", {}, "Host[]"),
    shape("ssh_hosts_metrics", {{"string"}}, "Metrics"),
    shape("ssh_hosts_remove", {{"string"}}, "Host[]"),
    shape("ssh_hosts_save", {{"Draft"}}, "Host[]"),
    shape("ssh_hosts_select", {{"string"}, {"boolean"}}, "Host[]"),
    shape("ssh_hosts_test", {{"string"}, {"boolean"}}, "ProbeAnswer"),
    shape("ssh_hosts_trust", {{"string"}, {"string"}, {"string"}}, "Host[]"),
};

// The hub status: signed in, or why not. Built from key-sorted JSON, so the
// members stand in ascending order (the user record last), also when a lost
// login adds its pause report.
constexpr std::array kSignedInStatus{
    PageMember{"authenticated", "true"},  PageMember{"hub", "string"},
    PageMember{"inviteBound", "boolean"}, PageMember{"inviteRequired", "false"},
    PageMember{"localAccess", "false"},   PageMember{"state", "'authenticated'"},
    PageMember{"user", "HubUser"},
};
constexpr std::array kSignedOutStatus{
    PageMember{"authenticated", "false"},
    PageMember{"error", "string"},
    PageMember{"errorCode", "string"},
    PageMember{"hub", "string"},
    PageMember{"pauseReport", "unknown", true},
    PageMember{"state", "'reauth_required' | 'unavailable'"},
};

constexpr std::array kAppPathsInfo{
    PageMember{"bioenv", "string"}, PageMember{"dshHome", "string"},
    PageMember{"logs", "string"},   PageMember{"root", "string"},
    PageMember{"skills", "string"}, PageMember{"workspace", "string"},
};
constexpr std::array kAppInfo{
    PageMember{"dark", "boolean"},       PageMember{"dshVersion", "string"},
    PageMember{"paths", "AppPathsInfo"}, PageMember{"platform", "string"},
    PageMember{"runtime", "string"},     PageMember{"version", "string"},
};

// The agent view's place in the window, in the window's pixels.
constexpr std::array kRect{
    PageMember{"x", "number"},
    PageMember{"y", "number"},
    PageMember{"width", "number"},
    PageMember{"height", "number"},
};

// What the servers' own scripts answer (remote/server/).
constexpr std::array kProbeAnswer{
    PageMember{"hostKey", "unknown", true},
    PageMember{"fingerprint", "unknown", true},
};
constexpr std::array kListingBody{
    PageMember{"path", "string"},
    PageMember{"offset", "number"},
    PageMember{"limit", "number"},
    PageMember{"showHidden", "boolean"},
};
constexpr std::array kFileEntry{
    PageMember{"name", "string"},        PageMember{"path", "string"},
    PageMember{"directory", "boolean"},  PageMember{"link", "boolean"},
    PageMember{"modified", "number"},    PageMember{"size", "number"},
    PageMember{"permissions", "string"},
};
constexpr std::array kListing{
    PageMember{"path", "string"},       PageMember{"parent", "string | null"},
    PageMember{"home", "string"},       PageMember{"nextOffset", "number | null"},
    PageMember{"files", "FileEntry[]"},
};
constexpr std::array kDiskUsage{
    PageMember{"mount", "string"},
    PageMember{"total", "number"},
    PageMember{"used", "number"},
    PageMember{"free", "number"},
};
constexpr std::array kNetworkCounters{
    PageMember{"name", "string"},
    PageMember{"received", "number"},
    PageMember{"sent", "number"},
};
constexpr std::array kMetrics{
    PageMember{"sampledAt", "number"},
    PageMember{"hostname", "string"},
    PageMember{"system", "string"},
    PageMember{"architecture", "string"},
    PageMember{"cpuModel", "string"},
    PageMember{"logicalCores", "number | null"},
    PageMember{"physicalCores", "number | null"},
    PageMember{"cpuPercent", "number | null"},
    PageMember{"load", "number[]"},
    PageMember{"uptimeSeconds", "number"},
    PageMember{"memoryTotal", "number"},
    PageMember{"memoryUsed", "number"},
    PageMember{"swapTotal", "number"},
    PageMember{"swapUsed", "number"},
    PageMember{"disks", "DiskUsage[]"},
    PageMember{"network", "NetworkCounters[]"},
    PageMember{"gpu", "string | null"},
};

constexpr std::array kCommandTypes{
    PageType{"SignedInStatus", kSignedInStatus, {}},
    PageType{"SignedOutStatus", kSignedOutStatus, {}},
    PageType{"HubStatus", {}, "SignedInStatus | SignedOutStatus"},
    PageType{"AppPathsInfo", kAppPathsInfo, {}},
    PageType{"AppInfo", kAppInfo, {}},
    PageType{"Rect", kRect, {}},
    PageType{"ProbeAnswer", kProbeAnswer, {}},
    PageType{"ListingBody", kListingBody, {}},
    PageType{"FileEntry", kFileEntry, {}},
    PageType{"Listing", kListing, {}},
    PageType{"DiskUsage", kDiskUsage, {}},
    PageType{"NetworkCounters", kNetworkCounters, {}},
    PageType{"Metrics", kMetrics, {}},
};

void write_type(std::string& out, const PageType& type) {
  if (type.members.empty()) {
    out += "export type " + std::string(type.name) + " = " + std::string(type.alias) + ";\n\n";
    return;
  }
  out += "export interface " + std::string(type.name) + " {\n";
  for (const PageMember& member : type.members) {
    out += "  " + std::string(member.key) + (member.optional ? "?: " : ": ") +
           std::string(member.type) + ";\n";
  }
  out += "}\n\n";
}

// The argument object of one command.
std::string args_type(const CommandSpec& spec, const CommandShape* declared) {
  if (spec.keys().empty()) return "Record<string, never>";
  std::string out = "{ ";
  for (std::size_t i = 0; i < spec.keys().size(); ++i) {
    const ArgShape arg = declared != nullptr ? declared->args()[i] : ArgShape{"unknown"};
    if (i > 0) out += "; ";
    out += std::string(spec.keys()[i]) + (arg.optional ? "?: " : ": ") + std::string(arg.type);
    if (arg.optional) out += " | null";
  }
  return out + " }";
}

}  // namespace

std::span<const CommandShape> command_shapes() noexcept { return kShapes; }

const CommandShape* find_command_shape(std::string_view name) noexcept {
  const auto* found = std::ranges::find(kShapes, name, &CommandShape::name);
  return found != kShapes.end() ? found : nullptr;
}

std::span<const records::PageType> command_page_types() noexcept { return kCommandTypes; }

std::vector<records::PageType> all_page_types() {
  std::vector<PageType> types(records::record_page_types().begin(),
                              records::record_page_types().end());
  types.insert(types.end(), kCommandTypes.begin(), kCommandTypes.end());
  return types;
}

std::string typescript_bridge() {
  std::string out =
      "// Generated by zelqa_bridge_types from the command catalogue and the shapes\n"
      "// declared beside it (src/command/command_shapes.cpp, src/records/page_types.cpp).\n"
      "// Do not edit: change the declarations, then run\n"
      "//   cmake --build build --target update_bridge_types\n\n";
  for (const PageType& type : all_page_types()) write_type(out, type);

  out += "export const COMMAND_NAMES = [\n";
  for (const CommandSpec& spec : command_specs()) out += "  '" + std::string(spec.name) + "',\n";
  out += "] as const;\n\nexport type CommandName = (typeof COMMAND_NAMES)[number];\n\n";

  out += "// The argument object of each command.\nexport interface CommandArgs {\n";
  for (const CommandSpec& spec : command_specs()) {
    const CommandShape* declared = find_command_shape(spec.name);
    ZELQA_ASSERT(declared == nullptr || declared->args().size() == spec.keys().size(),
                 "a command shape whose argument count differs from the catalogue's keys");
    out += "  " + std::string(spec.name) + ": " + args_type(spec, declared) + ";\n";
  }
  out += "}\n\n// The answer of each command.\nexport interface CommandAnswers {\n";
  for (const CommandSpec& spec : command_specs()) {
    const CommandShape* declared = find_command_shape(spec.name);
    out += "  " + std::string(spec.name) + ": " +
           std::string(declared ? declared->answer : "unknown") + ";\n";
  }
  out += "}\n";
  return out;
}

}  // namespace zelqa::command
