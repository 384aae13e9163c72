// A server's credentials in the credential store, service "Kavrel SSH", never
// in a file: the main entry (user name = the server's id) holds the
// `SecretParts` text naming a revision and a number of parts; the part
// entries ("<id>-<revision>-<n>") hold the pieces of the `Secret` text. The
// main entry is the commit point: whatever it names is the server's secret,
// and pieces that no main entry names are left-overs nobody reads.
//
// Stores and removals run under the registry's save lock, one at a time per
// process; reads take no lock. No error text of this file ever holds a
// secret.
#pragma once

#include <string>
#include <string_view>

#include "account/session_store.h"
#include "base/result.h"
#include "os/credential_store.h"
#include "records/ssh_secret.h"

namespace zelqa::remote::connection {

inline constexpr std::string_view kSshSecretService = "Kavrel SSH";
inline constexpr std::string_view kSecretStoreUnavailableText = "系统安全存储不可用";

// The entry of service "Kavrel SSH" and that user name. On this platform an
// entry is an address only: the store is reached, and can fail, when the
// entry is read or written. The failure text of an entry that cannot be had
// is "系统安全存储不可用".
base::Result<account::CredentialEntry> ssh_secret_entry(os::CredentialStore& store,
                                                        std::string user);

// The server's secret, joined from its main entry and the pieces it names (a
// main entry holding a whole `Secret` text, the earlier form, is read as it
// stands), or one of the texts "服务器凭据未保存，请编辑服务器重新填写",
// "服务器凭据无效", "服务器凭据不完整", "系统安全存储不可用".
base::Result<records::Secret> load_ssh_secret(os::CredentialStore& store, std::string_view id);

// Makes `secret` the server's secret: the pieces of a new revision first, then
// the main entry, then a read-back; the old pieces are deleted only after the
// read-back matched. On any failure the old secret stays in force and the new
// pieces are deleted where they could be written. A main entry that exists
// but cannot be read stops it with "系统安全存储不可用" before any write: taken
// for "no old secret", a failed read-back would delete the old one.
base::Result<void> store_ssh_secret(os::CredentialStore& store, std::string_view id,
                                    const records::Secret& secret);

// Deletes the part entries that a main entry's text names (parts below the
// smaller of its count and 512); any other text names none. Never fails.
void ssh_secret_delete_parts(os::CredentialStore& store, std::string_view id,
                             std::string_view main_text);

// True when the read-back is a secret equal to `secret` in all three fields,
// byte for byte.
bool ssh_secret_matches(const base::Result<records::Secret>& read_back,
                        const records::Secret& secret);

// The removal of a server's secret: the pieces its main entry names, then the
// main entry; failures of these deletions are ignored. Fails only when the
// main entry cannot be had ("系统安全存储不可用").
base::Result<void> remove_ssh_secret(os::CredentialStore& store, std::string_view id);

}  // namespace zelqa::remote::connection
