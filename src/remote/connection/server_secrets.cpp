/*
 * Keeps each server's credentials as numbered pieces plus one main entry that names them. Storing
 * writes the pieces under a new revision, points the main entry at them and then loads the result
 * through `load_ssh_secret`, the same route later readers take. Only a matching read-back leads to
 * the old pieces being deleted; otherwise the old main text, held in memory since the start, is
 * written back. Loading, deleting and storing all derive piece names from `part_user`, so its
 * format ties them together.
 */
#include "remote/connection/server_secrets.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zelqa::remote::connection {
namespace {

using base::fail;
using base::Result;

constexpr std::string_view kNotSavedText = "服务器凭据未保存，请编辑服务器重新填写";
constexpr std::string_view kInvalidText = "服务器凭据无效";
constexpr std::string_view kIncompleteText = "服务器凭据不完整";
constexpr std::string_view kTooLargeText = "SSH 凭据过大";
constexpr std::string_view kSaveFailedText = "保存 SSH 凭据失败";
constexpr std::string_view kReadBackText = "凭据保存后无法读取，原有凭据已保留，请检查系统安全存储";

// Id "a1", revision "r7" and n = 2 give "a1-r7-2". Changing this format would leave pieces that
// are already stored out of reach.
std::string part_user(std::string_view id, std::string_view revision, std::uint64_t n) {
  return fmt::format("{}-{}-{}", id, revision, n);
}

Result<account::CredentialEntry> open_entry(os::CredentialStore& store, std::string user) {
  auto entry = ssh_secret_entry(store, std::move(user));
  if (!entry) return fail(std::string(kSecretStoreUnavailableText));
  return entry;
}

// Deletes the parts 0 … count-1 of one revision, ignoring every failure.
void delete_parts(os::CredentialStore& store, std::string_view id, std::string_view revision,
                  std::uint64_t count) {
  // The count can come from stored text, so it is capped: a main entry claiming 5,000 parts leads
  // to at most 512 deletions.
  for (std::uint64_t n = 0; n < std::min(count, records::kSecretPartsLimit); ++n) {
    if (auto entry = ssh_secret_entry(store, part_user(id, revision, n))) (void)entry->remove();
  }
}

}  // namespace

Result<account::CredentialEntry> ssh_secret_entry(os::CredentialStore& store, std::string user) {
  return account::CredentialEntry(store, std::string(kSshSecretService), std::move(user));
}

Result<records::Secret> load_ssh_secret(os::CredentialStore& store, std::string_view id) {
  TRY_ASSIGN(const auto main, open_entry(store, std::string(id)));
  const auto main_text = main.read();
  // A read error and an absent entry get the same answer here, whereas `store_ssh_secret` has to
  // tell them apart.
  if (!main_text || !*main_text) return fail(std::string(kNotSavedText));

  const auto parts = records::secret_parts_from_text(**main_text);
  if (!parts) {
    auto whole = records::secret_from_text(**main_text);
    if (!whole) return fail(std::string(kInvalidText));
    return whole;
  }
  // Checked before the count is used to reserve memory or drive reads; a count equal to the limit
  // is still accepted.
  if (parts->count > records::kSecretPartsLimit) return fail(std::string(kInvalidText));

  std::vector<std::string> pieces;
  pieces.reserve(static_cast<std::size_t>(parts->count));
  // Pieces are read in ascending order because joining them must reproduce the text as it was
  // split.
  for (std::uint64_t n = 0; n < parts->count; ++n) {
    TRY_ASSIGN(const auto part, open_entry(store, part_user(id, parts->revision, n)));
    auto piece = part.read();
    // One missing or unreadable piece fails the whole load, so a partly joined secret never
    // reaches the parser.
    if (!piece || !*piece) return fail(std::string(kIncompleteText));
    pieces.push_back(std::move(**piece));
  }
  auto secret = records::secret_from_text(records::join_secret_pieces(pieces));
  if (!secret) return fail(std::string(kInvalidText));
  return secret;
}

Result<void> store_ssh_secret(os::CredentialStore& store, std::string_view id,
                              const records::Secret& secret) {
  // The serialiser's own error could only be about bytes that are not UTF-8;
  // it is replaced by the fixed text so that nothing of the secret is shown.
  auto serialised = records::secret_to_text(secret);
  if (!serialised) return fail(std::string(kSaveFailedText));
  const std::string& text = *serialised;
  // Size is checked before the store is touched, so an oversized secret leaves every entry as it
  // was.
  if (text.size() > records::kSecretTextLimit) return fail(std::string(kTooLargeText));

  TRY_ASSIGN(const auto main, open_entry(store, std::string(id)));
  const auto old = main.read();
  if (!old) return fail(std::string(kSecretStoreUnavailableText));
  // This text serves twice: it names the old pieces to delete on success, and it is what gets
  // restored on failure. An absent entry becomes empty text, meaning there is nothing to restore.
  const std::string old_text = old->value_or("");

  // A new revision gives the pieces new names, so the ones in force are not overwritten. The count
  // of 0 is a placeholder; the real one goes into `written` below.
  const records::SecretParts parts{records::new_secret_revision(), 0};
  const auto pieces = records::split_secret_text(text);
  for (std::size_t n = 0; n < pieces.size(); ++n) {
    TRY_ASSIGN(const auto part, open_entry(store, part_user(id, parts.revision, n)));
    if (!part.write(pieces[n])) {
      // Passing the failing index as the count deletes just the pieces already written: a failure
      // at n = 2 removes 0 and 1.
      delete_parts(store, id, parts.revision, n);
      return fail(std::string(kSaveFailedText));
    }
  }

  const records::SecretParts written{parts.revision, pieces.size()};
  // A revision and a count always serialise.
  const std::string parts_text = base::must(records::secret_parts_to_text(written), "parts text");
  TRY_ASSIGN(const auto main_again, open_entry(store, std::string(id)));
  if (!main_again.write(parts_text)) {
    delete_parts(store, id, written.revision, written.count);
    return fail(std::string(kSaveFailedText));
  }

  if (ssh_secret_matches(load_ssh_secret(store, id), secret)) {
    ssh_secret_delete_parts(store, id, old_text);
    return base::ok();
  }
  // The main entry is turned back before the new pieces are deleted, so that it is not left naming
  // pieces as they disappear.
  if (!old_text.empty()) {
    (void)main_again.write(old_text);
  } else {
    (void)main_again.remove();
  }
  delete_parts(store, id, written.revision, written.count);
  return fail(std::string(kReadBackText));
}

void ssh_secret_delete_parts(os::CredentialStore& store, std::string_view id,
                             std::string_view main_text) {
  // A main entry holding a whole secret does not parse as parts, so there are no pieces to delete
  // for it.
  const auto parts = records::secret_parts_from_text(main_text);
  if (!parts) return;
  delete_parts(store, id, parts->revision, parts->count);
}

bool ssh_secret_matches(const Result<records::Secret>& read_back, const records::Secret& secret) {
  // A failed read-back counts as a mismatch; the short circuit keeps its absent value from being
  // dereferenced.
  return read_back && *read_back == secret;
}

Result<void> remove_ssh_secret(os::CredentialStore& store, std::string_view id) {
  TRY_ASSIGN(const auto main, open_entry(store, std::string(id)));
  // The pieces go first because only the main entry's text tells which revision and how many there
  // are.
  if (const auto text = main.read(); text && *text) ssh_secret_delete_parts(store, id, **text);
  (void)main.remove();
  return base::ok();
}

}  // namespace zelqa::remote::connection
