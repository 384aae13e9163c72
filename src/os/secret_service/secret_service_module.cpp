// The Secret Service backend of the credential store, built as a module of
// its own so that libsecret, GIO, GObject and GLib are mapped only by a
// process that reads or writes a secret. Entries live in the default
// collection under a schema with the attributes "service" and "user".
#include <libsecret/secret.h>

#include <cstring>
#include <type_traits>

#include "os/secret_service_module.h"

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

// Hands the service's message (never the secret) to the caller and frees it.
int report_failure(GError* error, ZelqaSecretSinkFn on_error, void* context) {
  if (error != nullptr) {
    if (error->message != nullptr) on_error(context, error->message, std::strlen(error->message));
    g_error_free(error);
  }
  return kZelqaSecretFailed;
}

int read_secret(const char* service, const char* user, ZelqaSecretSinkFn on_secret,
                ZelqaSecretSinkFn on_error, void* context) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(
      credential_schema(), nullptr, &error, "service", service, "user", user, nullptr);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return report_failure(error, on_error, context);
  }
  if (value == nullptr) return kZelqaSecretNoEntry;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  on_secret(context, bytes, length);
  secret_value_unref(value);
  return kZelqaSecretOk;
}

int write_secret(const char* service, const char* user, const char* label, const char* secret,
                 size_t secret_size, ZelqaSecretSinkFn on_error, void* context) {
  // The binary form keeps every byte of the secret, NUL bytes included.
  SecretValue* value = secret_value_new(secret, static_cast<gssize>(secret_size), "text/plain");
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      credential_schema(), SECRET_COLLECTION_DEFAULT, label, value, nullptr, &error, "service",
      service, "user", user, nullptr);
  secret_value_unref(value);
  if (!stored || error != nullptr) return report_failure(error, on_error, context);
  return kZelqaSecretOk;
}

int remove_secret(const char* service, const char* user, ZelqaSecretSinkFn on_error,
                  void* context) {
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove, which succeeds.
  secret_password_clear_sync(credential_schema(), nullptr, &error, "service", service, "user",
                             user, nullptr);
  if (error != nullptr) return report_failure(error, on_error, context);
  return kZelqaSecretOk;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void zelqa_create_secret_store_v1(
    ZelqaSecretStoreV1* store) {
  store->read = &read_secret;
  store->write = &write_secret;
  store->remove = &remove_secret;
}

// The entry has exactly the type the executable looks it up as.
static_assert(std::is_same_v<decltype(&zelqa_create_secret_store_v1), ZelqaCreateSecretStoreV1Fn>);
