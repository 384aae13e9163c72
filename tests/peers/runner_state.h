// Real runner state in a fixture account's real home, made by the lookup
// tests' runner_state.py (see there for `wanted`); what it reports, or a
// discarded value after a failure the test has already reported.
#pragma once

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

#include "testing/run_process.h"
#include "peers/sshd_peer.h"

namespace zelqa::testing {

inline nlohmann::json runner_state(const std::string& python, const std::string& script, const std::string& user,
                                   const std::string& home, const nlohmann::json& wanted) {
  // The script waits for each task to settle within the hang limit, then
  // starts the runner twice more: its own limit is the sum of those waits.
  const auto waits = (wanted.contains("tasks") ? wanted["tasks"].size() : 0) + 3;
  const auto run = run_process({python, "-B", script, user, home},
                               {.stdin_text = wanted.dump(),
                                .env = {{"ZELQA_SSH_FACTS", ssh_test_facts_path()}},
                                .timeout = kHangLimit * waits});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  return nlohmann::json::parse(run.stdout_text, nullptr, false);
}

}  // namespace zelqa::testing
