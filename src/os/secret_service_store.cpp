/*
 * Adapts the module's table of C functions to the CredentialStore interface. The factory looks up
 * the module's entry symbol, lets it fill in the table and wraps that in a store; when the lookup
 * fails it returns a store that answers with the reason instead. Each call to the module runs
 * under the store's mutex and delivers its texts through sinks that append to strings on the
 * caller's stack. The status code is then turned into a result, with the service's message added
 * to an error.
 */
#include "os/secret_service_store.h"

#include <mutex>
#include <string>
#include <utility>

#include "os/secret_service_module.h"

namespace zelqa::os {
namespace {

// The sinks run inside the module's frames: they must not throw (running out
// of memory there ends the process).
void append_to_string(void* context, const char* data, size_t size) noexcept {
  // `context` is the error string whose address write and remove pass; appending also lets a text
  // arrive in several pieces.
  static_cast<std::string*>(context)->append(data, size);
}

// Where a read puts what the module hands back.
struct ReadAnswer {
  // A read has two sinks but a single context pointer, so both texts share one struct.
  std::string secret;
  std::string error;
};

void take_secret(void* context, const char* data, size_t size) noexcept {
  static_cast<ReadAnswer*>(context)->secret.append(data, size);
}

void take_error(void* context, const char* data, size_t size) noexcept {
  static_cast<ReadAnswer*>(context)->error.append(data, size);
}

// What the user sees: what failed, then what the service said (never the secret).
std::string failure(std::string_view what, const std::string& service_message) {
  // With the message "locked" the text ends in ": locked"; with an empty one it ends in a full
  // stop.
  std::string message(what);
  if (service_message.empty()) {
    message += '.';
  } else {
    message += ": ";
    message += service_message;
  }
  return message;
}

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(const ZelqaSecretStoreV2& backend, UnlockPrompts prompts)
      : backend_(backend), unlock_prompt_(prompts == UnlockPrompts::ask ? 1 : 0) {}

  base::Result<std::optional<std::string>> read(std::string_view service,
                                                std::string_view user) override {
    // A string_view need not end in NUL, while the module expects C strings, so the names are
    // copied first.
    const std::string service_text(service);
    const std::string user_text(user);
    ReadAnswer answer;
    int status = 0;
    {
      // Only the module call is locked; the answer is local and is handled after the release.
      // While an unlock prompt is open, other calls on this store wait here.
      std::lock_guard lock(mutex_);
      status = backend_.read(service_text.c_str(), user_text.c_str(), unlock_prompt_, &take_secret, &take_error,
                             &answer);
    }
    // This has to come before the failure test, which would treat it as an error. A missing entry
    // gives an empty optional, while a stored empty secret gives an optional holding "".
    if (status == kZelqaSecretNoEntry) return std::optional<std::string>();
    if (status != kZelqaSecretOk) {
      return base::fail(failure("The credential store could not be read", answer.error));
    }
    return std::optional<std::string>(std::move(answer.secret));
  }

  base::Result<void> write(std::string_view service, std::string_view user,
                           std::string_view secret) override {
    const std::string service_text(service);
    const std::string user_text(user);
    // Service "mail" and user "ann" give the label "mail (ann)".
    const std::string label = service_text + " (" + user_text + ")";
    std::string error;
    int status = 0;
    {
      std::lock_guard lock(mutex_);
      // The secret goes with its size, so unlike the names it needs no terminated copy and may
      // contain NUL bytes.
      status = backend_.write(service_text.c_str(), user_text.c_str(), unlock_prompt_, label.c_str(),
                              secret.data(), secret.size(), &append_to_string, &error);
    }
    if (status != kZelqaSecretOk) {
      return base::fail(failure("The credential store could not be written", error));
    }
    return base::ok();
  }

  base::Result<void> remove(std::string_view service, std::string_view user) override {
    const std::string service_text(service);
    const std::string user_text(user);
    std::string error;
    int status = 0;
    {
      std::lock_guard lock(mutex_);
      status = backend_.remove(service_text.c_str(), user_text.c_str(), unlock_prompt_, &append_to_string, &error);
    }
    // No case for a missing entry is needed, since the contract reports that removal as a success.
    if (status != kZelqaSecretOk) {
      return base::fail(failure("The credential entry could not be removed", error));
    }
    return base::ok();
  }

 private:
  // Held by value, because the table the factory fills in is a local that ends with the factory
  // call.
  const ZelqaSecretStoreV2 backend_;
  const int unlock_prompt_;
  // The module's calls block until the Secret Service answers; one call at a
  // time, as its contract asks.
  std::mutex mutex_;
};

// The store when its module could not be loaded: every call fails with why.
class UnavailableStore final : public CredentialStore {
 public:
  explicit UnavailableStore(std::string reason) : reason_(std::move(reason)) {}

  base::Result<std::optional<std::string>> read(std::string_view, std::string_view) override {
    return base::fail(failure("The credential store could not be read", reason_));
  }
  base::Result<void> write(std::string_view, std::string_view, std::string_view) override {
    return base::fail(failure("The credential store could not be written", reason_));
  }
  base::Result<void> remove(std::string_view, std::string_view) override {
    return base::fail(failure("The credential entry could not be removed", reason_));
  }

 private:
  const std::string reason_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(SharedModule& module, UnlockPrompts prompts) {
  auto create = module.function<ZelqaCreateSecretStoreV2Fn>(kCreateSecretStoreV2Symbol);
  // The reason is copied into the store, so creation still succeeds and the caller meets the error
  // on its first call.
  if (!create) return std::make_shared<UnavailableStore>(create.error().message);
  // Zero-initialised, so the function pointers are null until the module sets them.
  ZelqaSecretStoreV2 backend{};
  (*create)(&backend);
  return std::make_shared<SecretServiceStore>(backend, prompts);
}

std::shared_ptr<CredentialStore> make_secret_service_store(UnlockPrompts prompts) {
#ifdef ZELQA_SECRET_SERVICE_MODULE_BUILD_PATH
  // Being static, the module object is built on the first call and shared by later stores, so the
  // file is opened at most once here.
  static SharedModule module(kSecretServiceModuleFileName, ZELQA_SECRET_SERVICE_MODULE_BUILD_PATH);
#else
  // This fallback has no slash, so when no file lies beside the executable dlopen searches the
  // system's library paths.
  static SharedModule module(kSecretServiceModuleFileName, kSecretServiceModuleFileName);
#endif
  return make_secret_service_store(module, prompts);
}

}  // namespace zelqa::os
