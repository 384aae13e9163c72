// The write-once receipts that bind a repeated "execute" tool call (the
// recovery of an interrupted call sends it again with three recovery ids) to
// the one execution that its first run chose. A receipt is the file
// "<recovery key>.json" in the scope's "calls" folder: {"argsHash",
// "callId", "executionId"}, compact, never rewritten.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::remote::execution {

inline constexpr char kRecoveryKeyInvalidText[] = "原调用编号无效";
inline constexpr char kRecoveryCallIdInvalidText[] = "原工具调用标识无效";
inline constexpr char kRecoveryArgsHashInvalidText[] = "原调用参数摘要无效";
inline constexpr char kReceiptBindingInvalidText[] = "原调用绑定无效";
inline constexpr char kReceiptMissingText[] = "未找到原调用收据";
inline constexpr char kReceiptInvalidText[] = "原调用收据无效";
inline constexpr char kReceiptChangedText[] = "原调用已变化";
inline constexpr char kReceiptExecutionInvalidText[] = "原执行编号无效";
inline constexpr char kReceiptLinkFailedText[] = "无法建立原调用收据：";

struct RecoveryIds {
  std::string key;        // "_zelqaRecoveryExecutionId"
  std::string call_id;    // "_zelqaRecoveryCallId"
  std::string args_hash;  // "_zelqaRecoveryArgsHash"
};

// The recovery ids of tool `arguments`: none without
// "_zelqaRecoveryExecutionId", else all three checked in that order.
base::Result<std::optional<RecoveryIds>> recovery_ids_from_args(const nlohmann::json& arguments);

struct ReceiptClaim {
  std::string execution_id;
  // The receipt was there before: an earlier run of the call chose the id.
  bool existed = false;
};

// Binds `ids` to `candidate` unless a receipt of the key exists; then answers
// that receipt's id once its call id and digest match. Of several claims at
// once, whether threads or processes, exactly one writes the receipt.
base::Result<ReceiptClaim> claim_call_receipt(const std::filesystem::path& calls_dir,
                                              const RecoveryIds& ids, std::string_view candidate);

// The execution id of the receipt of `ids`, checked against the call id and
// the digest.
base::Result<std::string> check_call_receipt(const std::filesystem::path& calls_dir,
                                             const RecoveryIds& ids);

}  // namespace zelqa::remote::execution
