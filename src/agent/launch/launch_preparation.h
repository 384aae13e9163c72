// What the agent reads at its start, prepared by the launch before the agent
// runs: its MCP server list with the program's own SSH tool server, the
// company-model provider in "cordis.patch.yml", a credentials file of the
// older layout moved to the current one, and the Python start-up file of the
// analysis environment. Only the provider entry can stop a launch (when
// "cordis.patch.yml" cannot be written: kCompanyProviderFailedText).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/paths.h"
#include "base/result.h"
#include "records/settings.h"

namespace zelqa::agent::launch {

inline constexpr std::string_view kDshSshMcpName = "kavrel_ssh";
inline constexpr std::string_view kCompanyProviderFailedText =
    "无法保存公司对话连接，请检查本机目录权限";
inline constexpr std::string_view kSitecustomizeFileName = "sitecustomize.py";

// The program's "sitecustomize.py": gives Numba, Matplotlib and the XDG cache
// a folder "kavrel-<name>" in the system's temporary folder when their
// variable is unset or empty.
extern const std::string_view kSitecustomizeText;

// Where the program's own SSH tool server entry gets its values.
struct DshSshMcpSource {
  // This executable; without it the entry is left out.
  std::optional<std::filesystem::path> executable;
  std::filesystem::path account_root;  // KAVREL_HOME
  std::filesystem::path account_home;  // ZELQA_ACCOUNT_HOME
  std::filesystem::path node;          // KAVREL_SSH_NODE
  std::filesystem::path ssh_script;    // KAVREL_SSH_SCRIPT: "client.cjs" of the runtime "ssh"
};

struct DshMcpList {
  // The user's servers, then `kavrel_ssh` when the executable is known.
  std::vector<records::McpServer> servers;
  // ZELQA_EXTERNAL_MCP: the names of the enabled user servers, a compact JSON array.
  std::string external_mcp;
};

// The list of MCP servers that "cordis.patch.yml" names, from the user's
// (already validated) servers.
DshMcpList dsh_mcp_server_list(std::span<const records::McpServer> user_servers,
                               const DshSshMcpSource& ssh);

// The provider entry `llm-rozodezi` that follows the presets in
// "cordis.patch.yml" (write_agent_presets' `appended`): the bridge's base
// address (quoted), its key variable, the context and output limits of the
// bridge's modes answer (whole numbers from 1 to 2^53 - 1), and the five
// models with their input modalities. It begins with a line feed, so it
// starts a new list item after whatever precedes it.
std::string company_provider_text(std::string_view bridge_url,
                                  const std::optional<nlohmann::json>& modes);

// Rewrites a ".credentials.yaml" of the older layout (no "version:") that
// holds a ROZODEZI_API_KEY into the current one. Failures are ignored.
void migrate_legacy_credentials(const app::AppPaths& paths);

// The analysis environment's packages folder: ".venv/lib/python3.12/site-packages"
// of `AppPaths.bioenv` on this platform.
std::filesystem::path venv_site_packages(const app::AppPaths& paths);

// Writes kSitecustomizeText there unless the file already holds it; does
// nothing while the environment is not installed. Failures are ignored.
void refresh_sitecustomize(const app::AppPaths& paths);

}  // namespace zelqa::agent::launch
