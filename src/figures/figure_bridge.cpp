#include "figures/figure_bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/paths.h"
#include "app/trace_log.h"
#include "base/json_strict.h"
#include "base/uuid.h"
#include "figures/detail/figure_bridge_folder.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using detail::FigureBridgeFolder;
using nlohmann::json;

const base::Clock& clock_of(const FigureBridgeServices& services) {
  if (services.clock) return *services.clock;
  return base::SystemClock::instance();
}

// The extension of a bridge file's name: what follows its last ".".
std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::string_view stem_of(std::string_view name) { return name.substr(0, name.rfind('.')); }

// The record's deadline; 0 (long past) when it is missing or not a whole
// non-negative number.
std::uint64_t deadline_of(const json& record) {
  const auto deadline = record.find("deadline");
  if (deadline == record.end()) return 0;
  return base::json_integer<std::uint64_t>(*deadline).value_or(0);
}

bool owned_by(const json& record, const records::User& user) {
  const auto owner = record.find("owner");
  return owner != record.end() && owner->is_string() &&
         owner->get_ref<const std::string&>() == user.id;
}

// Moves a pending file that is no request aside, where no poll looks again,
// and says so in the account's trace log, so that one bad file never stops
// the requests filed after it.
void set_aside(const FigureBridgeFolder& folder, const fs::path& account_folder,
               std::string_view name, std::string_view reason) {
  const std::string aside = fmt::format("{}.rejected", name);
  const bool moved = folder.rename(name, aside).has_value();
  // The name is JSON-quoted: a file name may hold a line break.
  app::trace_log(
      app::derive_app_paths(account_folder).logs,
      fmt::format("figure bridge: pending file {} {}: {}", json(std::string(name)).dump(),
                  moved ? "set aside" : "skipped", reason));
}

// Files whose writer was killed before handing them on: a request being
// filed (".tmp") and a bridge file being written (".writing-…").
bool abandoned_kind(std::string_view name) {
  const std::string_view extension = extension_of(name);
  return extension == "tmp" || extension.starts_with("writing-");
}

base::Result<json> poll(const FigureBridgeServices& services, const fs::path& account_folder) {
  TRY_ASSIGN(const records::User user, services.signed_in_user());
  TRY_ASSIGN(auto opened, FigureBridgeFolder::open(account_folder, false));
  if (!opened) return json(nullptr);
  const FigureBridgeFolder& folder = *opened;
  TRY_ASSIGN(std::vector<std::string> names, folder.names());
  std::ranges::sort(names);
  for (const auto& name : names) {
    if (abandoned_kind(name)) folder.remove_if_abandoned(name);
  }
  const std::uint64_t now = unix_millis_now(clock_of(services));
  for (const auto& name : names) {
    if (extension_of(name) != "pending") continue;
    // Another account's file is neither read nor moved.
    if (folder.foreign(name)) continue;
    auto record = folder.read(name);
    if (!record) {
      // Claimed or removed by another poll since the listing.
      if (!folder.has_entry(name)) continue;
      set_aside(folder, account_folder, name, record.error().message);
      continue;
    }
    auto id = check_figure_request_id(*record);
    if (!id) {
      set_aside(folder, account_folder, name, id.error().message);
      continue;
    }
    // The file's name is the request's: a record that names another request
    // would claim, and overwrite, that request's files.
    if (*id != stem_of(name)) {
      set_aside(folder, account_folder, name, "the record names another request");
      continue;
    }
    if (!owned_by(*record, user)) continue;
    if (deadline_of(*record) >= now && !folder.holds(*id + ".cancel")) {
      if (folder.rename(name, *id + ".active")) return std::move(*record);
      continue;
    }
    folder.remove(name);
  }
  return json(nullptr);
}

base::Result<std::optional<FigureBridgeFolder>> existing_folder(const fs::path& account_folder) {
  return FigureBridgeFolder::open(account_folder, false);
}

base::Result<json> validate(const FigureBridgeServices& services, const fs::path& account_folder,
                            const json& arguments) {
  TRY_ASSIGN(const records::User user, services.signed_in_user());
  TRY_ASSIGN(const std::string id, check_figure_request_id(arguments));
  TRY_ASSIGN(auto folder, existing_folder(account_folder));
  if (!folder) return base::fail(std::string(kRequestNotFoundText));
  if (folder->holds(id + ".cancel")) return base::fail(std::string(kRequestCancelledText));
  TRY_ASSIGN(const json record, folder->read(id + ".active"));
  if (!owned_by(record, user)) return base::fail(std::string(kRequestNotOwnedText));
  if (deadline_of(record) < unix_millis_now(clock_of(services)))
    return base::fail(std::string(kRequestExpiredText));
  return json{{"ok", true}};
}

base::Result<json> reply(const FigureBridgeServices& services, const fs::path& account_folder,
                         const json& arguments) {
  TRY_ASSIGN(const records::User user, services.signed_in_user());
  TRY_ASSIGN(const std::string id, check_figure_request_id(arguments));
  TRY_ASSIGN(auto folder, existing_folder(account_folder));
  if (!folder) return base::fail(std::string(kRequestNotFoundText));
  TRY_ASSIGN(const json record, folder->read(id + ".active"));
  if (!owned_by(record, user)) return base::fail(std::string(kRequestNotOwnedText));
  const auto response = arguments.find("response");
  TRY(folder->write_locked(id + ".result",
                           response == arguments.end() ? json(nullptr) : *response));
  // The answer is out; a request left claimed is only a record.
  (void)folder->rename(id + ".active", id + ".request");
  return json{{"ok", true}};
}

}  // namespace

std::uint64_t unix_millis_now() { return unix_millis_now(base::SystemClock::instance()); }

std::uint64_t unix_millis_now(const base::Clock& clock) {
  const std::int64_t ms = clock.unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

base::Result<std::string> check_figure_request_id(const json& value) {
  if (!value.is_object()) return base::fail(std::string(kMissingRequestIdText));
  const auto id = value.find("requestId");
  if (id == value.end() || !id->is_string()) return base::fail(std::string(kMissingRequestIdText));
  const auto& text = id->get_ref<const std::string&>();
  if (!base::Uuid::parse(text)) return base::fail(std::string(kInvalidRequestIdText));
  return text;
}

base::Result<json> read_figure_request(const fs::path& path) {
  if (!path.has_filename()) return base::fail(std::string(kRequestNotFoundText));
  auto folder = FigureBridgeFolder::open_folder(path.parent_path());
  if (!folder) return base::fail(std::string(kRequestNotFoundText));
  return folder->read(path.filename().string());
}

base::Result<void> write_figure_receipt(const fs::path& path, const json& value) {
  if (!path.has_filename()) return base::fail(base::os_error_text(EISDIR));
  TRY_ASSIGN(const FigureBridgeFolder folder, FigureBridgeFolder::open_folder(path.parent_path()));
  TRY(folder.write_locked(path.filename().string(), value));
  return base::ok();
}

base::Result<json> figure_bridge_gui(const FigureBridgeServices& services,
                                     const fs::path& account_folder, std::string_view action,
                                     const json& arguments) {
  if (action == "figure_bridge_poll") return poll(services, account_folder);
  if (action == "figure_bridge_validate") return validate(services, account_folder, arguments);
  if (action == "figure_bridge_reply") return reply(services, account_folder, arguments);
  return base::fail(std::string(kBridgeActionInvalidText));
}

}  // namespace zelqa::figures
