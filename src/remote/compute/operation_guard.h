// The operations of this program that must not run twice at once (a transfer,
// a dispatch), by key. The list lives in memory only: an operation left
// unfinished by an earlier run of the program is never reported as running.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "remote/connection/breakable_lock.h"

namespace zelqa::remote::compute {

inline constexpr std::string_view kOperationRunningText = "同一操作正在进行，请勿重复启动";
inline constexpr std::string_view kRunningOperationsBrokenText = "正在进行的操作记录不可用";

class RunningOperations;

// Holds one key of the list until it is dropped, whatever the operation's
// outcome.
class OperationGuard {
 public:
  OperationGuard(OperationGuard&& other) noexcept;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  OperationGuard& operator=(OperationGuard&&) = delete;
  ~OperationGuard();

  const std::string& key() const { return key_; }

 private:
  friend class RunningOperations;
  OperationGuard(RunningOperations& list, std::string key) : list_(&list), key_(std::move(key)) {}

  RunningOperations* list_;
  std::string key_;
};

// One per process, made by whoever builds the servers' objects and passed to
// the operations that take keys and to the transfer list that reads them.
class RunningOperations {
 public:
  // A guard holding `key`, or "同一操作正在进行，请勿重复启动" while another
  // guard holds an equal key.
  base::Result<OperationGuard> operation_guard(std::string_view key);
  // The keys held now, in the order they were taken.
  base::Result<std::vector<std::string>> running_keys();

 private:
  friend class OperationGuard;
  void release(const std::string& key);

  connection::BreakableLock lock_;
  std::vector<std::string> keys_;  // guarded by `lock_`
};

}  // namespace zelqa::remote::compute
