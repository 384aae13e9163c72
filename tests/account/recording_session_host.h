// A session host for tests: every call the accounts subsystem makes of the
// program around it is recorded by a short name, in order, and the answers
// (the agent's, the user's, the cloud questions') are set by the case.
#pragma once

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/session_host.h"
#include "os/environment.h"

namespace zelqa::account::test {

class RecordingSessionHost final : public SessionHost {
 public:
  // Answers; set before the call under test.
  std::optional<std::filesystem::path> root;
  std::optional<std::string> agent_url;
  base::Result<nlohmann::json> pause_answer =
      nlohmann::json{{"ok", true}, {"saved", true}, {"settled", true}, {"count", 2}};
  base::Result<nlohmann::json> active_answer = nlohmann::json{{"sessionIds", nlohmann::json::array()}};
  bool questions_running = false;
  bool questions_stop = true;
  bool user_says_ok = true;
  bool open_fails = false;

  // What was seen: the question put to the user, and the environment a new
  // process would inherit when the lock was released and the restart asked.
  std::optional<std::string> asked_title;
  std::optional<std::string> asked_text;
  std::optional<std::string> intro_at_release;
  std::optional<std::string> nonce_at_restart;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), name));
  }

  std::optional<std::filesystem::path> account_root() override { return root; }
  std::optional<std::string> running_agent_url() override { return agent_url; }
  base::Result<nlohmann::json> recovery_request(const std::string& url, std::string_view action) override {
    record(std::string(action) + "@" + url);
    return action == "authPause" ? pause_answer : active_answer;
  }
  bool cancel_cloud_questions() override {
    record("qa_cancel");
    return questions_stop;
  }
  bool cloud_questions_running() override { return questions_running; }
  void clear_cloud_question_stop() override { record("qa_clear"); }
  void stop_service(HostService service) override {
    switch (service) {
      case HostService::remote_link: record("remote"); return;
      case HostService::company_model_bridge: record("llm"); return;
      case HostService::education: record("education"); return;
      case HostService::agent_shell: record("dsh"); return;
    }
  }
  void close_agent_view() override { record("view"); }
  bool confirm(const account::Question& question) override {
    record("confirm");
    asked_title = std::string(question.title);
    asked_text = std::string(question.text);
    return user_says_ok;
  }
  void revoke_previous_recovery() override { record("revoke"); }
  base::Result<void> open_url(std::string_view url) override {
    record("open " + std::string(url));
    if (open_fails) return base::fail("no browser");
    return base::ok();
  }
  void release_instance_lock() override {
    record("release_lock");
    intro_at_release = os::get_env("ZELQA_SKIP_STARTUP_INTRO");
  }
  void restart_program() override {
    record("restart");
    nonce_at_restart = os::get_env("ZELQA_LOGIN_RESTART");
  }
  // Returns at once, so the command under test answers after the restart.
  void await_exit() override { record("await_exit"); }
  void login_lost() override { record("login_lost"); }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace zelqa::account::test
