#include "os/credential_store.h"

#include <atomic>
#include <utility>

#include "base/shared_value.h"
#include "os/secret_service_store.h"

namespace zelqa::os {
namespace {

base::SharedValue<std::shared_ptr<CredentialStore>>& slot() {
  static base::SharedValue<std::shared_ptr<CredentialStore>> instance;
  return instance;
}

std::atomic<UnlockPrompts> unlock_prompts{UnlockPrompts::never};

}  // namespace

CredentialStore& credential_store() {
  return slot().with([](std::shared_ptr<CredentialStore>& store) -> CredentialStore& {
    // Made on first use so that a process that never touches secrets never
    // talks to the session bus.
    if (!store) store = make_secret_service_store(unlock_prompts.load());
    // The slot keeps the store alive; a replacement while a caller still
    // holds the reference is only done by tests between cases.
    return *store;
  });
}

void ask_to_unlock_credentials() { unlock_prompts.store(UnlockPrompts::ask); }

void set_credential_store(std::shared_ptr<CredentialStore> store) { slot().set(std::move(store)); }

}  // namespace zelqa::os
