#include "os/credential_store.h"

#include <mutex>
#include <utility>

#include "os/secret_service_store.h"

namespace zelqa::os {
namespace {

struct StoreSlot {
  std::mutex mutex;
  std::shared_ptr<CredentialStore> store;
};

StoreSlot& slot() {
  static StoreSlot instance;
  return instance;
}

}  // namespace

CredentialStore& credential_store() {
  StoreSlot& s = slot();
  std::lock_guard lock(s.mutex);
  // Made on first use so that a process that never touches secrets never
  // talks to the session bus.
  if (!s.store) s.store = make_secret_service_store();
  // The slot keeps the store alive; a replacement while a caller still holds
  // the reference is only done by tests between cases.
  return *s.store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  StoreSlot& s = slot();
  std::lock_guard lock(s.mutex);
  s.store = std::move(store);
}

}  // namespace zelqa::os
