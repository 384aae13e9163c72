// The figure bridge: the agent shell's "--figure-command" process and the
// desktop's figure editor meet through small JSON files in "figure-commands"
// inside the account folder. One request moves by renames within that folder:
// "<id>.tmp" (being filed) -> "<id>.pending" (filed) -> "<id>.active"
// (claimed by a poll) -> "<id>.request" beside "<id>.result" (answered); a
// "<id>.cancel" mark asks both sides to stop. This header holds the desktop's
// side (`figure_bridge_gui`) and the file helpers both sides share.
//
// Every file is reached through the opened bridge folder without following a
// link, and only files of this system account are read, claimed, answered or
// removed: whatever another account put there is left as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "records/hub_account.h"

namespace zelqa::figures {

inline constexpr std::string_view kFigureBridgeFolder = "figure-commands";
// The largest bridge file, and the largest request on standard input.
inline constexpr std::size_t kFigureRequestMaxBytes = 2000000;

inline constexpr std::string_view kMissingRequestIdText = "缺少绘图请求编号";
inline constexpr std::string_view kInvalidRequestIdText = "绘图请求编号无效";
inline constexpr std::string_view kRequestNotFoundText = "绘图请求不存在";
inline constexpr std::string_view kRequestUnreadableText = "无法读取绘图请求";
inline constexpr std::string_view kRequestTooLargeText = "绘图请求过大";
inline constexpr std::string_view kRequestInvalidText = "绘图请求无效";
inline constexpr std::string_view kReceiptExistsText = "绘图请求已记录，请查询现有回执";
inline constexpr std::string_view kRequestNotOwnedText = "绘图请求不属于当前账号";
inline constexpr std::string_view kRequestCancelledText = "绘图操作已取消";
inline constexpr std::string_view kRequestExpiredText = "绘图操作已过期，请检查画布状态后重试";
inline constexpr std::string_view kBridgeActionInvalidText = "绘图连接操作无效";

// The current time as Unix milliseconds; 0 for any instant before 1970.
std::uint64_t unix_millis_now();
std::uint64_t unix_millis_now(const base::Clock& clock);

// The `requestId` text of a request (an object whose `requestId` is a UUID in
// one of the four usual text forms), exactly as written; else
// "缺少绘图请求编号" (not an object, no `requestId`, not a string) or
// "绘图请求编号无效" (not a UUID).
base::Result<std::string> check_figure_request_id(const nlohmann::json& value);

// The JSON value of one bridge file: "绘图请求不存在" when it cannot be opened
// (missing, a link, not a regular file, another account's), "无法读取绘图请求"
// when reading fails or the bytes are not UTF-8, "绘图请求过大" above
// kFigureRequestMaxBytes, "绘图请求无效" when it is not JSON.
base::Result<nlohmann::json> read_figure_request(const std::filesystem::path& path);

// Writes a bridge file whole, as compact JSON with no line break: fails with
// "绘图请求已记录，请查询现有回执" when the file exists, else with the I/O
// error's text. The file appears complete and flushed, and only when no file
// of that name existed: of two writers, one wins and the other is told the
// file exists. A writer killed midway leaves no file of the target's name.
base::Result<void> write_figure_receipt(const std::filesystem::path& path,
                                        const nlohmann::json& value);

// What the desktop's bridge actions reach outside themselves.
struct FigureBridgeServices {
  // The access check for any signed-in account (`ensure_hub_access` with the
  // account folder and an empty authorization name), or its own text.
  std::function<base::Result<records::User>()> signed_in_user;
  // The time a request's deadline is compared with; the system's by default.
  std::shared_ptr<base::Clock> clock;
};

// The actions "figure_bridge_poll" ({} -> the claimed request record, or null
// when none waits), "figure_bridge_validate" ({requestId} -> {"ok":true}) and
// "figure_bridge_reply" ({requestId, response} -> {"ok":true}); any other name
// fails with "绘图连接操作无效". `account_folder` is the signed-in account's
// folder (`AppPaths::root`). Blocking: runs on the calling pool thread. Error
// texts are not translated. A pending file that cannot be read or is not a
// well-formed request of its own name is set aside as "<name>.rejected" and
// noted in the account's trace log; the poll goes on to the next.
base::Result<nlohmann::json> figure_bridge_gui(const FigureBridgeServices& services,
                                               const std::filesystem::path& account_folder,
                                               std::string_view action,
                                               const nlohmann::json& arguments);

}  // namespace zelqa::figures
