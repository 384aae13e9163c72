// The account that the research tests sign in: the access check's answer
// (a user, another user from a chosen check on, or a failure), the access log
// lines and a fixed clock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "research/research_plans.h"

namespace zelqa::research {

inline constexpr std::string_view kUser = "3f1d2c4b-5a69-4e7d-8c0b-1a2b3c4d5e6f";
inline constexpr std::string_view kOtherUser = "00000000-0000-4000-8000-000000000001";
// 2026-03-01T08:05:09.250Z
inline constexpr std::int64_t kNowMs = 1772352309250;

// Who the access check answers: a user id, or a failure text; the id may
// change at the n-th check.
class FakeAccount {
 public:
  ResearchAccount services() {
    ResearchAccount account;
    account.access_check = [this]() -> base::Result<records::User> {
      std::lock_guard lock(mutex_);
      ++checks_;
      if (!failure_.empty()) return base::fail(failure_);
      const bool switched = switch_at_ != 0 && checks_ >= switch_at_;
      return records::User{std::string(switched ? kOtherUser : kUser), "lin", "user", {}};
    };
    account.log_access = [this](const records::User& user, std::string_view action) {
      std::lock_guard lock(mutex_);
      log_.push_back(user.id + " " + std::string(action));
    };
    account.now_ms = [] { return kNowMs; };
    return account;
  }
  // From the n-th check on (counted from now) another user is signed in.
  void switch_user_at(int n) {
    std::lock_guard lock(mutex_);
    switch_at_ = checks_ + n;
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  int checks_ = 0;
  int switch_at_ = 0;
  std::string failure_;
  std::vector<std::string> log_;
};

}  // namespace zelqa::research
