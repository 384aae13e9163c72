// The pieces of a launch that need no agent: the environment's rows in their
// order, the command line, and the "verifying" progress on an injected clock.
#include "agent/launch/dsh_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "agent/launch/dsh_start.h"
#include "base/clock.h"
#include "dsh_fixture.h"

namespace zelqa::agent::launch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;

DshEnvironmentInputs inputs() {
  DshEnvironmentInputs in;
  in.paths = app::derive_app_paths("/acct/root");
  in.account_home = "/acct";
  in.executable = "/opt/zelqa/zelqa";
  in.guard_nonce = "nonce";
  in.recovery_token = "recovery-token";
  in.memory_token = "memory-token";
  in.recovery_bootstrap = true;
  in.external_mcp = R"(["a"])";
  in.workspace = "/work space";
  in.node = "/opt/zelqa/node/node";
  in.entry_script = "/opt/zelqa/dsh-v2/node_modules/@rozodezi-ai/dsh/lib/bin.js";
  in.bridge_token = "bridge-token";
  in.extra_env = {{"ZELQA_COMPANY_LLM_URL", "http://127.0.0.1:7/v1"},
                  {"ZELQA_BILLING_HUB", ""},
                  {"KAVREL_FILES_URL", ""},
                  {"KAVREL_IMAGE_BASE_URL", "https://img"},
                  {"KAVREL_IMAGE_API_KEY", ""},
                  {"KAVREL_IMAGE_MODEL", "m"},
                  {"KAVREL_REFDATA", "/acct/root/refdata"}};
  in.refs = {.account_ref = "account-ref", .session_epoch = "epoch-ref"};
  in.inherited_path = "/usr/bin:/bin";
  return in;
}

const app::RuntimeLocations kRuntime("/opt/zelqa", "/nonexistent-tree");

// The launch's 37 environment rows, in order and value; an unset extra entry is absent.
TEST(DshEnvironment, RowsInOrder) {
  const DshEnvironmentInputs in = inputs();
  const std::string root = in.paths.root.string();
  const std::string dsh = in.paths.dsh_home.string();
  const std::string venv = in.paths.bioenv.string() + "/.venv";
  const auto none = std::optional<std::string>();
  const std::vector<DshEnvRow> expected = {
      {"ZELQA_RECOVERY_MANAGEMENT_TOKEN", none},
      {"ZELQA_RECOVERY_MANAGEMENT_TOKEN", "recovery-token"},
      {"DSH_HOME", dsh},
      {"ZELQA_ACCOUNT_HOME", "/acct"},
      {"ZELQA_AUTH_EXECUTABLE", "/opt/zelqa/zelqa"},
      {"ZELQA_AUTH_GUARD_NONCE", "nonce"},
      {"ZELQA_AUTH_GUARD_FILE", dsh + "/.auth-guard-ready"},
      {"ROZODEZI_API_KEY", none},
      {"OPENAI_API_KEY", none},
      {"ANTHROPIC_API_KEY", none},
      {"ZELQA_WORKFLOW_GUARD_DIR", dsh + "/workflow-bindings"},
      {"KAVREL_HOME", root},
      {"ZELQA_EXTERNAL_MCP", R"(["a"])"},
      {"ZELQA_IMAGE_WORKSPACE", "/work space"},
      {"ZELQA_DOCUMENT_RUNNER", "/nonexistent-tree/resources/documents/cli.mjs"},
      {"ZELQA_DOCUMENT_NODE", "/opt/zelqa/node/node"},
      {"ZELQA_DOCUMENT_UV", "/nonexistent-tree/resources/bin/linux-x64/uv"},
      {"ZELQA_DOCUMENT_HOME", root + "/document-env"},
      {"ZELQA_BROWSER_HOME", root + "/browser"},
      {"ZELQA_DSH_MODULES", "/nonexistent-tree/resources/dsh-v2/node_modules"},
      {"KAVREL_PYTHON", venv + "/bin/python"},
      {"UV_PROJECT_ENVIRONMENT", venv},
      {"VIRTUAL_ENV", venv},
      {"PATH",
       venv + "/bin:/nonexistent-tree/resources/bin/linux-x64:/opt/zelqa/node:/usr/bin:/bin"},
      {"DSH_TELEMETRY_DISABLED", "1"},
      {"DSH_BUNDLED_SKILL_DIR", "/nonexistent-tree/resources/documents/skills"},
      {"KAVREL_SKILL_CATALOG_MAX", "40"},
      {"KAVREL_EMBED_ROUTER", "/nonexistent-tree/resources/embed/skill-router.mjs"},
      {"KAVREL_SKILL_VECTORS", "/nonexistent-tree/resources/skills/skill-vectors.json"},
      {"KAVREL_EMBED_CACHE", "/nonexistent-tree/resources/embed/models"},
      {"KAVREL_EMBED_OFFLINE", "1"},
      {"NODE_OPTIONS", none},
      {"KAVREL_OFFLINE_KEY", "bridge-token"},
      {"ZELQA_COMPANY_LLM_KEY", "bridge-token"},
      {"ZELQA_COMPANY_LLM_URL", "http://127.0.0.1:7/v1"},
      {"KAVREL_IMAGE_BASE_URL", "https://img"},
      {"KAVREL_IMAGE_MODEL", "m"},
      {"KAVREL_REFDATA", "/acct/root/refdata"},
      {"ZELQA_AUTH_ACCOUNT_REF", "account-ref"},
      {"ZELQA_AUTH_SESSION_EPOCH", "epoch-ref"},
      {"ZELQA_MEMORY_HOME", root + "/local-memory/v1"},
      {"ZELQA_ANALYSIS_HOME", root + "/analysis-archive/v1"},
      {"ZELQA_MEMORY_MANAGEMENT_TOKEN", "memory-token"},
      {"ZELQA_DSH_PACKAGE_DIR", "/opt/zelqa/dsh-v2/node_modules/@rozodezi-ai/dsh"},
  };
  const std::vector<DshEnvRow> rows = dsh_environment(in, kRuntime);
  EXPECT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < std::min(rows.size(), expected.size()); ++i)
    EXPECT_EQ(rows[i], expected[i]) << "row " << i;
}

