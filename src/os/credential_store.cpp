#include "os/credential_store.h"

#include <utility>

#include "base/shared_value.h"
#include "os/secret_service_store.h"

namespace zelqa::os {
namespace {

base::SharedValue<std::shared_ptr<CredentialStore>>& slot() {
  static base::SharedValue<std::shared_ptr<CredentialStore>> instance;
  return instance;
}

}  // namespace

CredentialStore& credential_store() {
  return slot().with([](std::shared_ptr<CredentialStore>& store) -> CredentialStore& {
    // Made on first use so that a process that never touches secrets never
    // talks to the session bus.
    if (!store) store = make_secret_service_store();
    // The slot keeps the store alive; a replacement while a caller still
    // holds the reference is only done by tests between cases.
    return *store;
  });
}

void set_credential_store(std::shared_ptr<CredentialStore> store) { slot().set(std::move(store)); }

}  // namespace zelqa::os
