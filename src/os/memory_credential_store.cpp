#include "os/memory_credential_store.h"

namespace zelqa::os {
namespace {

std::optional<std::string> failure_for(bool fail) {
  if (!fail) return std::nullopt;
  return std::string(MemoryCredentialStore::kDefaultFailure);
}

}  // namespace

base::Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view service,
                                                                     std::string_view user) {
  std::lock_guard lock(mutex_);
  if (read_failure_) return base::fail(*read_failure_);
  auto it = entries_.find(Key(service, user));
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

base::Result<void> MemoryCredentialStore::write(std::string_view service, std::string_view user,
                                                std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (write_failure_) return base::fail(*write_failure_);
  entries_[Key(service, user)] = std::string(secret);
  return base::ok();
}

base::Result<void> MemoryCredentialStore::remove(std::string_view service,
                                                 std::string_view user) {
  std::lock_guard lock(mutex_);
  if (remove_failure_) return base::fail(*remove_failure_);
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
  std::lock_guard lock(mutex_);
  read_failure_ = failure_for(unreachable);
  write_failure_ = failure_for(unreachable);
  remove_failure_ = failure_for(unreachable);
}

bool MemoryCredentialStore::contains(std::string_view service, std::string_view user) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(Key(service, user));
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void MemoryCredentialStore::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace zelqa::os
