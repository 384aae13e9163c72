// The workflow page in the real program under the test display, against a
// real sshd account: the user adds the server (as on the servers page), opens
// "一体化分析流程", picks RNA-seq from the catalogue the program carries, sees
// its steps in run order with the defaults chosen, and asks the server where
// work runs and whether the chosen steps are ready. The program installs its
// workflow runner on the account with the first request; placement and
// readiness are that runner's answers. Screenshots of each step go to the
// build folder's artefacts.
//
// The page is driven as in the servers pane's test: a script evaluated every
// half second takes the next step by what the page shows and reports what it
// saw to a probe registered under "app_update".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "../server_walk.h"
#include "../signed_in_desktop.h"
#include "desktop/application.h"
#include "os/environment.h"
#include "peers/sshd_peer.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include "../screen_capture.h"

namespace zelqa::desktop {
namespace {

using nlohmann::json;

constexpr const char* kLinId = "3b241101-e2bb-4255-8caf-4136c566a962";

// One step of the user's walk, by what the page shows.
// The walk first sets the look it is given on the settings page, as the
// user does.
std::string walk_script(const json& server, const json& look) {
  return "(() => {"
         "  const look = " + look.dump() + ";"
         "  if (!window.__e2eLook) {"
         "    const lang = look.language === 'zh' ? 'zh-CN' : 'en';"
         "    const root = document.documentElement;"
         "    if (root.lang === lang && root.dataset.theme === look.theme) { window.__e2eLook = true; return; }"
         "    const general = document.querySelector('button[data-pane=general]');"
         "    if (!general) return;"
         "    if (!document.querySelector('[data-testid=general-pane]')) { general.click(); return; }"
         "    const group = (labels) => Array.from(document.querySelectorAll('[role=radiogroup]'))"
         "      .find((each) => labels.includes(each.getAttribute('aria-label')));"
         "    const theme = group(['外观', 'Appearance']);"
         "    const language = group(['语言', 'Language']);"
         "    if (!theme || !language) return;"
         "    const pick = (choice, index) => {"
         "      const radio = choice.querySelectorAll('[role=radio]')[index];"
         "      if (radio.getAttribute('aria-checked') !== 'true') radio.click();"
         "    };"
         "    pick(theme, look.theme === 'dark' ? 2 : 1);"
         "    pick(language, look.language === 'en' ? 2 : 1);"
         "    return;"
         "  }" + walk_prelude(server) +
         "  const tab = (index) => all('.wf-pane [role=tab]')[index].click();"
         "  const status = q('[data-testid=servers-status]');"
         "  const seen = {phase: e2e.phase, status: status ? status.textContent : '',"
         "                failed: !!(status && status.classList.contains('notice-error'))};"
         "  const errors = all('.wf-pane .notice-error').map((notice) => notice.textContent);"
         "  if (errors.length > 0) { seen.errors = errors; seen.failed = true; }"
         "  seen.lang = document.documentElement.lang;"
         "  seen.theme = document.documentElement.dataset.theme;"
         "  switch (e2e.phase) {"
         "  " +
         add_server_steps() +
         "  "
         "    case 'connected': {"
         "      const row = q('[data-testid=server-row]');"
         "      if (status && status.classList.contains('notice-success') && row && "
         "row.dataset.state === 'selected') {"
         "        q('button[data-pane=workflows]').click();"
         "        e2e.phase = 'catalogue';"
         "      }"
         "      break;"
         "    }"
         "    case 'catalogue': {"
         "      const cards = all('.wf-card').map((card) => card.dataset.workflow);"
         "      if (cards.length === 0) break;"
         "      seen.workflows = cards;"
         "      e2e.phase = 'shot-catalogue';"
         "      break;"
         "    }"
         "    case 'catalogue-seen': {"
         "      q('.wf-card[data-workflow=rnaseq]').click();"
         "      e2e.phase = 'steps';"
         "      break;"
         "    }"
         "    case 'steps': {"
         "      const steps = all('li.wf-step');"
         "      if (steps.length === 0) break;"
         "      seen.steps = steps.map((li) => li.dataset.step);"
         "      seen.chosen = steps.filter((li) => "
         "li.querySelector('input[type=checkbox]').checked).map((li) => li.dataset.step);"
         "      e2e.phase = 'shot-steps';"
         "      break;"
         "    }"
         "    case 'steps-seen': {"
         "      tab(1);"
         "      e2e.phase = 'data';"
         "      break;"
         "    }"
         "    case 'data': {"
         "      const select = q('#wf-server');"
         "      if (!select || select.value === '') break;"
         "      seen.server = select.value;"
         "      const input = q('#wf-input');"
         "      input.value = server.home;"
         "      input.dispatchEvent(new Event('input', {bubbles: true}));"
         "      q('[data-testid=wf-placement] .card-actions button').click();"
         "      e2e.phase = 'placement';"
         "      break;"
         "    }"
         "    case 'placement': {"
         "      const card = q('[data-testid=wf-placement]');"
         "      const shown = card.querySelector('.notice, [role=radiogroup]');"
         "      if (!shown || card.querySelector('.is-busy')) break;"
         "      seen.placement = shown.textContent;"
         "      seen.placementAsks = !!card.querySelector('[role=radiogroup]');"
         "      card.scrollIntoView({block: 'center'});"
         "      e2e.phase = 'shot-data';"
         "      break;"
         "    }"
         "    case 'data-seen': {"
         "      tab(2);"
         "      e2e.phase = 'readiness-ask';"
         "      break;"
         "    }"
         "    case 'readiness-ask': {"
         "      const check = q('[data-testid=wf-readiness] .card-actions button');"
         "      if (!check) break;"
         "      check.click();"
         "      e2e.phase = 'readiness';"
         "      break;"
         "    }"
         "    case 'readiness': {"
         "      const rows = all('.wf-ready-row');"
         "      if (rows.length === 0) break;"
         "      seen.readiness = rows.map((row) => row.dataset.step + ':' + row.dataset.state);"
         "      e2e.phase = 'shot-environment';"
         "      break;"
         "    }"
         "  }"
         "  seen.phase = e2e.phase;"
         "  report(seen);"
         "})();";
}

// Moves the walk on once the test has taken the screenshot it waits for.
std::string resume_script(const std::string& phase) {
  return "(() => { if (window.__e2e && window.__e2e.phase === 'shot-" + phase +
         "') window.__e2e.phase = '" + phase + "-seen'; })();";
}

// Signed in at the test hub, the user adds the sshd peer's account and walks
// to RNA-seq's environment: the catalogue lists the ten workflows, RNA-seq's
// steps come in run order with its seven defaults chosen, the runner the
// program installed places work on the one-machine Slurm cluster the
// account's sessions reach, and none of the chosen steps is ready before an
// environment is prepared.
class WorkflowPaneGui : public ::testing::TestWithParam<const char*> {};

TEST_P(WorkflowPaneGui, RnaseqOnTheUsersServer) {
  const std::string look_name = GetParam();
  const json look = {{"language", look_name.substr(0, 2)}, {"theme", look_name.substr(3)}};
  const json facts = testing::ssh_test_facts();
  ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
  const json account = facts["accounts"][0];
  const std::string user = account["user"];
  // This machine has Slurm's clients: the account's sessions reach the
  // one-machine cluster, so the runner places work through it.
  auto cluster = testing::slurm_cluster_environment();
  if (!cluster) GTEST_SKIP() << cluster.error().message;
  auto peer = must(testing::SshdPeer::start({.users = {user}, .session_environment = *cluster}),
                   "the sshd peer");

  testing::TempDir dir;
  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, kLinId, signed_in));
  auto probe = std::make_shared<Probe>();
  signed_in.context->table->add(
      "app_update",
      [probe](const command::CommandContext&, std::string, json body) -> base::Result<json> {
        probe->report(body);
        return json(nullptr);
      });
  ASSERT_NO_FATAL_FAILURE(create_desktop(signed_in, without_agent({})));
  auto& desktop = signed_in.desktop;

