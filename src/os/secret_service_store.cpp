#include "os/secret_service_store.h"

#include <libsecret/secret.h>

#include <mutex>
#include <string>

namespace zelqa::os {
namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "org.zelqa.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Owns a GError and turns it into the text the user sees; the text never
// holds the secret, only what the service said.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text(std::string_view what) const {
    std::string message(what);
    if (error != nullptr && error->message != nullptr && *error->message != '\0') {
      message += ": ";
      message += error->message;
    } else {
      message += '.';
    }
    return message;
  }
};

class SecretServiceStore final : public CredentialStore {
 public:
  base::Result<std::optional<std::string>> read(std::string_view service,
                                                std::string_view user) override {
    const std::string service_text(service);
    const std::string user_text(user);
    std::lock_guard lock(mutex_);
    ErrorHolder failure;
    SecretValue* value = secret_password_lookup_binary_sync(
        credential_schema(), nullptr, &failure.error, "service", service_text.c_str(), "user",
        user_text.c_str(), nullptr);
    if (failure.error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return base::fail(failure.text("The credential store could not be read"));
    }
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> secret(std::in_place, bytes, length);
    secret_value_unref(value);
    return secret;
  }

  base::Result<void> write(std::string_view service, std::string_view user,
                           std::string_view secret) override {
    const std::string service_text(service);
    const std::string user_text(user);
    const std::string label = service_text + " (" + user_text + ")";
    std::lock_guard lock(mutex_);
    // The binary form keeps every byte of the secret, NUL bytes included.
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    ErrorHolder failure;
    const gboolean stored = secret_password_store_binary_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
        &failure.error, "service", service_text.c_str(), "user", user_text.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored || failure.error != nullptr) {
      return base::fail(failure.text("The credential store could not be written"));
    }
    return base::ok();
  }

  base::Result<void> remove(std::string_view service, std::string_view user) override {
    const std::string service_text(service);
    const std::string user_text(user);
    std::lock_guard lock(mutex_);
    ErrorHolder failure;
    // FALSE without an error means there was nothing to remove, which succeeds.
    secret_password_clear_sync(credential_schema(), nullptr, &failure.error, "service",
                               service_text.c_str(), "user", user_text.c_str(), nullptr);
    if (failure.error != nullptr) {
      return base::fail(failure.text("The credential entry could not be removed"));
    }
    return base::ok();
  }

 private:
  // libsecret's synchronous calls each run a private main loop; one call at a
  // time keeps them from racing over the shared service proxy.
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace zelqa::os
