/*
 * Sends the inputs to a single node process as one JSON array on standard input and reads one JSON
 * array of answers from its standard output. The embedded script waits for the end of input before
 * it parses, and it catches a rejected input on its own so that the other rows still come.
 */
#include "testing/node_url_oracle.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/run_process.h"

namespace zelqa::testing {
namespace {

constexpr const char* kOracleScript = R"js(
let text = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (d) => { text += d; });
process.stdin.on('end', () => {
  const out = JSON.parse(text).map((input) => {
    try {
      const u = new URL(input);
      return { ok: true, href: u.href, protocol: u.protocol, username: u.username,
               password: u.password, hostname: u.hostname, port: u.port,
               pathname: u.pathname, search: u.search, hash: u.hash };
    } catch (e) {
      return { ok: false };
    }
  });
  process.stdout.write(JSON.stringify(out));
});
)js";

}  // namespace

std::vector<nlohmann::json> ask_node_url(const std::vector<std::string>& inputs) {
  ProcessOptions options;
  options.stdin_text = nlohmann::json(inputs).dump();
  const auto run = run_process({"node", "-e", kOracleScript}, options);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  // With exceptions off, text that is not JSON parses to a discarded value, which then fails the
  // array check below.
  const auto answers = nlohmann::json::parse(run.stdout_text, nullptr, false);
  if (!answers.is_array() || answers.size() != inputs.size()) {
    ADD_FAILURE() << "node answered: " << run.stdout_text.substr(0, 400);
    return {};
  }
  return std::vector<nlohmann::json>(answers.begin(), answers.end());
}

}  // namespace zelqa::testing
