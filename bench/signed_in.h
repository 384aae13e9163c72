// One account signed in for a whole benchmark run, so that the real access
// check runs: a test hub on the loopback, an account home in a temporary
// folder and the session in an in-memory credential store.
#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "account/account_context.h"
#include "account/account_home.h"
#include "account/hub_client.h"
#include "account/session_store.h"
#include "account/store_login.h"
#include "base/result.h"
#include "os/credential_store.h"
#include "os/environment.h"
#include "os/memory_credential_store.h"
#include "peers/test_hub.h"
#include "testing/temp_dir.h"

namespace zelqa::bench {

class SignedIn {
 public:
  SignedIn() {
    using Json = nlohmann::json;
    hub_ = base::must(peers::TestHub::start(), "the test hub starts");
    hub_->add_account({"alice", "secret", "0b7c6f8e-4a5d-4c3b-9e2f-1a2b3c4d5e6f", "user", {}});
    os::set_env("ZELQA_ACCOUNT_HOME", home_.path().string());
    os::set_credential_store(std::make_shared<os::MemoryCredentialStore>());
    const Json reply = base::must(account::hub_auth_call(*account_, hub_->address(), "login", std::nullopt,
                                                         Json{{"username", "alice"}, {"password", "secret"}}),
                                  "the test hub signs the account in");
    base::must(account::store_login(*account_, hub_->address(), reply, false), "the sign-in is stored");
    const auto session = base::must(account::read_hub_session(), "the session reads back");
    root_ = base::must(account::account_profile_dir(home_.path(), session.hub, session.user.id), "a profile folder");
  }
  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<account::AccountContext>& account() const { return account_; }

 private:
  zelqa::testing::TempDir home_;
  std::shared_ptr<account::AccountContext> account_ = std::make_shared<account::AccountContext>();
  std::unique_ptr<peers::TestHub> hub_;
  std::filesystem::path root_;
};

}  // namespace zelqa::bench
