// The Secret Service backend of the credential store, built as a module of
// its own so that OpenSSL's libcrypto is mapped only by a process that reads
// or writes a secret. It speaks the Secret Service D-Bus API directly on the
// session bus: no GLib main loop, no worker thread, a few round trips per call.
//
// Entries are those libsecret makes for the schema "org.zelqa.Credential":
// items of the default collection with the attributes "service", "user" and
// "xdg:schema", so either client reads what the other wrote. Secrets cross
// the bus only inside the encrypted session; a service that refuses one is
// not asked in the clear. A locked keyring is unlocked through the service's
// own prompt only when the caller asks for it (the desktop, where a person
// can answer); otherwise it fails the call at once.
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
using zelqa::os::secret_service::KeyExchange;
using zelqa::os::secret_service::SessionKey;

template <typename T>
using Outcome = std::expected<T, std::string>;

// What a D-Bus call to the Secret Service may take, as libsecret allows.
constexpr std::chrono::seconds kCallTimeout{25};
// How long a person has to answer the unlock prompt before it is dismissed.
constexpr std::chrono::minutes kPromptTimeout{3};

constexpr std::string_view kBusName = "org.freedesktop.secrets";
constexpr std::string_view kServicePath = "/org/freedesktop/secrets";
constexpr std::string_view kServiceInterface = "org.freedesktop.Secret.Service";
constexpr std::string_view kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr std::string_view kItemInterface = "org.freedesktop.Secret.Item";
constexpr std::string_view kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr std::string_view kBusDaemon = "org.freedesktop.DBus";
constexpr std::string_view kBusDaemonPath = "/org/freedesktop/DBus";
constexpr std::string_view kSchemaName = "org.zelqa.Credential";
constexpr std::string_view kContentType = "text/plain";

// Items of at most this many entries are remembered.
constexpr std::size_t kMaxRememberedItems = 64;

std::string unexpected_reply(std::string_view member) {
  return "the Secret Service answered " + std::string(member) + " wrongly";
}

