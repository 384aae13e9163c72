// The fixture of the access-check and sign-in tests: a test hub with two
// accounts, an account home in a temporary folder, an in-memory credential
// store and an account context of the test's own whose manual clock serves
// the renewal, the reused answer and the log.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "account/access_check.h"
#include "account/access_log.h"
#include "account/account_context.h"
#include "account/account_home.h"
#include "account/hub_client.h"
#include "account/renewal.h"
#include "account/session_store.h"
#include "account/store_login.h"
#include "base/clock.h"
#include "os/environment.h"
#include "os/memory_credential_store.h"
#include "peers/test_hub.h"
#include "testing/temp_dir.h"

namespace zelqa::account::test {

inline constexpr const char* kLinId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kMeiId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Hands every call to the store below and counts the reads of each service,
// so that a test sees how often the stored session was read (and, with it,
// how often the access check ran).
class CountingCredentialStore : public os::CredentialStore {
 public:
  explicit CountingCredentialStore(std::shared_ptr<os::CredentialStore> inner)
      : inner_(std::move(inner)) {}

  base::Result<std::optional<std::string>> read(std::string_view service,
                                                std::string_view user) override {
    {
      std::lock_guard lock(mutex_);
      ++reads_[std::string(service)];
    }
    return inner_->read(service, user);
  }
  base::Result<void> write(std::string_view service, std::string_view user,
                           std::string_view secret) override {
    return inner_->write(service, user, secret);
  }
  base::Result<void> remove(std::string_view service, std::string_view user) override {
    return inner_->remove(service, user);
  }

  // The reads of the hub session since the last call; counting starts anew.
  int take_session_reads() {
    std::lock_guard lock(mutex_);
    return std::exchange(reads_[std::string(kHubSessionService)], 0);
  }

 private:
  std::shared_ptr<os::CredentialStore> inner_;
  std::mutex mutex_;
  std::map<std::string, int> reads_;
};

class HubAccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = peers::TestHub::start();
    ASSERT_TRUE(started) << started.error().message;
    hub_ = std::move(*started);
    hub_->add_account({"lin", "secret", kLinId, "user", {"qa"}});
    hub_->add_account({"mei", "secret", kMeiId, "researcher", {}});
    saved_home_ = os::get_env("ZELQA_ACCOUNT_HOME");
    os::set_env("ZELQA_ACCOUNT_HOME", home_.path().string());
    os::set_credential_store(store_);
  }
  void TearDown() override {
    os::set_credential_store(nullptr);
    if (saved_home_) os::set_env("ZELQA_ACCOUNT_HOME", *saved_home_); else os::unset_env("ZELQA_ACCOUNT_HOME");
  }

  // The hub's reply to a password sign-in of `username`.
  nlohmann::json login_reply(const std::string& username) {
    return must(hub_auth_call(*context_, hub_->address(), "login", std::nullopt,
                              nlohmann::json{{"username", username}, {"password", "secret"}}),
                "the test hub signs the account in");
  }

  // Signs `username` in and stores the session as a sign-in does; answers the
  // account's profile folder.
  std::filesystem::path sign_in(const std::string& username) {
    must(store_login(*context_, hub_->address(), login_reply(username), false), "the sign-in is stored");
    const auto session = must(read_hub_session(), "the session reads back");
    hub_->clear_requests();
    return must(account_profile_dir(home_.path(), session.hub, session.user.id), "a profile folder");
  }

  // The stored entry's text exactly, or "<none>".
  std::string stored_text() {
    auto entry = must(hub_session_entry(), "the entry opens");
    auto text = entry.read();
    if (!text) return "<unreadable>";
    return text->value_or("<none>");
  }

  std::unique_ptr<peers::TestHub> hub_;
  testing::TempDir home_;
  std::optional<std::string> saved_home_;
  std::shared_ptr<os::MemoryCredentialStore> store_ = std::make_shared<os::MemoryCredentialStore>();
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<AccountContext> context_ = std::make_shared<AccountContext>(clock_);
};

}  // namespace zelqa::account::test
