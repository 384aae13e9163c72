/*
 * Holds constant tables that describe record JSON as TypeScript types. Each member array is tied
 * to a type name in `kTypes`, and `record_page_types` exposes that list as a span. Types refer to
 * one another by name inside plain strings, such as `McpServer[]` in the settings, so the C++
 * compiler does not notice when a renamed entry leaves such a string behind.
 */
#include "records/page_types.h"

#include <array>

namespace zelqa::records {
namespace {

// `boolean | null` without the optional flag means that `enabled` is present but may be null;
// leaving the key out would not fit this type.
constexpr std::array kMcpServer{
    PageMember{"name", "string"},
    PageMember{"transport", "string"},
    PageMember{"command", "string"},
    PageMember{"args", "string[]"},
    PageMember{"url", "string"},
    PageMember{"env", "Record<string, string>"},
    PageMember{"enabled", "boolean | null"},
};

// The member order runs left to right, then down, so reformatting the two columns must keep that
// sequence.
constexpr std::array kSettings{
    PageMember{"useChinaMirror", "boolean"}, PageMember{"workspace", "string"},
    PageMember{"onboarded", "boolean"},      PageMember{"theme", "string"},
    PageMember{"language", "string"},        PageMember{"mode", "string"},
    PageMember{"offlineBaseUrl", "string"},  PageMember{"offlineModel", "string"},
    PageMember{"offlineApiKey", "string"},   PageMember{"remoteDshUrl", "string"},
    PageMember{"platformUrl", "string"},     PageMember{"currentProjectId", "string"},
    PageMember{"ragflowUrl", "string"},      PageMember{"ragflowMode", "string"},
    PageMember{"imageBaseUrl", "string"},    PageMember{"imageApiKey", "string"},
    PageMember{"imageModel", "string"},      PageMember{"mcpServers", "McpServer[]"},
    PageMember{"demosSeeded", "boolean"},
};

// The third value sets `optional`, so an unset `masked` is a missing key and not a null one.
constexpr std::array kCredentialState{
    PageMember{"hasKey", "boolean"},
    PageMember{"masked", "string", true},
};

constexpr std::array kHubUser{
    PageMember{"id", "string"},
    PageMember{"username", "string"},
    PageMember{"role", "string"},
    PageMember{"authorizations", "string[]"},
};

constexpr std::array kRememberedLogin{
    PageMember{"username", "string"},
    PageMember{"password", "string"},
};

constexpr std::array kDshProgress{
    PageMember{"phase", "string"},
    PageMember{"elapsedMs", "number"},
    PageMember{"completed", "number", true},
    PageMember{"total", "number", true},
    PageMember{"remainingMs", "number", true},
};

constexpr std::array kDshStatus{
    PageMember{"state", "DshState"},
    PageMember{"url", "string", true},
    PageMember{"error", "string", true},
    PageMember{"log", "string[]"},
    PageMember{"progress", "DshProgress", true},
};

// The nullable members here carry no optional flag, so a host without a fingerprint has
// `"fingerprint": null`. The draft below combines both forms and may also omit such keys.
constexpr std::array kHost{
    PageMember{"id", "string"},
    PageMember{"name", "string"},
    PageMember{"host", "string"},
    PageMember{"port", "number"},
    PageMember{"username", "string"},
    PageMember{"workerNodeId", "string | null"},
    PageMember{"auth", "string"},
    PageMember{"selected", "boolean"},
    PageMember{"fingerprint", "string | null"},
    PageMember{"hostKey", "string | null"},
};

// What the server editor sends: absent credentials keep the stored ones.
constexpr std::array kDraft{
    PageMember{"id", "string | null", true},
    PageMember{"name", "string"},
    PageMember{"host", "string"},
    PageMember{"port", "number"},
    PageMember{"username", "string"},
    PageMember{"auth", "string"},
    PageMember{"password", "string | null", true},
    PageMember{"privateKey", "string | null", true},
    PageMember{"passphrase", "string | null", true},
};

// An entry fills either the members or the alias. `DshState` has an empty member span, so its
// union text is used. The spans point into the arrays above, which must therefore keep static
// storage.
constexpr std::array kTypes{
    PageType{"McpServer", kMcpServer, {}},
    PageType{"Settings", kSettings, {}},
    PageType{"CredentialState", kCredentialState, {}},
    PageType{"HubUser", kHubUser, {}},
    PageType{"RememberedLogin", kRememberedLogin, {}},
    PageType{"DshState", {}, "'stopped' | 'starting' | 'running' | 'error'"},
    PageType{"DshProgress", kDshProgress, {}},
    PageType{"DshStatus", kDshStatus, {}},
    PageType{"Host", kHost, {}},
    PageType{"Draft", kDraft, {}},
};

}  // namespace

// The span refers to a constant with static storage, so callers may keep it for the whole run of
// the program.
std::span<const PageType> record_page_types() noexcept { return kTypes; }

}  // namespace zelqa::records
