/*
 * Hands the stored session's hub, token and references to a calling process as one line, in three
 * steps whose order matters: the access check passes, the session is read, and its folder is
 * matched to the checked one; a failure at any step yields the error object instead.
 */
#include "account/company_llm_session.h"

#include <unistd.h>

#include "account/access_check.h"
#include "account/account_context.h"
#include "account/account_home.h"
#include "account/account_refs.h"
#include "account/auth_check.h"
#include "account/session_store.h"
#include "os/pipe_io.h"

namespace zelqa::account {

base::Result<nlohmann::json> company_llm_session_line(AccountContext& context,
                                                      const std::filesystem::path& profile_folder) {
  TRY(ensure_hub_access(context, profile_folder, ""));
  TRY_ASSIGN(const records::Session session, read_hub_session());
  TRY_ASSIGN(const auto folder, account_profile_dir(account_home_dir(), session.hub, session.user.id));
  // The session is read after the check, so a switch of account in between would otherwise hand
  // out the new account's token.
  if (!same_folder(folder, profile_folder)) return base::fail(std::string(kAccountSwitchedReopenText));
  return nlohmann::json{
      {"accountRef", account_ref(session.hub, session.user.id)},
      {"hub", session.hub},
      {"sessionEpoch", session_epoch_ref(session.hub, session.user.id, session.session_epoch)},
      {"token", session.token}};
}

int company_llm_session_main() {
  const std::jthread transport = load_hub_transport_meanwhile();
  AccountContext context;
  auto line = company_llm_session_line(context, checked_profile_folder());
  const auto answer = line ? *line : auth_error_report(line.error().message);
  (void)os::write_all(STDOUT_FILENO, output_line(answer));
  return line ? 0 : 1;
}

}  // namespace zelqa::account
