/*
 * Binds a repeated tool call to one execution id through a small JSON file named after the
 * recovery key. The ids are first checked for form; a claim then tries to publish a receipt and,
 * if one is already there, falls back to the reading check, so both paths accept a receipt by the
 * same rules. The file system is the only shared state: no lock is held, and creating the final
 * name decides between rival claims.
 */
#include "remote/execution/execution_receipts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "base/uuid.h"
#include "remote/execution/execution_request.h"

namespace zelqa::remote::execution {
namespace {

using nlohmann::json;

// Both letter cases pass and nothing is normalised, so digests that differ only in case compare as
// different later. As the key becomes a file name, this check also keeps slashes and dots out of
// the path.
bool hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

base::Result<void> write_new_file(const std::filesystem::path& path, std::string_view content) {
  // O_EXCL makes an existing file an error instead of overwriting it, and mode 0600 keeps the
  // content to the owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::os_error_text(errno));
  std::size_t written = 0;
  while (written < content.size()) {
    // A write may take only part of the content, so each round goes on from the bytes already
    // written: after 40 of 100, the next asks for 60 from offset 40.
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::fail(base::os_error_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the file counts as written only once
  // this succeeds; otherwise it is removed.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return base::fail(base::os_error_text(error));
  }
  return base::ok();
}

}  // namespace

base::Result<std::optional<RecoveryIds>> recovery_ids_from_args(const json& arguments) {
  if (!arguments.is_object()) return std::optional<RecoveryIds>();
  const json* key = base::find_member(arguments, "_zelqaRecoveryExecutionId");
  if (!key) return std::optional<RecoveryIds>();
  // Once the key member is there, the call counts as a repeat, and a malformed id fails it instead
  // of letting it run as a fresh one.
  if (!key->is_string() || !hex64(key->get_ref<const std::string&>()))
    return base::fail(kRecoveryKeyInvalidText);
  const json* call_id = base::find_member(arguments, "_zelqaRecoveryCallId");
  if (!call_id || !call_id->is_string() || call_id->get_ref<const std::string&>().empty() ||
      call_id->get_ref<const std::string&>().size() > 256)
    return base::fail(kRecoveryCallIdInvalidText);
  const json* args_hash = base::find_member(arguments, "_zelqaRecoveryArgsHash");
  if (!args_hash || !args_hash->is_string() || !hex64(args_hash->get_ref<const std::string&>()))
    return base::fail(kRecoveryArgsHashInvalidText);
  return std::optional<RecoveryIds>(RecoveryIds{
      key->get<std::string>(), call_id->get<std::string>(), args_hash->get<std::string>()});
}

base::Result<std::string> check_call_receipt(const std::filesystem::path& calls_dir,
                                             const RecoveryIds& ids) {
  // Checked again because the ids can be built by callers that never went through
  // recovery_ids_from_args, and the key goes into a path below.
  if (!hex64(ids.key) || !hex64(ids.args_hash)) return base::fail(kReceiptBindingInvalidText);
  const auto content = base::read_whole_file(calls_dir / (ids.key + ".json"));
  if (!content) return base::fail(kReceiptMissingText);
  const auto read = base::parse_json_strict(*content);
  if (!read) return base::fail(kReceiptInvalidText);
  const json& receipt = *read;
  const json* call_id = receipt.is_object() ? base::find_member(receipt, "callId") : nullptr;
  const json* args_hash = receipt.is_object() ? base::find_member(receipt, "argsHash") : nullptr;
  // A receipt that parses but is no object, or lacks either member, also ends here, as both
  // pointers are null then. The comparison is exact, including letter case.
  if (!call_id || !args_hash || *call_id != json(ids.call_id) || *args_hash != json(ids.args_hash))
    return base::fail(kReceiptChangedText);
  const json* execution_id = base::find_member(receipt, "executionId");
  if (!execution_id || !execution_id->is_string() ||
      !valid_execution_id(execution_id->get_ref<const std::string&>()))
    return base::fail(kReceiptExecutionInvalidText);
  return execution_id->get<std::string>();
}

base::Result<ReceiptClaim> claim_call_receipt(const std::filesystem::path& calls_dir,
                                              const RecoveryIds& ids, std::string_view candidate) {
  if (!hex64(ids.key)) return base::fail(kReceiptBindingInvalidText);
  std::error_code error;
  std::filesystem::create_directories(calls_dir, error);
  if (error) return base::fail(error.message());
  const json receipt = {
      {"argsHash", ids.args_hash}, {"callId", ids.call_id}, {"executionId", candidate}};
  // The temporary file sits in the same folder because a hard link cannot cross file systems; the
  // fresh UUID keeps parallel claims from sharing one.
  const auto temporary = calls_dir / ("." + base::new_uuid_text() + ".tmp");
  TRY(write_new_file(temporary, receipt.dump(-1, ' ', false, json::error_handler_t::replace)));
  // The receipt's name only ever comes into being as a link to a whole file,
  // and only one link of a name can succeed: that claim wins.
  const auto final_path = calls_dir / (ids.key + ".json");
  const int linked = ::link(temporary.c_str(), final_path.c_str());
  // Kept before the unlink, which may change errno. The temporary name goes in either case; after
  // a successful link the content lives on under the final name.
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (linked == 0) return ReceiptClaim{std::string(candidate), false};
  if (link_error != EEXIST)
    return base::fail(kReceiptLinkFailedText + base::os_error_text(link_error));
  // The losing claim drops its own candidate. If two claims bring e1 and e2 and the first links,
  // it gets e1 with existed false, and the second reads e1 back with existed true, provided its
  // call id and digest match.
  TRY_ASSIGN(std::string existing, check_call_receipt(calls_dir, ids));
  return ReceiptClaim{std::move(existing), true};
}

}  // namespace zelqa::remote::execution
