// The credential store backed by the desktop's Secret Service (gnome-keyring,
// KWallet), standing in for the system credential store. The client, which
// speaks the Secret Service D-Bus API directly, lives in the module
// libzelqa_secret_service.so with the libcrypto it needs, loaded when the
// first store is made, so that a process that never touches secrets never
// maps them.
#pragma once

#include <memory>

#include "os/credential_store.h"
#include "os/shared_module.h"

namespace zelqa::os {

// What a store does when the keyring holding an entry is locked.
enum class UnlockPrompts {
  // Fails the call at once: for processes that no person watches, such as
  // the auxiliary modes that other programs start.
  never,
  // Shows the desktop's own unlock prompt and waits for the person to answer
  // it; a dismissed prompt fails the call.
  ask,
};

std::shared_ptr<CredentialStore> make_secret_service_store(UnlockPrompts prompts = UnlockPrompts::never);

// The same over the module `module` (which must outlive the store). When the
// module cannot be loaded, every call of the store fails with the reason:
// a missing backend is never mistaken for a missing entry.
std::shared_ptr<CredentialStore> make_secret_service_store(SharedModule& module,
                                                           UnlockPrompts prompts = UnlockPrompts::never);

}  // namespace zelqa::os
