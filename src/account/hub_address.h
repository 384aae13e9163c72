// The hub address and the two address rules of the program: the check of
// every service address and the check of web links that may be opened.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::account {

// The built-in hub address and the two retired ones (settings of the build).
std::string_view default_hub_address();
std::array<std::string_view, 2> retired_hub_addresses();

// The `platformUrl` of "accounts/hub.json" under the account home, exactly as
// stored (not validated); the built-in default when the file, its JSON or the
// text member is missing, or when it names a retired address.
std::string read_hub_config();
std::string read_hub_config(const std::filesystem::path& account_home);

class AccountContext;

// The same, for the access check of every request: the address last read
// through `context` is given again while the file keeps the settled identity
// it was read with (base/file_identity.h), so an unchanged file costs one
// look at its metadata.
std::string read_hub_config(AccountContext& context);

// Checks a service address: an absolute http or https URL without path,
// user, password, query or fragment; plain http only to this machine or a
// private IPv4 network. Answers the serialisation without trailing "/".
base::Result<std::string> validate_service_address(std::string_view text);

// Checks a web link before it is opened: an http or https URL with a host.
// Answers the URL's serialisation.
base::Result<std::string> check_external_link(std::string_view text);

}  // namespace zelqa::account
