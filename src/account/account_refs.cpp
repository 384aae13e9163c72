/*
 * Joins the parts with colons and hashes the text, so equal inputs give equal references in every
 * process. The public functions share one helper and therefore its small cache for each thread.
 */
#include "account/account_refs.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "base/sha256.h"

namespace zelqa::account {
namespace {

std::string joined_hash(std::initializer_list<std::string_view> parts) {
  std::string text;
  bool first = true;
  for (const auto part : parts) {
    if (!first) text += ':';
    first = false;
    text += part;
  }
  // The access check asks for the same few references on every request: the
  // last answers of this thread are kept (each depends on its text alone).
  struct Last {
    std::string text;
    std::string hash;
  };
  thread_local std::array<Last, 4> last;
  thread_local std::size_t next = 0;
  for (const Last& kept : last) {
    // Unused slots have an empty hash; without that test an empty `text` would match one of them.
    if (!kept.hash.empty() && kept.text == text) return kept.hash;
  }
  std::string hash = base::sha256_hex(text);
  last[next] = {std::move(text), hash};
  // Slots are overwritten in turn, 0 to 3 and then 0 again, so a fifth distinct text replaces the
  // oldest entry, even one that was just hit.
  next = (next + 1) % last.size();
  return hash;
}

std::string_view epoch_or_legacy(std::optional<std::string_view> epoch) {
  // Only an absent epoch becomes "legacy"; a present but empty one stays empty and gives another
  // hash.
  return epoch ? *epoch : std::string_view("legacy");
}

}  // namespace

std::string account_ref(std::string_view hub, std::string_view user_id) {
  return joined_hash({hub, user_id});
}

std::string session_epoch_ref(std::string_view hub, std::string_view user_id,
                              std::optional<std::string_view> session_epoch) {
  return joined_hash({hub, user_id, epoch_or_legacy(session_epoch)});
}

std::string session_token_ref(std::string_view hub, std::string_view token,
                              std::optional<std::string_view> session_epoch) {
  return joined_hash({hub, token, epoch_or_legacy(session_epoch)});
}

}  // namespace zelqa::account
