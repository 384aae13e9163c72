// The Secret Service backend of the credential store, built as a module of
// its own so that OpenSSL's libcrypto is mapped only by a process that reads
// or writes a secret. It speaks the Secret Service D-Bus API directly on the
// session bus: no GLib main loop, no worker thread, a few round trips per call.
//
// Entries are those libsecret makes for the schema "org.zelqa.Credential":
// items of the default collection with the attributes "service", "user" and
// "xdg:schema", so either client reads what the other wrote. Secrets cross
// the bus only inside the encrypted session; a service that refuses one is
// not asked in the clear. A locked keyring is reported as a failure rather
// than prompted for: the store answers without waiting on the user.
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "os/secret_service/dbus_connection.h"
#include "os/secret_service/session_crypto.h"
#include "os/secret_service_module.h"

namespace {

using zelqa::os::dbus::Call;
using zelqa::os::dbus::Connection;
using zelqa::os::dbus::Message;
using zelqa::os::dbus::Reader;
using zelqa::os::dbus::Writer;
using zelqa::os::secret_service::EncryptedSecret;
using zelqa::os::secret_service::KeyExchange;
using zelqa::os::secret_service::SessionKey;

template <typename T>
using Outcome = std::expected<T, std::string>;

// What a D-Bus call to the Secret Service may take, as libsecret allows.
constexpr std::chrono::seconds kCallTimeout{25};

constexpr std::string_view kBusName = "org.freedesktop.secrets";
constexpr std::string_view kServicePath = "/org/freedesktop/secrets";
constexpr std::string_view kServiceInterface = "org.freedesktop.Secret.Service";
constexpr std::string_view kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr std::string_view kItemInterface = "org.freedesktop.Secret.Item";
constexpr std::string_view kSchemaName = "org.zelqa.Credential";
constexpr std::string_view kContentType = "text/plain";

// The connection and its encrypted session, kept while the process lives and
// made again when the bus address changes or after anything failed.
struct Client {
  std::string address;
  Connection connection;
  std::string session;
  SessionKey key;
};

std::mutex client_mutex;
std::optional<Client> current_client;

std::string unexpected_reply(std::string_view member) {
  return "the Secret Service answered " + std::string(member) + " wrongly";
}

Outcome<Client*> connect() {
  const std::string address = Connection::session_bus_address();
  if (current_client && current_client->address == address) return &*current_client;
  current_client.reset();
  auto connection = Connection::open(address);
  if (!connection) return std::unexpected(connection.error());
  auto exchange = KeyExchange::start();
  if (!exchange) return std::unexpected(exchange.error());
  Writer body;
  body.string(zelqa::os::secret_service::kSessionAlgorithm);
  body.variant("ay");
  body.bytes(exchange->public_value());
  auto reply = connection->call(
      {kBusName, kServicePath, kServiceInterface, "OpenSession", "sv", body.data()}, kCallTimeout);
  if (!reply) return std::unexpected(reply.error());
  Reader reader = reply->reader();
  if (reply->signature != "vo" || reader.signature() != "ay") return std::unexpected(unexpected_reply("OpenSession"));
  const std::string peer_value = reader.bytes();
  std::string session = reader.object_path();
  if (!reader.at_end() || session == "/") return std::unexpected(unexpected_reply("OpenSession"));
  auto key = exchange->finish(peer_value);
  if (!key) return std::unexpected(key.error());
  current_client.emplace(Client{address, std::move(*connection), std::move(session), std::move(*key)});
  return &*current_client;
}

void write_attributes(Writer& body, const char* service, const char* user) {
  const auto mark = body.begin_array(8);
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"service", service},
                                    {"user", user},
                                    {"xdg:schema", kSchemaName}}) {
    body.begin_struct();
    body.string(name);
    body.string(value);
  }
  body.end_array(mark);
}

