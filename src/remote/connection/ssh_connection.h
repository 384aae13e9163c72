// The connection object of a registered server: its address, login and
// trusted host key from "ssh/hosts.json" and its credential from the
// credential store, as every request to it and every Node script that reaches
// it carries them.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"
#include "os/credential_store.h"
#include "records/ssh_host.h"
#include "records/ssh_secret.h"

namespace zelqa::remote::connection {

inline constexpr char kServerMissingText[] = "服务器不存在";
inline constexpr char kHostKeyMissingText[] = "请先确认服务器主机指纹";

// {"host", "port", "username", "hostKey" (null when none is confirmed),
// "password", "privateKey", "passphrase"} of a record and its secret: the
// credential of the server's kind, the other one null, the passphrase always
// a text.
nlohmann::json connection_object(const records::Host& host, const records::Secret& secret);

// {"host", "port", "username", "hostKey", "password", "privateKey",
// "passphrase"}: the credential of the server's kind, the other one null, and
// the passphrase always a text. Whether the server is selected is not
// checked here. Errors: the list's and the secret's own texts, or the two above.
base::Result<nlohmann::json> ssh_connection_for(os::CredentialStore& store,
                                                const std::filesystem::path& home,
                                                std::string_view id);

}  // namespace zelqa::remote::connection
