/*
 * Builds a signed-in account in dependent steps: the keyring session and hub come up first, then
 * the environment points at the temporary home, and a login reply from the hub is stored there.
 * The session and profile folder are read back from that stored state.
 */
#include "peers/signed_in_account.h"

#include "account/account_home.h"
#include "account/hub_client.h"
#include "account/session_store.h"
#include "account/store_login.h"
#include "os/credential_store.h"
#include "os/environment.h"

namespace zelqa::peers {

base::Result<std::unique_ptr<SignedInAccount>> SignedInAccount::start() {
  std::unique_ptr<SignedInAccount> account(new SignedInAccount);
  TRY_ASSIGN(account->keyring_, testing::KeyringSession::start());
  os::set_credential_store(nullptr);  // the Secret Service on the new bus
  TRY_ASSIGN(account->hub_, TestHub::start());
  account->hub_->add_account({"lin", "secret", "0f8fad5b-d9cb-469f-a165-70867728950e", "user", {"qa"}});

  account->saved_home_ = os::get_env("ZELQA_ACCOUNT_HOME");
  os::set_env("ZELQA_ACCOUNT_HOME", account->home().string());
  TRY_ASSIGN(auto reply, account::hub_auth_call(account->context_, account->hub_->address(), "login", std::nullopt,
                                                 nlohmann::json{{"username", "lin"}, {"password", "secret"}}));
  TRY(account::store_login(account->context_, account->hub_->address(), reply, false));
  TRY_ASSIGN(account->session_, account::read_hub_session());
  TRY_ASSIGN(account->profile_,
             account::account_profile_dir(account->home(), account->session_.hub, account->session_.user.id));
  // Drops the requests made by the login above, so a test sees what its own actions cause.
  account->hub_->clear_requests();
  return account;
}

// This body runs before the members are destroyed, so the variable stops naming the temporary home
// before home_ goes.
SignedInAccount::~SignedInAccount() {
  if (saved_home_) os::set_env("ZELQA_ACCOUNT_HOME", *saved_home_); else os::unset_env("ZELQA_ACCOUNT_HOME");
  os::set_credential_store(nullptr);
}

}  // namespace zelqa::peers
