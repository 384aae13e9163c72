// A signed-in account for the question-answering tests: the test hub knows it
// and has issued its token; its account references are plain values a test
// changes to stand for another sign-in.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "knowledge/qa_client.h"
#include "peers/test_hub.h"

namespace zelqa::knowledge::test {

class QaTestAccount {
 public:
  explicit QaTestAccount(peers::TestHub& hub, bool may_ask = true) : hub_(&hub) {
    hub.add_account({"lin", "secret", "9b2e8f1c-3d4a-4b5c-8d6e-7f8091a2b3c4", "user",
                     may_ask ? std::vector<std::string>{"qa"} : std::vector<std::string>{}});
    state_->token = hub.issue_tokens("lin").token;
    state_->refs = {"aa", "01"};
  }

  const std::string& token() const { return state_->token; }

  // Another sign-in from now on.
  void switch_sign_in() {
    std::lock_guard lock(state_->mutex);
    state_->refs.session_epoch += "1";
  }
  // The access check refuses from now on.
  void refuse(std::string text) {
    std::lock_guard lock(state_->mutex);
    state_->refusal = std::move(text);
  }

  QaAccount account() const {
    QaAccount account;
    account.authorize = [state = state_, hub = hub_->address()]() -> base::Result<account::HubCredentials> {
      std::lock_guard lock(state->mutex);
      if (!state->refusal.empty()) return base::fail(state->refusal);
      return account::HubCredentials{hub, state->token};
    };
    account.refs = [state = state_]() -> base::Result<account::HubAccountRefs> {
      std::lock_guard lock(state->mutex);
      return state->refs;
    };
    return account;
  }

 private:
  struct State {
    std::mutex mutex;
    std::string token;
    account::HubAccountRefs refs;
    std::string refusal;
  };
  peers::TestHub* hub_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zelqa::knowledge::test
