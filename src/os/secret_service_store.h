// The credential store backed by the desktop's Secret Service (gnome-keyring,
// KWallet) through libsecret, standing in for the system credential store.
// Entries live in the default collection under a schema with the attributes
// "service" and "user".
#pragma once

#include <memory>

#include "os/credential_store.h"

namespace zelqa::os {

std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace zelqa::os