struct Found {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

Outcome<Found> search(Client& client, const char* service, const char* user) {
  Writer body;
  write_attributes(body, service, user);
  if (!body.ok()) return std::unexpected("the entry's name is not text the Secret Service takes");
  auto reply = client.connection.call(
      {kBusName, kServicePath, kServiceInterface, "SearchItems", "a{ss}", body.data()}, kCallTimeout);
  if (!reply) return std::unexpected(reply.error());
  if (reply->signature != "aoao") return std::unexpected(unexpected_reply("SearchItems"));
  Reader reader = reply->reader();
  Found found;
  for (auto* list : {&found.unlocked, &found.locked}) {
    const std::size_t end = reader.begin_array(4);
    while (reader.more(end)) list->push_back(reader.object_path());
  }
  if (!reader.at_end()) return std::unexpected(unexpected_reply("SearchItems"));
  return found;
}

// Runs `body` with the client, made first when needed. A failure drops the
// connection, so the next call starts afresh; its text goes to `on_error`.
template <typename Body>
int with_client(ZelqaSecretSinkFn on_error, void* context, Body&& body) {
  std::lock_guard lock(client_mutex);
  auto client = connect();
  Outcome<int> status = client ? body(**client) : std::unexpected(client.error());
  if (status) return *status;
  current_client.reset();
  on_error(context, status.error().data(), status.error().size());
  return kZelqaSecretFailed;
}

int read_secret(const char* service, const char* user, ZelqaSecretSinkFn on_secret, ZelqaSecretSinkFn on_error,
                void* context) {
  return with_client(on_error, context, [&](Client& client) -> Outcome<int> {
    auto found = search(client, service, user);
    if (!found) return std::unexpected(found.error());
    if (found->unlocked.empty()) {
      if (!found->locked.empty()) return std::unexpected("the keyring holding the entry is locked");
      return kZelqaSecretNoEntry;
    }
    Writer body;
    body.object_path(client.session);
    auto reply = client.connection.call(
        {kBusName, found->unlocked.front(), kItemInterface, "GetSecret", "o", body.data()}, kCallTimeout);
    if (!reply) return std::unexpected(reply.error());
    Reader reader = reply->reader();
    reader.begin_struct();
    reader.object_path();
    const std::string iv = reader.bytes();
    std::string ciphertext = reader.bytes();
    reader.string();
    if (reply->signature != "(oayays)" || !reader.at_end()) return std::unexpected(unexpected_reply("GetSecret"));
    auto secret = zelqa::os::secret_service::decrypt_secret(client.key, iv, ciphertext);
    if (!secret) return std::unexpected(secret.error());
    on_secret(context, secret->data(), secret->size());
    zelqa::os::secret_service::wipe(*secret);
    return kZelqaSecretOk;
  });
}

int write_secret(const char* service, const char* user, const char* label, const char* secret, size_t secret_size,
                 ZelqaSecretSinkFn on_error, void* context) {
  return with_client(on_error, context, [&](Client& client) -> Outcome<int> {
    Writer alias;
    alias.string("default");
    auto collection_reply = client.connection.call(
        {kBusName, kServicePath, kServiceInterface, "ReadAlias", "s", alias.data()}, kCallTimeout);
    if (!collection_reply) return std::unexpected(collection_reply.error());
    Reader collection_reader = collection_reply->reader();
    const std::string collection = collection_reader.object_path();
    if (collection_reply->signature != "o" || !collection_reader.at_end()) {
      return std::unexpected(unexpected_reply("ReadAlias"));
    }
    if (collection == "/") return std::unexpected("the keyring has no default collection");

    auto encrypted = zelqa::os::secret_service::encrypt_secret(client.key, std::string_view(secret, secret_size));
    if (!encrypted) return std::unexpected(encrypted.error());
    Writer body;
    const auto properties = body.begin_array(8);
    body.begin_struct();
    body.string("org.freedesktop.Secret.Item.Label");
    body.variant("s");
    body.string(label);
    body.begin_struct();
    body.string("org.freedesktop.Secret.Item.Attributes");
    body.variant("a{ss}");
    write_attributes(body, service, user);
    body.end_array(properties);
    body.begin_struct();
    body.object_path(client.session);
    body.bytes(encrypted->iv);
    body.bytes(encrypted->ciphertext);
    body.string(kContentType);
    body.boolean(true);  // replace an entry with the same attributes
    if (!body.ok()) return std::unexpected("the entry's name is not text the Secret Service takes");
    auto reply = client.connection.call(
        {kBusName, collection, kCollectionInterface, "CreateItem", "a{sv}(oayays)b", body.data()}, kCallTimeout);
    if (!reply) return std::unexpected(reply.error());
    Reader reader = reply->reader();
    reader.object_path();
    const std::string prompt = reader.object_path();
    if (reply->signature != "oo" || !reader.at_end()) return std::unexpected(unexpected_reply("CreateItem"));
    if (prompt != "/") return std::unexpected("the keyring is locked");
    return kZelqaSecretOk;
  });
}

int remove_secret(const char* service, const char* user, ZelqaSecretSinkFn on_error, void* context) {
  return with_client(on_error, context, [&](Client& client) -> Outcome<int> {
    auto found = search(client, service, user);
    if (!found) return std::unexpected(found.error());
    for (const auto* list : {&found->unlocked, &found->locked}) {
      for (const std::string& item : *list) {
        auto reply = client.connection.call({kBusName, item, kItemInterface, "Delete", "", ""}, kCallTimeout);
        if (!reply) return std::unexpected(reply.error());
        Reader reader = reply->reader();
        const std::string prompt = reader.object_path();
        if (reply->signature != "o" || !reader.at_end()) return std::unexpected(unexpected_reply("Delete"));
        if (prompt != "/") return std::unexpected("the keyring is locked");
      }
    }
    return kZelqaSecretOk;
  });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void zelqa_create_secret_store_v1(ZelqaSecretStoreV1* store) {
  store->read = &read_secret;
  store->write = &write_secret;
  store->remove = &remove_secret;
}

// The entry has exactly the type the executable looks it up as.
static_assert(std::is_same_v<decltype(&zelqa_create_secret_store_v1), ZelqaCreateSecretStoreV1Fn>);
