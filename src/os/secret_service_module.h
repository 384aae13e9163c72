// The contract between the executable and libzelqa_secret_service.so, the
// Secret Service backend that only a process touching secrets loads. Plain C
// only: the module keeps its own C++ runtime, so no C++ object, allocation or
// exception crosses. Texts come back through a sink that copies them on the
// caller's side while the module still owns the bytes.
#pragma once

#include <stddef.h>

extern "C" {

// Receives `size` bytes that stay valid only during the call.
typedef void (*ZelqaSecretSinkFn)(void* context, const char* data, size_t size);

enum ZelqaSecretStatus {
  kZelqaSecretOk = 0,
  kZelqaSecretNoEntry = 1,  // read only: there is no such entry
  kZelqaSecretFailed = 2,   // the service's own message went to on_error (maybe empty)
};

// Every call blocks until the Secret Service answers; the caller makes one
// call at a time. `service` and `user` are NUL-terminated. With
// `unlock_prompt` non-zero, a locked keyring is unlocked through the
// desktop's own password prompt, and the call waits for the person to answer
// it; with zero, a locked keyring fails the call at once.
struct ZelqaSecretStoreV2 {
  int (*read)(const char* service, const char* user, int unlock_prompt, ZelqaSecretSinkFn on_secret,
              ZelqaSecretSinkFn on_error, void* context);
  int (*write)(const char* service, const char* user, int unlock_prompt, const char* label,
               const char* secret, size_t secret_size, ZelqaSecretSinkFn on_error, void* context);
  // Removing a missing entry succeeds.
  int (*remove)(const char* service, const char* user, int unlock_prompt, ZelqaSecretSinkFn on_error,
                void* context);
};

// The module's one entry: fills in the store's functions.
typedef void (*ZelqaCreateSecretStoreV2Fn)(ZelqaSecretStoreV2* store);

}  // extern "C"

namespace zelqa::os {

inline constexpr const char* kSecretServiceModuleFileName = "libzelqa_secret_service.so";
inline constexpr const char* kCreateSecretStoreV2Symbol = "zelqa_create_secret_store_v2";

}  // namespace zelqa::os