  const json server = {{"name", "sshd-peer"},
                       {"host", peer->host()},
                       {"port", std::to_string(peer->port())},
                       {"user", user},
                       {"password", account["password"]},
                       {"home", "/tmp"}};
  const std::string script = walk_script(server, look);
  const auto display = open_display(os::get_env("DISPLAY").value_or(""));
  std::set<std::string> shots;
  std::string last_phase;
  Driver walk(
      [&] {
        desktop->shell().evaluate_script("ui", script);
        const json seen = probe->seen();
        const std::string phase = seen.value("phase", "");
        if (phase != last_phase) {
          std::cerr << "page: " << phase << " " << seen.value("status", "")
                    << seen.value("placement", "") << "\n";
          last_phase = phase;
        }
        if (phase.starts_with("shot-")) {
          const std::string name = phase.substr(5);
          if (!shots.contains(name)) {
            shots.insert(name);
            if (display) {
              if (auto shot = capture(display.get(), Geometry{0, 0, 1600, 1000}))
                shot->save("workflow_pane_" + name + "_" + look_name + ".png");
            }
          }
          if (name == "environment") {
            desktop->shell().exit(0);
            return true;
          }
          desktop->shell().evaluate_script("ui", resume_script(name));
        }
        if (seen.value("failed", false)) {
          desktop->shell().exit(1);
          return true;
        }
        return false;
      },
      [&] { desktop->shell().exit(1); });
  const int exit_code = desktop->run();
  const bool walked = walk.finish();
  const json seen = probe->seen();

  EXPECT_TRUE(walked) << "the walk stopped at " << seen.dump(2);
  EXPECT_EQ(seen.value("lang", ""), look["language"] == "zh" ? "zh-CN" : "en");
  EXPECT_EQ(seen.value("theme", ""), look["theme"]);
  EXPECT_EQ(exit_code, 0) << seen.dump(2);
  EXPECT_EQ(seen.value("workflows", json::array()),
            json({"gene_family", "rnaseq", "singlecell", "spatial", "metagenome", "atacseq",
                  "chipseq", "cutandrun", "methylseq", "easygs_genomic_prediction"}));
  const json defaults = {"rnaseq_qc", "rnaseq_align",     "rnaseq_quant",      "rnaseq_sample_qc",
                         "rnaseq_de", "rnaseq_go_enrich", "rnaseq_kegg_enrich"};
  EXPECT_EQ(seen.value("chosen", json::array()), defaults);
  EXPECT_EQ(seen.value("steps", json::array()).size(), 14u);
  // Work goes to the compute nodes of the fixture's cluster, without asking.
  EXPECT_THAT(seen.value("placement", ""), ::testing::HasSubstr("zelqa-test"))
      << "the runner's placement never named the cluster";
  EXPECT_FALSE(seen.value("placementAsks", true));
  json expected = json::array();
  for (const auto& step : defaults)
    expected.push_back(step.get<std::string>() + ":missing_environment");
  EXPECT_EQ(seen.value("readiness", json::array()), expected);
}

// Each step in both languages and both themes.
INSTANTIATE_TEST_SUITE_P(Looks, WorkflowPaneGui, ::testing::Values("zh_light", "en_dark"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zelqa::desktop