std::map<std::string, std::optional<std::string>> applied(const std::vector<DshEnvRow>& rows) {
  std::map<std::string, std::optional<std::string>> env;
  for (const DshEnvRow& row : rows) env[row.name] = row.value;
  return env;
}

// A given, non-empty bridge token goes into both keys; an empty one makes the
// offline key "local" alone; none sets neither.
TEST(DshEnvironment, TheThreeBridgeTokenCases) {
  struct Row {
    const char* name;
    std::optional<std::string> token;
    std::optional<std::string> offline_key;
    std::optional<std::string> company_key;
  };
  const std::vector<Row> rows = {
      {"a token", "t0k", "t0k", "t0k"},
      {"an empty token", "", "local", std::nullopt},
      {"no bridge", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DshEnvironmentInputs in = inputs();
    in.bridge_token = row.token;
    const auto env = applied(dsh_environment(in, kRuntime));
    EXPECT_EQ(env.contains("KAVREL_OFFLINE_KEY") ? env.at("KAVREL_OFFLINE_KEY") : std::nullopt,
              row.offline_key);
    EXPECT_EQ(
        env.contains("ZELQA_COMPANY_LLM_KEY") ? env.at("ZELQA_COMPANY_LLM_KEY") : std::nullopt,
        row.company_key);
  }
}

// Without the recovery bootstrap the recovery token is only removed; an
// unknown executable is an empty text; a missing PATH leaves its part empty.
TEST(DshEnvironment, MissingOptionalPieces) {
  DshEnvironmentInputs in = inputs();
  in.recovery_bootstrap = false;
  in.executable = "";
  in.inherited_path = std::nullopt;
  const auto rows = dsh_environment(in, kRuntime);
  const auto env = applied(rows);
  EXPECT_EQ(env.at("ZELQA_RECOVERY_MANAGEMENT_TOKEN"), std::nullopt);
  EXPECT_EQ(std::count_if(
                rows.begin(), rows.end(),
                [](const DshEnvRow& row) { return row.name == "ZELQA_RECOVERY_MANAGEMENT_TOKEN"; }),
            1);
  EXPECT_EQ(env.at("ZELQA_AUTH_EXECUTABLE"), "");
  EXPECT_THAT(*env.at("PATH"), ::testing::EndsWith(":/opt/zelqa/node:"));
}

TEST(DshCommandLine, WithAndWithoutTheRecoveryBootstrap) {
  EXPECT_THAT(
      dsh_command_line("/n/node", std::filesystem::path("/m/boot.cjs"), "/m/bin.js"),
      ElementsAre("/n/node", "--require", "/m/boot.cjs", "--expose-internals",
                  "--max-http-header-size=65536", "/m/bin.js", "web", "--port", "0", "--no-open"));
  EXPECT_THAT(dsh_command_line("/n/node", std::nullopt, "/m/bin.js"),
              ElementsAre("/n/node", "--expose-internals", "--max-http-header-size=65536",
                          "/m/bin.js", "web", "--port", "0", "--no-open"));
}

TEST(RemainingMsEstimate, ExtrapolatesAndSaturates) {
  EXPECT_EQ(remaining_ms_estimate(10, 30, 2000), 4000u);
  EXPECT_EQ(remaining_ms_estimate(3, 4, 1000), 333u);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The product needs 128 bits; the quotient fits.
  EXPECT_EQ(remaining_ms_estimate(1ULL << 40, (1ULL << 40) + (1ULL << 30), 1ULL << 40), 1ULL << 30);
  // The quotient does not fit.
  EXPECT_EQ(remaining_ms_estimate(10, kMax, kMax), kMax);
}

class InstallVerifyingTest : public testing::DshFixture {};

// Updates at most every 500 ms on the runtime's clock, the last one always;
// `remainingMs` once 10 files and 2 s have gone by and files remain;
// `elapsedMs` from the start instant handed in, not from the first call.
TEST_F(InstallVerifyingTest, ThrottledProgressWithEstimate) {
  auto clock = std::make_shared<base::ManualClock>();
  runtime_ = new_dsh_runtime({}, clock);
  runtime_->replace_status({.state = "starting"});
  const auto command_began = clock->monotonic_now();
  clock->advance(300ms);  // the bridge and the settings, before the check
  InstallVerifyingEmit emit(runtime_, shell(), command_began);

  struct Step {
    std::chrono::milliseconds advance;
    std::uint64_t completed;
    std::uint64_t total;
  };
  const std::vector<Step> steps = {
      {0ms, 0, 40},      // first call: sent
      {100ms, 5, 40},    // 100 ms after the last sent: skipped
      {400ms, 9, 40},    // 500 ms: sent, too few files for an estimate
      {499ms, 12, 40},   // skipped
      {1ms, 12, 40},     // 500 ms: sent, only 1 s since the first call
      {1000ms, 20, 40},  // 2 s since the first call, 20 files: (40-20)*2000/20
      {10ms, 40, 40},    // the last one is always sent, without an estimate
  };
  for (const Step& step : steps) {
    clock->advance(step.advance);
    emit(step.completed, step.total);
  }

  std::vector<json> progress;
  for (const json& event : dsh_events()) progress.push_back(event["status"]["progress"]);
  ASSERT_EQ(progress.size(), 5u);
  const auto row = [](std::uint64_t elapsed, std::uint64_t completed, std::uint64_t total,
                      std::optional<std::uint64_t> remaining) {
    json expected = {
        {"completed", completed}, {"elapsedMs", elapsed}, {"phase", "verifying"}, {"total", total}};
    if (remaining) expected["remainingMs"] = *remaining;
    return expected;
  };
  EXPECT_EQ(progress[0], row(300, 0, 40, std::nullopt));
  EXPECT_EQ(progress[1], row(800, 9, 40, std::nullopt));
  EXPECT_EQ(progress[2], row(1300, 12, 40, std::nullopt));
  EXPECT_EQ(progress[3], row(2300, 20, 40, 2000));
  EXPECT_EQ(progress[4], row(2310, 40, 40, std::nullopt));
}

// The seven extra entries, in order: the hub only when it passes the
// service-address check, the files only while the files server runs (the
// restart test starts one).
TEST(DshExtraEnvironment, SevenEntriesInOrder) {
  records::Settings settings;
  settings.image_base_url = "https://images.example.org";
  settings.image_api_key = "img-key";
  settings.image_model = "painter";
  const app::AppPaths paths = app::derive_app_paths("/acct/root");
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(dsh_extra_environment("http://127.0.0.1:9/v1", "https://hub.example.org/", nullptr,
                                  settings, paths),
            (Entries{{"ZELQA_COMPANY_LLM_URL", "http://127.0.0.1:9/v1"},
                     {"ZELQA_BILLING_HUB", "https://hub.example.org"},
                     {"KAVREL_FILES_URL", ""},
                     {"KAVREL_IMAGE_BASE_URL", "https://images.example.org"},
                     {"KAVREL_IMAGE_API_KEY", "img-key"},
                     {"KAVREL_IMAGE_MODEL", "painter"},
                     {"KAVREL_REFDATA", "/acct/root/refdata"}}));
  EXPECT_EQ(
      dsh_extra_environment("u", "http://public.example.org", nullptr, settings, paths)[1].second,
      "");
}

}  // namespace
}  // namespace zelqa::agent::launch
