// "lin" signed in for a test that runs the account checks in other
// processes: a real Secret Service (a `KeyringSession`), the test hub that
// knows lin, and lin's session stored under a temporary account home, which
// ZELQA_ACCOUNT_HOME names while the object lives.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "account/account_context.h"
#include "base/result.h"
#include "peers/keyring_session.h"
#include "peers/test_hub.h"
#include "records/hub_account.h"
#include "testing/temp_dir.h"

namespace zelqa::peers {

class SignedInAccount {
 public:
  static base::Result<std::unique_ptr<SignedInAccount>> start();
  ~SignedInAccount();

  TestHub& hub() const { return *hub_; }
  // The account home.
  const std::filesystem::path& home() const { return home_.path(); }
  const records::Session& session() const { return session_; }
  // The profile folder of lin's session: the KAVREL_HOME whose check passes.
  const std::filesystem::path& profile() const { return profile_; }
  const testing::KeyringSession& keyring() const { return *keyring_; }

 private:
  SignedInAccount() = default;

  std::unique_ptr<testing::KeyringSession> keyring_;
  std::unique_ptr<TestHub> hub_;
  testing::TempDir home_;
  std::optional<std::string> saved_home_;
  account::AccountContext context_;
  records::Session session_;
  std::filesystem::path profile_;
};

}  // namespace zelqa::peers
