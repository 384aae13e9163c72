// Secrets by service and user name: this platform's stand-in for the system
// credential store. A missing entry is told apart from a store that cannot be
// reached. There is never a plain-text file fallback.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::os {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret; std::nullopt when there is no entry; an error when the store
  // cannot be reached or read.
  virtual base::Result<std::optional<std::string>> read(std::string_view service,
                                                        std::string_view user) = 0;
  // Creates or replaces the entry.
  virtual base::Result<void> write(std::string_view service, std::string_view user,
                                   std::string_view secret) = 0;
  // Removes the entry; removing a missing entry succeeds.
  virtual base::Result<void> remove(std::string_view service, std::string_view user) = 0;
};

// The process-wide store: the Secret Service unless a test installed another.
CredentialStore& credential_store();
// Lets the process-wide Secret Service store, when it is made, unlock a
// locked keyring through the desktop's password prompt: for the desktop
// process, where a person can answer it. Other processes fail at once.
void ask_to_unlock_credentials();
// Replaces the process-wide store (tests install an in-memory one).
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace zelqa::os
