/*
 * Keeps secrets in a map keyed by service and user, and lets a test plan failures in front of it.
 * A read or write first advances its call counter and uses up a fault planned for that number,
 * then checks the lasting failure, and only then reaches the map. Removes have the lasting failure
 * alone. One mutex guards entries, counters and failures together.
 */
#include "os/memory_credential_store.h"

namespace zelqa::os {
namespace {

// Turns a switch into the stored form: no value lets the operation work, a text makes it fail with
// that text.
std::optional<std::string> failure_for(bool fail) {
  if (!fail) return std::nullopt;
  return std::string(MemoryCredentialStore::kDefaultFailure);
}

}  // namespace

base::Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view service,
                                                                     std::string_view user) {
  std::lock_guard lock(mutex_);
  // The counter advances on failing reads too. `extract` takes the fault out of the map, so that
  // it happens once; with nothing planned for this number it gives an empty handle, which tests
  // false.
  if (auto fault = read_faults_.extract(++reads_)) {
    if (fault.mapped().fails) return base::fail(std::move(fault.mapped().error_text));
    return std::move(fault.mapped().answer);
  }
  if (read_failure_) return base::fail(*read_failure_);
  auto it = entries_.find(Key(service, user));
  // A missing entry is a successful read without a value, not an error.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

base::Result<void> MemoryCredentialStore::write(std::string_view service, std::string_view user,
                                                std::string_view secret) {
  std::lock_guard lock(mutex_);
  // Checked before the lasting failure, so the planned text is the one reported when both are set.
  if (auto fault = write_faults_.extract(++writes_)) return base::fail(std::move(fault.mapped().error_text));
  if (write_failure_) return base::fail(*write_failure_);
  entries_[Key(service, user)] = std::string(secret);
  return base::ok();
}

base::Result<void> MemoryCredentialStore::remove(std::string_view service,
                                                 std::string_view user) {
  std::lock_guard lock(mutex_);
  if (remove_failure_) return base::fail(*remove_failure_);
  // Erasing an entry that does not exist succeeds as well.
  entries_.erase(Key(service, user));
  return base::ok();
}

void MemoryCredentialStore::set_fail_reads(bool fail) {
  std::lock_guard lock(mutex_);
  read_failure_ = failure_for(fail);
}

void MemoryCredentialStore::set_fail_reads(std::string_view error_text) {
  std::lock_guard lock(mutex_);
  read_failure_ = std::string(error_text);
}

void MemoryCredentialStore::set_fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  write_failure_ = failure_for(fail);
}

void MemoryCredentialStore::set_fail_writes(std::string_view error_text) {
  std::lock_guard lock(mutex_);
  write_failure_ = std::string(error_text);
}

void MemoryCredentialStore::set_fail_removes(bool fail) {
  std::lock_guard lock(mutex_);
  remove_failure_ = failure_for(fail);
}

void MemoryCredentialStore::set_fail_removes(std::string_view error_text) {
  std::lock_guard lock(mutex_);
  remove_failure_ = std::string(error_text);
}

void MemoryCredentialStore::set_unreachable(bool unreachable) {
  // All three change under one lock, so no other thread meets a store that is only partly
  // unreachable. Passing false also clears failures that were set one by one, with their own
  // texts.
  std::lock_guard lock(mutex_);
  read_failure_ = failure_for(unreachable);
  write_failure_ = failure_for(unreachable);
  remove_failure_ = failure_for(unreachable);
}

void MemoryCredentialStore::fail_nth_write(std::size_t n, std::string_view error_text) {
  ZELQA_ASSERT(n >= 1, "calls are counted from 1, the next call");
  std::lock_guard lock(mutex_);
  // Stored under the absolute number of the call: after 3 writes, n = 2 plans the fault for write
  // 5. A second plan for the same number replaces the first.
  write_faults_[writes_ + n] = Fault{true, std::string(error_text), std::nullopt};
}

void MemoryCredentialStore::fail_nth_read(std::size_t n, std::string_view error_text) {
  ZELQA_ASSERT(n >= 1, "calls are counted from 1, the next call");
  std::lock_guard lock(mutex_);
  read_faults_[reads_ + n] = Fault{true, std::string(error_text), std::nullopt};
}

void MemoryCredentialStore::answer_nth_read(std::size_t n, std::optional<std::string> text) {
  ZELQA_ASSERT(n >= 1, "calls are counted from 1, the next call");
  std::lock_guard lock(mutex_);
  // Shares the map with `fail_nth_read`, so the later of two plans for the same read wins.
  read_faults_[reads_ + n] = Fault{false, {}, std::move(text)};
}

bool MemoryCredentialStore::contains(std::string_view service, std::string_view user) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(Key(service, user));
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::map<std::string, std::string> MemoryCredentialStore::entries(std::string_view service) const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> found;
  for (const auto& [key, secret] : entries_) {
    if (key.first == service) found.emplace(key.second, secret);
  }
  return found;
}

void MemoryCredentialStore::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  // The counters and the lasting failures stay as they are. New plans count from the current
  // counters, so these need no reset.
  read_faults_.clear();
  write_faults_.clear();
}

}  // namespace zelqa::os
