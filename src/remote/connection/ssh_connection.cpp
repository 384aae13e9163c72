/*
 * Turns a host record and its secret into the JSON object the SSH scripts receive.
 * `ssh_connection_for` looks both up and then relies on `connection_object`, which callers already
 * holding them can use directly.
 */
#include "remote/connection/ssh_connection.h"

#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"

namespace zelqa::remote::connection {

base::Result<nlohmann::json> ssh_connection_for(os::CredentialStore& store,
                                                const std::filesystem::path& home,
                                                std::string_view id) {
  TRY_ASSIGN(const HostList hosts, load_ssh_hosts(home));
  const records::Host* host = find_record_by_key(hosts, id);
  if (!host) return base::fail(kServerMissingText);
  // `connection_object` accepts a host without a confirmed key and sends null, so the refusal has
  // to be here; it also comes before the secret is read.
  if (!host->host_key) return base::fail(kHostKeyMissingText);
  TRY_ASSIGN(const records::Secret secret, load_ssh_secret(store, id));
  return connection_object(*host, secret);
}

nlohmann::json connection_object(const records::Host& host, const records::Secret& secret) {
  // With auth "key", "privateKey" carries its text and "password" is null, even if the secret
  // holds both.
  const auto credential_of = [&](std::string_view kind, const std::string& value) {
    return host.auth == kind ? nlohmann::json(value) : nlohmann::json(nullptr);
  };
  return nlohmann::json{
      {"host", host.host},
      {"port", host.port},
      {"username", host.username},
      {"hostKey", host.host_key ? nlohmann::json(*host.host_key) : nlohmann::json(nullptr)},
      {"password", credential_of("password", secret.password)},
      {"privateKey", credential_of("key", secret.private_key)},
      {"passphrase", secret.passphrase}};
}

}  // namespace zelqa::remote::connection
