/*
 * Keeps one list of running keys under a lock: operation_guard refuses a key already listed, or
 * adds it and hands back a guard whose destructor erases it through release, so the list must
 * outlive its guards.
 */
#include "remote/compute/operation_guard.h"

#include <algorithm>
#include <utility>

namespace zelqa::remote::compute {

// The moved-from guard is left with a null list, so its destructor releases nothing and the key is
// erased once.
OperationGuard::OperationGuard(OperationGuard&& other) noexcept
    : list_(std::exchange(other.list_, nullptr)), key_(std::move(other.key_)) {}

OperationGuard::~OperationGuard() {
  if (list_ != nullptr) list_->release(key_);
}

base::Result<OperationGuard> RunningOperations::operation_guard(std::string_view key) {
  auto hold = lock_.take();
  if (hold.broken()) return base::fail(std::string(kRunningOperationsBrokenText));
  if (std::ranges::find(keys_, key) != keys_.end())
    return base::fail(std::string(kOperationRunningText));
  keys_.emplace_back(key);
  return OperationGuard(*this, std::string(key));
}

base::Result<std::vector<std::string>> RunningOperations::running_keys() {
  auto hold = lock_.take();
  if (hold.broken()) return base::fail(std::string(kRunningOperationsBrokenText));
  return keys_;
}

void RunningOperations::release(const std::string& key) {
  auto hold = lock_.take();
  // A list that a failed holder may have left half changed stays as it is.
  if (hold.broken()) return;
  std::erase(keys_, key);
}

}  // namespace zelqa::remote::compute