void write_attributes(Writer& body, std::string_view service, std::string_view user) {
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

// The object path a reply of signature "o" holds.
Outcome<std::string> path_reply(const Outcome<Message>& reply, std::string_view member) {
  if (!reply) return std::unexpected(reply.error());
  Reader reader = reply->reader();
  std::string path = reader.object_path();
  if (reply->signature != "o" || !reader.at_end()) return std::unexpected(unexpected_reply(member));
  return path;
}

// The connection to the Secret Service and its encrypted session, kept while
// the process lives and made again when the bus address changes or after
// anything failed. Calls that do not depend on each other's answers go out
// together: the authentication, Hello and the first question share one round
// trip, OpenSession and the first search the next.
class Client {
 public:
  static Outcome<std::unique_ptr<Client>> open(std::string address) {
    auto connection = Connection::open(address);
    if (!connection) return std::unexpected(connection.error());
    auto introduced = introduce(*connection);
    if (!introduced) return std::unexpected(introduced.error());
    // Our half of the key exchange is made while the service answers.
    auto exchange = KeyExchange::start();
    if (!exchange) return std::unexpected(exchange.error());
    if (auto answer = connection->reply(*introduced, kCallTimeout); !answer) return std::unexpected(answer.error());
    Writer body;
    body.string(zelqa::os::secret_service::kSessionAlgorithm);
    body.variant("ay");
    body.bytes(exchange->public_value());
    auto serial = connection->send({kBusName, kServicePath, kServiceInterface, "OpenSession", "sv", body.data()});
    if (!serial) return std::unexpected(serial.error());
    return std::unique_ptr<Client>(new Client(std::move(address), std::move(*connection), std::move(*exchange), *serial));
  }

  const std::string& address() const { return address_; }

  Outcome<int> read(std::string_view service, std::string_view user, bool unlock_prompt, ZelqaSecretSinkFn on_secret,
                    void* context) {
    const auto entry = std::make_pair(std::string(service), std::string(user));
    std::string item;
    std::optional<std::string> secret;
    // The item found last time is asked directly; when it is gone, names
    // another entry now, or anything else went wrong with it, the entry is
    // searched for again.
    if (auto remembered = items_.find(entry); remembered != items_.end()) {
      item = remembered->second;
      auto answer = remembered_secret(item, service, user);
      if (answer) secret = std::move(*answer);
      else items_.erase(remembered);
    }
    if (!secret) {
      auto found = search(service, user);
      if (!found) return std::unexpected(found.error());
      if (found->unlocked.empty()) {
        if (found->locked.empty()) return kZelqaSecretNoEntry;
        if (!unlock_prompt) return std::unexpected("the keyring holding the entry is locked");
        auto unlocked = unlock(found->locked);
        if (!unlocked) return std::unexpected(unlocked.error());
        found->unlocked = std::move(*unlocked);
        if (found->unlocked.empty()) return std::unexpected("the keyring holding the entry is locked");
      }
      item = found->unlocked.front();
      auto answer = secret_of(item);
      if (!answer) return std::unexpected(answer.error());
      secret = std::move(*answer);
    }
    remember(entry, item);
    on_secret(context, secret->data(), secret->size());
    zelqa::os::secret_service::wipe(*secret);
    return kZelqaSecretOk;
  }

  Outcome<int> write(std::string_view service, std::string_view user, bool unlock_prompt, std::string_view label,
                     std::string_view secret) {
    Writer alias;
    alias.string("default");
    auto collection = path_reply(
        connection_.call({kBusName, kServicePath, kServiceInterface, "ReadAlias", "s", alias.data()}, kCallTimeout),
        "ReadAlias");
    if (!collection) return std::unexpected(collection.error());
    if (*collection == "/") return std::unexpected("the keyring has no default collection");
    if (auto session = finish_session(); !session) return std::unexpected(session.error());
    auto encrypted = zelqa::os::secret_service::encrypt_secret(key_, secret);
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
    body.object_path(session_);
    body.bytes(encrypted->iv);
    body.bytes(encrypted->ciphertext);
    body.string(kContentType);
    body.boolean(true);  // replace an entry with the same attributes
    if (!body.ok()) return std::unexpected("the entry's name is not text the Secret Service takes");
    const Call create{kBusName, *collection, kCollectionInterface, "CreateItem", "a{sv}(oayays)b", body.data()};
    auto reply = connection_.call(create, kCallTimeout);
    // gnome-keyring refuses to create in a locked collection rather than
    // offering a prompt: unlock the collection, then create again.
    if (!reply && unlock_prompt && reply.error().starts_with("org.freedesktop.Secret.Error.IsLocked")) {
      auto unlocked = unlock({*collection});
      if (!unlocked) return std::unexpected(unlocked.error());
      reply = connection_.call(create, kCallTimeout);
    }
    if (!reply) return std::unexpected(reply.error());
    Reader reader = reply->reader();
    std::string item = reader.object_path();
    const std::string prompt = reader.object_path();
    if (reply->signature != "oo" || !reader.at_end()) return std::unexpected(unexpected_reply("CreateItem"));
    if (prompt != "/") {
      // The item is made once the prompt has unlocked the keyring.
      if (!unlock_prompt) return std::unexpected("the keyring is locked");
      auto result = run_prompt(prompt);
      if (!result) return std::unexpected(result.error());
      Reader made = result->reader();
      (void)made.boolean();  // "dismissed", already looked at
      if (made.signature() != "o") return std::unexpected(unexpected_reply("CreateItem's prompt"));
      item = made.object_path();
      if (!made.at_end()) return std::unexpected(unexpected_reply("CreateItem's prompt"));
    }
    remember(std::make_pair(std::string(service), std::string(user)), item);
    return kZelqaSecretOk;
  }

  Outcome<int> remove(std::string_view service, std::string_view user, bool unlock_prompt) {
    items_.erase(std::make_pair(std::string(service), std::string(user)));
    auto found = search(service, user);
    if (!found) return std::unexpected(found.error());
    // gnome-keyring refuses to delete a locked item rather than offering a
    // prompt: unlock them all first, with one prompt.
    if (!found->locked.empty()) {
      if (!unlock_prompt) return std::unexpected("the keyring is locked");
      if (auto unlocked = unlock(found->locked); !unlocked) return std::unexpected(unlocked.error());
    }
    for (const auto* list : {&found->unlocked, &found->locked}) {
      for (const std::string& item : *list) {
        auto prompt = path_reply(
            connection_.call({kBusName, item, kItemInterface, "Delete", "", ""}, kCallTimeout), "Delete");
        if (!prompt) return std::unexpected(prompt.error());
        if (*prompt == "/") continue;
        // The item is deleted once the prompt has unlocked the keyring.
        if (!unlock_prompt) return std::unexpected("the keyring is locked");
        if (auto done = run_prompt(*prompt); !done) return std::unexpected(done.error());
      }
    }
    return kZelqaSecretOk;
  }

 private:
  struct Found {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
  };

  // gnome-keyring learns of a new caller only in a callback that the caller's
  // first message schedules, and the daemon may handle that message before
  // it: an OpenSession handled so aborts the whole daemon (every program then
  // loses its secrets). So the first call is one it answers for any caller,
  // the service's list of collections, and nothing else goes out before its
  // answer (whose serial this gives): by then the caller is known.
  static Outcome<std::uint32_t> introduce(Connection& connection) {
    Writer property;
    property.string(kServiceInterface);
    property.string("Collections");
    auto serial =
        connection.send({kBusName, kServicePath, "org.freedesktop.DBus.Properties", "Get", "ss", property.data()});
    if (!serial) return std::unexpected(serial.error());
    return *serial;
  }

  Client(std::string address, Connection connection, KeyExchange exchange, std::uint32_t session_serial)
      : address_(std::move(address)),
        connection_(std::move(connection)),
        exchange_(std::move(exchange)),
        session_serial_(session_serial) {}

  // Takes the answer to OpenSession, the first time a secret moves. A service
  // that does not offer the encrypted session is refused, never asked in the
  // clear.
  Outcome<void> finish_session() {
    if (!exchange_) return {};
    auto reply = connection_.reply(session_serial_, kCallTimeout);
    if (!reply) return std::unexpected(reply.error());
    Reader reader = reply->reader();
    if (reply->signature != "vo" || reader.signature() != "ay") return std::unexpected(unexpected_reply("OpenSession"));
    const std::string peer_value = reader.bytes();
    std::string session = reader.object_path();
    if (!reader.at_end() || session == "/") return std::unexpected(unexpected_reply("OpenSession"));
    auto key = exchange_->finish(peer_value);
    if (!key) return std::unexpected(key.error());
    session_ = std::move(session);
    key_ = std::move(*key);
    exchange_.reset();
    return {};
  }

  // Unlocks `objects` (items or collections), through the service's prompt
  // when it asks for one; answers the objects now unlocked.
  Outcome<std::vector<std::string>> unlock(const std::vector<std::string>& objects) {
    Writer body;
    const auto list = body.begin_array(4);
    for (const std::string& object : objects) body.object_path(object);
    body.end_array(list);
    auto reply = connection_.call({kBusName, kServicePath, kServiceInterface, "Unlock", "ao", body.data()},
                                  kCallTimeout);
    if (!reply) return std::unexpected(reply.error());
    Reader reader = reply->reader();
    std::vector<std::string> unlocked = object_paths(reader);
    const std::string prompt = reader.object_path();
    if (reply->signature != "aoo" || !reader.at_end()) return std::unexpected(unexpected_reply("Unlock"));
    if (prompt == "/") return unlocked;
    auto result = run_prompt(prompt);
    if (!result) return std::unexpected(result.error());
    Reader answer = result->reader();
    (void)answer.boolean();  // "dismissed", already looked at
    if (answer.signature() != "ao") return std::unexpected(unexpected_reply("Unlock's prompt"));
    unlocked = object_paths(answer);
    if (!answer.at_end()) return std::unexpected(unexpected_reply("Unlock's prompt"));
    return unlocked;
  }

  // Shows the service's prompt `prompt` (the desktop's own password dialog)
  // and waits for the person's answer: the Completed signal's body ("bv"),
  // unless they dismissed it. A prompt nobody answers in time is dismissed.
  Outcome<Message> run_prompt(const std::string& prompt) {
    Writer name;
    name.string(kBusName);
    auto owner_serial = connection_.send({kBusDaemon, kBusDaemonPath, kBusDaemon, "GetNameOwner", "s", name.data()});
    if (!owner_serial) return std::unexpected(owner_serial.error());
    const std::string rule = "type='signal',sender='" + std::string(kBusName) + "',interface='" +
                             std::string(kPromptInterface) + "',member='Completed',path='" + prompt + "'";
    Writer match;
    match.string(rule);
    auto match_serial = connection_.send({kBusDaemon, kBusDaemonPath, kBusDaemon, "AddMatch", "s", match.data()});
    if (!match_serial) return std::unexpected(match_serial.error());
    Writer window;
    window.string("");  // no parent window to name; the prompt is the desktop's own
    auto prompt_serial = connection_.send({kBusName, prompt, kPromptInterface, "Prompt", "s", window.data()});
    if (!prompt_serial) return std::unexpected(prompt_serial.error());

    auto owner_reply = connection_.reply(*owner_serial, kCallTimeout);
    auto matched = connection_.reply(*match_serial, kCallTimeout);
    auto shown = connection_.reply(*prompt_serial, kCallTimeout);
    if (!owner_reply) return std::unexpected(owner_reply.error());
    Reader owner_reader = owner_reply->reader();
    const std::string owner = owner_reader.string();
    if (owner_reply->signature != "s" || !owner_reader.at_end()) return std::unexpected(unexpected_reply("GetNameOwner"));
    if (!matched) return std::unexpected(matched.error());
    if (!shown) return std::unexpected(shown.error());

    auto completed = connection_.signal(owner, prompt, kPromptInterface, "Completed", kPromptTimeout);
    if (!completed) {
      (void)connection_.call({kBusName, prompt, kPromptInterface, "Dismiss", "", ""}, kCallTimeout);
      return std::unexpected("nobody answered the keyring's unlock prompt in time");
    }
    (void)connection_.send({kBusDaemon, kBusDaemonPath, kBusDaemon, "RemoveMatch", "s", match.data()});
    Reader reader = completed->reader();
    const bool dismissed = reader.boolean();
    if (completed->signature != "bv" || !reader.ok()) return std::unexpected(unexpected_reply("Completed"));
    if (dismissed) return std::unexpected("the keyring stayed locked: its unlock prompt was dismissed");
    return std::move(*completed);
  }

  // An array of object paths ("ao") at the reader's place.
  static std::vector<std::string> object_paths(Reader& reader) {
    std::vector<std::string> paths;
    const std::size_t end = reader.begin_array(4);
    while (reader.more(end)) paths.push_back(reader.object_path());
    return paths;
  }

  Outcome<Found> search(std::string_view service, std::string_view user) {
    Writer body;
    write_attributes(body, service, user);
    if (!body.ok()) return std::unexpected("the entry's name is not text the Secret Service takes");
    auto reply = connection_.call(
        {kBusName, kServicePath, kServiceInterface, "SearchItems", "a{ss}", body.data()}, kCallTimeout);
    if (!reply) return std::unexpected(reply.error());
    if (reply->signature != "aoao") return std::unexpected(unexpected_reply("SearchItems"));
    Reader reader = reply->reader();
    Found found;
    found.unlocked = object_paths(reader);
    found.locked = object_paths(reader);
    if (!reader.at_end()) return std::unexpected(unexpected_reply("SearchItems"));
    return found;
  }

  // The decrypted secret of `item`.
  Outcome<std::string> secret_of(const std::string& item) {
    if (auto session = finish_session(); !session) return std::unexpected(session.error());
    Writer body;
    body.object_path(session_);
    auto reply = connection_.call({kBusName, item, kItemInterface, "GetSecret", "o", body.data()}, kCallTimeout);
    if (!reply) return std::unexpected(reply.error());
    Reader reader = reply->reader();
    reader.begin_struct();
    reader.object_path();
    const std::string iv = reader.bytes();
    std::string ciphertext = reader.bytes();
    reader.string();
    if (reply->signature != "(oayays)" || !reader.at_end()) return std::unexpected(unexpected_reply("GetSecret"));
    return zelqa::os::secret_service::decrypt_secret(key_, iv, ciphertext);
  }

  // The secret of an item found earlier for the entry `service`, `user`,
  // asked together with the item's attributes: a deleted item's path may be
  // given to another entry later, so the secret counts only while the
  // attributes still name this entry.
  Outcome<std::string> remembered_secret(const std::string& item, std::string_view service, std::string_view user) {
    Writer property;
    property.string(kItemInterface);
    property.string("Attributes");
    auto serial = connection_.send({kBusName, item, "org.freedesktop.DBus.Properties", "Get", "ss", property.data()});
    if (!serial) return std::unexpected(serial.error());
    auto secret = secret_of(item);
    // Always taken, so that no answer is left waiting on the connection.
    auto attributes = connection_.reply(*serial, kCallTimeout);
    if (!secret) return std::unexpected(secret.error());
    if (auto same = names_entry(attributes, service, user); !same) {
      zelqa::os::secret_service::wipe(*secret);
      return std::unexpected(same.error());
    }
    return secret;
  }

  // Whether the answer to Get of an item's "Attributes" names the entry.
  static Outcome<void> names_entry(const Outcome<Message>& attributes, std::string_view service,
                                   std::string_view user) {
    if (!attributes) return std::unexpected(attributes.error());
    Reader reader = attributes->reader();
    if (attributes->signature != "v" || reader.signature() != "a{ss}") {
      return std::unexpected(unexpected_reply("Attributes"));
    }
    std::map<std::string, std::string, std::less<>> names;
    const std::size_t end = reader.begin_array(8);
    while (reader.more(end)) {
      reader.begin_struct();
      std::string name = reader.string();
      names[std::move(name)] = reader.string();
    }
    if (!reader.at_end()) return std::unexpected(unexpected_reply("Attributes"));
    const auto holds = [&names](std::string_view name, std::string_view value) {
      const auto found = names.find(name);
      return found != names.end() && found->second == value;
    };
    if (!holds("service", service) || !holds("user", user) || !holds("xdg:schema", kSchemaName)) {
      return std::unexpected("the item now holds another entry");
    }
    return {};
  }

  void remember(std::pair<std::string, std::string> entry, const std::string& item) {
    if (items_.size() >= kMaxRememberedItems) items_.clear();
    items_.insert_or_assign(std::move(entry), item);
  }

  const std::string address_;
  Connection connection_;
  // Until OpenSession is answered: our half of the key exchange.
  std::optional<KeyExchange> exchange_;
  std::uint32_t session_serial_ = 0;
  std::string session_;
  SessionKey key_;
  // The item last found for each entry, by service and user.
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

std::mutex client_mutex;
std::unique_ptr<Client> current_client;

// Runs `call` with the client, made first when needed. A failure drops the
// client, so the next call starts afresh; its text goes to `on_error`.
template <typename Body>
int with_client(ZelqaSecretSinkFn on_error, void* context, Body&& call) {
  std::lock_guard lock(client_mutex);
  std::string address = Connection::session_bus_address();
  if (current_client && current_client->address() != address) current_client.reset();
  Outcome<int> status = std::unexpected(std::string());
  if (!current_client) {
    auto opened = Client::open(std::move(address));
    if (opened) current_client = std::move(*opened);
    else status = std::unexpected(opened.error());
  }
  if (current_client) status = call(*current_client);
  if (status) return *status;
  current_client.reset();
  on_error(context, status.error().data(), status.error().size());
  return kZelqaSecretFailed;
}

int read_secret(const char* service, const char* user, int unlock_prompt, ZelqaSecretSinkFn on_secret,
                ZelqaSecretSinkFn on_error, void* context) {
  return with_client(on_error, context, [&](Client& client) {
    return client.read(service, user, unlock_prompt != 0, on_secret, context);
  });
}

int write_secret(const char* service, const char* user, int unlock_prompt, const char* label, const char* secret,
                 size_t secret_size, ZelqaSecretSinkFn on_error, void* context) {
  return with_client(on_error, context, [&](Client& client) {
    return client.write(service, user, unlock_prompt != 0, label, std::string_view(secret, secret_size));
  });
}

int remove_secret(const char* service, const char* user, int unlock_prompt, ZelqaSecretSinkFn on_error,
                  void* context) {
  return with_client(on_error, context,
                     [&](Client& client) { return client.remove(service, user, unlock_prompt != 0); });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void zelqa_create_secret_store_v2(ZelqaSecretStoreV2* store) {
  store->read = &read_secret;
  store->write = &write_secret;
  store->remove = &remove_secret;
}

// The entry has exactly the type the executable looks it up as.
static_assert(std::is_same_v<decltype(&zelqa_create_secret_store_v2), ZelqaCreateSecretStoreV2Fn>);
