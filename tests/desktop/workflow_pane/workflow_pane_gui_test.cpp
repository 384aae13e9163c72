// The workflow page in the real program under the test display, against a
// real sshd account whose sessions reach the one-machine Slurm cluster: the
// user adds the server (as on the servers page), opens "一体化分析流程",
// picks RNA-seq from the catalogue the program carries, chooses its steps and
// their reference files, gives the data folder, asks where work runs and
// whether the steps are ready, prepares the environment, makes the plan,
// confirms it, leaves the workflow while a step runs and comes back to it,
// follows the task to its result files and saves them all to this computer;
// one run of the road shows every screen in both looks the page offers. The
// program installs its workflow runner on the account with the first
// request; every answer is that runner's, and the steps run the real tools.
// Screenshots of each stage in each look go to the build folder's artefacts.
//
// The page is driven as in the servers pane's test (walk_page): a script
// evaluated every half second takes the next step by what the page shows and
// reports what it saw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "../signed_in_desktop.h"
#include "base/sha256.h"
#include "peers/sshd_peer.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

// Last: it takes in the screen capture, whose Xlib macros clash with names above.
#include "../server_walk.h"

namespace zelqa::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLinId = "3b241101-e2bb-4255-8caf-4136c566a962";

// The two looks the walk shows each screen in, and the way the user leaves
// the running workflow in each: to the list of workflows, or to another pane.
const json kLooks = {{"zh_light", {{"language", "zh"}, {"theme", "light"}, {"leave", "list"}}},
                     {"en_dark", {{"language", "en"}, {"theme", "dark"}, {"leave", "pane"}}}};

// One step of the user's walk, by what the page shows, its spinners held
// still. The walk runs the road once and shows its screens in both looks: it
// sets the look it wants on the settings page, as the user does, and comes
// back to the workflow, which the page keeps as it was left. Chinese in the
// light theme sees the steps, where work runs and the environment first;
// English in the dark theme sees them again, prepares the environment, makes
// the plan and declines it at the question; Chinese confirms it, follows the
// task and leaves it for the list while a step runs; English leaves it for
// the servers pane, follows it to its end and takes its results; Chinese
// sees the results last. Each look's screens go to `by[look]`, each shown
// text with the language and theme it was shown in to `texts`.
std::string walk_script(const json& server) {
  return std::string(kHoldStill) + "(() => {  const looks = " + kLooks.dump() + ";" +
         R"JS(
  const walk = window.__e2e || (window.__e2e = {phase: 'open'});
  walk.look = walk.look || 'zh_light';
  const root = document.documentElement;
  if (walk.lookSet !== walk.look) {
    const look = looks[walk.look];
    const lang = look.language === 'zh' ? 'zh-CN' : 'en';
    const general = document.querySelector('button[data-pane=general]');
    if (!general) return;
    if (!document.querySelector('[data-testid=general-pane]')) { general.click(); return; }
    const group = (labels) => Array.from(document.querySelectorAll('[role=radiogroup]'))
      .find((each) => labels.includes(each.getAttribute('aria-label')));
    const theme = group(['外观', 'Appearance']);
    const language = group(['语言', 'Language']);
    if (!theme || !language) return;
    const pick = (choice, index) => {
      const radio = choice.querySelectorAll('[role=radio]')[index];
      if (radio.getAttribute('aria-checked') !== 'true') radio.click();
    };
    const picks = [[theme, look.theme === 'dark' ? 2 : 1], [language, look.language === 'en' ? 2 : 1]];
    // Done once the choices are the user's own and the page shows them: a
    // page that merely starts in the wanted language may still turn to the
    // system's once its settings arrive.
    const chosen = picks.every(([choice, index]) =>
      choice.querySelectorAll('[role=radio]')[index].getAttribute('aria-checked') === 'true');
    if (chosen && root.lang === lang && root.dataset.theme === look.theme) {
      walk.lookSet = walk.look;
      return;
    }
    picks.forEach(([choice, index]) => pick(choice, index));
    return;
  }
)JS" + walk_prelude(server) +
         R"JS(
  const tab = (index) => all('.wf-pane [role=tab]')[index].click();
  const status = q('[data-testid=servers-status]');
  const seen = {phase: e2e.phase, status: status ? status.textContent : '',
                failed: !!(status && status.classList.contains('notice-error'))};
  const errors = all('.wf-pane .notice-error').map((notice) => notice.textContent);
  if (errors.length > 0) { seen.errors = errors; seen.failed = true; }
  // What each look saw, and each screen's text with the look it showed in.
  e2e.by = e2e.by || {zh_light: {}, en_dark: {}};
  e2e.texts = e2e.texts || {};
  const mine = e2e.by[e2e.look];
  const keep = (screen, text) => {
    e2e.texts[screen + '/' + e2e.look] = {text, lang: root.lang, theme: root.dataset.theme};
  };
  seen.by = e2e.by;
  seen.texts = e2e.texts;
  // A screenshot of the phase's screen in the look it shows; the walk goes
  // on at NAME-seen.
  const shot = (name) => { e2e.phase = 'shot-' + name + '_' + e2e.look; };
  const shotSeen = '_' + e2e.look + '-seen';
  if (e2e.phase.endsWith(shotSeen)) e2e.phase = e2e.phase.slice(0, -shotSeen.length) + '-seen';
  // To the other look on the settings page, then on at `after`.
  const relook = (look, after) => { e2e.look = look; e2e.phase = 'return'; e2e.after = after; };
  // The task's state and each step's, every state each was seen in.
  const task = q('[data-testid=wf-task-state]');
  const finished = !!task && ['complete', 'partial', 'failed', 'invalid_result', 'cancelled',
                              'interrupted'].includes(task.dataset.state);
  e2e.steps = e2e.steps || {};
  e2e.taskStates = e2e.taskStates || [];
  if (task) {
    if (e2e.taskStates.at(-1) !== task.dataset.state) e2e.taskStates.push(task.dataset.state);
    for (const li of all('.wf-task-step')) {
      const states = e2e.steps[li.dataset.step] || (e2e.steps[li.dataset.step] = []);
      if (states.at(-1) !== li.dataset.state) states.push(li.dataset.state);
    }
    seen.taskStates = e2e.taskStates;
    seen.stepStates = e2e.steps;
  }
  const planId = (view) => view.querySelectorAll('.wf-facts dd')[1].textContent;
  // A step that throws ends the walk with its error, rather than leaving it
  // where it stood until the limit.
  try {
  switch (e2e.phase) {
)JS" + add_server_steps() +
         R"JS(
    case 'connected': {
      const row = q('[data-testid=server-row]');
      if (status && status.classList.contains('notice-success') && row &&
          row.dataset.state === 'selected') {
        q('button[data-pane=workflows]').click();
        e2e.phase = 'catalogue';
      }
      break;
    }
    // Back from the settings page to the workflows.
    case 'return': {
      if (!q('main[data-pane=workflows]')) { q('button[data-pane=workflows]').click(); break; }
      e2e.phase = e2e.after;
      break;
    }
    case 'catalogue': {
      const cards = all('.wf-card').map((card) => card.dataset.workflow);
      if (cards.length === 0) break;
      mine.workflows = cards;
      shot('catalogue');
      break;
    }
    case 'catalogue-seen': {
      q('.wf-card[data-workflow=rnaseq]').click();
      e2e.phase = 'steps';
      break;
    }
    // The workflow opens at the tab it was left on: the steps are the first.
    case 'steps': {
      const steps = all('li.wf-step');
      if (steps.length === 0) {
        if (all('.wf-pane [role=tab]').length > 0) tab(0);
        break;
      }
      mine.steps = steps.map((li) => li.dataset.step);
      mine.chosen = steps.filter((li) => li.querySelector('input[type=checkbox]').checked)
        .map((li) => li.dataset.step);
      e2e.phase = 'choose';
      break;
    }
    // One box a look: each change is made from the choice the page shows.
    case 'choose': {
      const differs = all('li.wf-step').find((li) =>
        li.querySelector('input[type=checkbox]').checked !== server.steps.includes(li.dataset.step));
      if (differs) { differs.querySelector('input[type=checkbox]').click(); break; }
      e2e.phase = 'parameters';
      e2e.parameters = server.parameters.slice();
      break;
    }
    case 'parameters': {
      if (e2e.parameters.length === 0) {
        mine.run = all('li.wf-step.is-on').map((li) => li.dataset.step);
        q('[data-testid^=wf-params-]').scrollIntoView({block: 'center'});
        shot('steps');
        break;
      }
      const [step, key, value] = e2e.parameters[0];
      const params = q('[data-testid=wf-params-' + step + ']');
      if (!params) { q('li[data-step=' + step + '] .wf-link').click(); break; }
      const input = params.querySelector('[data-key=' + key + '] input');
      input.value = value;
      input.dispatchEvent(new Event('input', {bubbles: true}));
      input.dispatchEvent(new Event('change', {bubbles: true}));
      e2e.parameters.shift();
      break;
    }
    case 'steps-seen': {
      tab(1);
      e2e.phase = 'data';
      break;
    }
    case 'data': {
      const select = q('#wf-server');
      if (!select || select.value === '') break;
      mine.server = select.value;
      // One field a look: each is typed into the form the page shows. The
      // node of the test cluster offers 4 GB a job; one processor, since R's
      // differential expression on two costs it four times the time.
      const fields = [['#wf-input', server.data], ['#wf-cpu', '1'], ['#wf-memoryGb', '4']];
      const differs = fields.find(([id, value]) => q(id).value !== value);
      if (differs) {
        const input = q(differs[0]);
        input.value = differs[1];
        input.dispatchEvent(new Event('input', {bubbles: true}));
        break;
      }
      q('[data-testid=wf-placement] .card-actions button').click();
      e2e.phase = 'placement';
      break;
    }
    case 'placement': {
      const card = q('[data-testid=wf-placement]');
      const shown = card.querySelector('.notice, [role=radiogroup]');
      if (!shown || card.querySelector('.is-busy')) break;
      keep('placement', shown.textContent);
      mine.placementAsks = !!card.querySelector('[role=radiogroup]');
      card.scrollIntoView({block: 'center'});
      shot('data');
      break;
    }
    case 'data-seen': {
      tab(2);
      e2e.phase = 'readiness-ask';
      break;
    }
    case 'readiness-ask': {
      const check = q('[data-testid=wf-readiness] .card-actions button');
      if (!check) break;
      check.click();
      e2e.phase = 'readiness';
      break;
    }
    case 'readiness': {
      const rows = all('.wf-ready-row');
      if (rows.length === 0 || q('[data-testid=wf-readiness] .is-busy')) break;
      mine.readiness = rows.map((row) => row.dataset.step + ':' + row.dataset.state);
      keep('readinessText', q('[data-testid=wf-readiness]').textContent);
      shot('environment');
      break;
    }
    // Chinese has seen the steps, the data and the environment: English
    // sees them too, from the list of workflows, then prepares.
    case 'environment-seen': {
      if (e2e.look === 'zh_light') { relook('en_dark', 'catalogue'); break; }
      q('[data-testid=wf-prepare] .card-actions button').click();
      e2e.phase = 'preparing';
      break;
    }
    case 'preparing': {
      const status = q('[data-testid=wf-prepare-status]');
      if (!status) break;
      q('[data-testid=wf-prepare]').scrollIntoView({block: 'center'});
      shot('environment-running');
      break;
    }
    case 'environment-running-seen': {
      const status = q('[data-testid=wf-prepare-status]');
      if (['failed', 'cancelled', 'timed_out', 'superseded'].includes(status.dataset.state)) {
        seen.prepareDetail = status.textContent; seen.failed = true; break;
      }
      if (status.dataset.state !== 'complete') break;
      const rows = all('.wf-ready-row');
      if (q('[data-testid=wf-readiness] .is-busy') ||
          rows.some((row) => row.dataset.state === 'missing_environment')) break;
      mine.readinessAfter = rows.map((row) => row.dataset.step + ':' + row.dataset.state);
      q('[data-testid=wf-readiness]').scrollIntoView({block: 'start'});
      shot('ready');
      break;
    }
    case 'ready-seen': {
      tab(3);
      e2e.phase = 'plan-ask';
      break;
    }
    // The plan is made once; the other look finds it again where it was left.
    case 'plan-ask': {
      if (e2e.planId) { e2e.phase = 'planning'; break; }
      const make = q('[data-testid=wf-plan] .card-actions button');
      if (!make) break;
      if (make.disabled) {
        seen.blockers = q('[data-testid=wf-plan] .notice').textContent; seen.failed = true; break;
      }
      make.click();
      e2e.phase = 'planning';
      break;
    }
    case 'planning': {
      const view = q('[data-testid=wf-plan-view]');
      if (!view) break;
      mine.digest = q('[data-testid=wf-plan-digest]').textContent;
      mine.planId = planId(view);
      mine.planSteps = all('.wf-plan-steps li').length;
      e2e.planId = e2e.planId || mine.planId;
      keep('planText', view.textContent);
      shot('plan');
      break;
    }
    case 'plan-seen': {
      q('[data-testid=wf-confirm]').click();
      e2e.phase = 'confirm';
      break;
    }
    case 'confirm': {
      const dialog = q('[data-testid=wf-confirm-dialog]');
      if (!dialog) break;
      keep('confirmText', dialog.querySelector('.modal-body').textContent);
      shot('confirm');
      break;
    }
    // English declines the question; Chinese, back at the workflow, finds
    // the plan again, sees the environment ready and confirms.
    case 'confirm-seen': {
      if (e2e.look === 'en_dark') {
        q('[data-testid=wf-confirm-dialog] .modal-actions .btn-secondary').click();
        e2e.phase = 'declined';
        break;
      }
      q('[data-testid=wf-confirm-dialog] .modal-actions .btn-primary').click();
      e2e.phase = 'task';
      break;
    }
    case 'declined': {
      mine.declinedClosed = !q('[data-testid=wf-confirm-dialog]');
      if (!mine.declinedClosed) break;
      mine.declinedTask = !!task;
      relook('zh_light', 'reopen-plan');
      break;
    }
    case 'reopen-plan': {
      const card = q('.wf-card[data-workflow=rnaseq]');
      if (!card) break;
      card.click();
      e2e.phase = 'placement-again';
      break;
    }
    // The page asks where work runs again once the workflow is opened anew:
    // the question names it.
    case 'placement-again': {
      const panel = q('.wf-pane .wf-tab');
      if (!panel) break;
      if (mine.reopenedPlanTab === undefined) mine.reopenedPlanTab = panel.dataset.tab;
      if (panel.dataset.tab !== 'data') { tab(1); break; }
      const ask = q('[data-testid=wf-placement] .card-actions button');
      if (!ask) break;
      ask.click();
      e2e.phase = 'placed-again';
      break;
    }
    case 'placed-again': {
      const card = q('[data-testid=wf-placement]');
      const shown = card.querySelector('.notice, [role=radiogroup]');
      if (!shown || card.querySelector('.is-busy')) break;
      mine.placementAgain = shown.textContent;
      e2e.phase = 'ready-again';
      break;
    }
    case 'ready-again': {
      const panel = q('.wf-pane .wf-tab');
      if (!panel) break;
      if (panel.dataset.tab !== 'environment') { tab(2); break; }
      const check = q('[data-testid=wf-readiness] .card-actions button');
      if (!check) break;
      check.click();
      e2e.phase = 'ready-check';
      break;
    }
    case 'ready-check': {
      const rows = all('.wf-ready-row');
      if (rows.length === 0 || q('[data-testid=wf-readiness] .is-busy')) break;
      mine.readinessAfter = rows.map((row) => row.dataset.step + ':' + row.dataset.state);
      q('[data-testid=wf-readiness]').scrollIntoView({block: 'start'});
      shot('ready');
      break;
    }
    case 'task': {
      if (!task) break;
      if (!finished && !Object.values(e2e.steps).some((states) => states.includes('running'))) break;
      keep('runningText', q('[data-testid=wf-task]').textContent);
      q('[data-testid=wf-task]').scrollIntoView({block: 'start'});
      shot('task-running');
      break;
    }
    // While a step runs Chinese leaves the workflow for the list of
    // workflows, which marks it running once its servers have answered; a
    // list that never marks it is seen without.
    case 'task-running-seen': {
      mine.left = {plan: planId(q('[data-testid=wf-plan-view]')), state: task.dataset.state};
      q('.wf-back').click();
      e2e.phase = 'away';
      break;
    }
    case 'away': {
      const card = q('.wf-card[data-workflow=rnaseq]');
      if (!card) break;
      e2e.looks = (e2e.looks || 0) + 1;
      if (!card.dataset.mark && e2e.looks <= 120) break;
      mine.listMark = card.dataset.mark || null;
      card.scrollIntoView({block: 'center'});
      shot('away');
      break;
    }
    // English leaves it for the settings page, to change the look, and the
    // servers pane.
    case 'away-pane': {
      if (!q('main[data-pane=servers]')) { q('button[data-pane=servers]').click(); break; }
      if (!q('main[data-pane=servers] [data-testid=server-row]')) break;
      shot('away');
      break;
    }
    case 'away-seen': {
      if (!q('main[data-pane=workflows]')) { q('button[data-pane=workflows]').click(); break; }
      const card = q('.wf-card[data-workflow=rnaseq]');
      if (!card) break;
      card.click();
      e2e.phase = 'reopened';
      break;
    }
    // The workflow opens at the tab it was left on, its run, looked up from
    // the runner; its steps are as the user chose them. The lookup is one
    // request: only a page that never shows the run waits this long.
    case 'reopened': {
      const panel = q('.wf-pane .wf-tab');
      if (!panel) break;
      if (mine.reopenedTab === undefined) {
        mine.reopenedTab = panel.dataset.tab;
        tab(0);
        break;
      }
      const steps = all('li.wf-step');
      if (steps.length === 0) break;
      mine.reopenedChosen = steps.filter((li) => li.querySelector('input[type=checkbox]').checked)
        .map((li) => li.dataset.step);
      tab(3);
      e2e.phase = 'back';
      e2e.looks = 0;
      break;
    }
    case 'back': {
      const view = q('[data-testid=wf-plan-view]');
      const steps = all('.wf-task-step');
      if (!view || !task || steps.length === 0) {
        e2e.looks += 1;
        if (e2e.looks > 120) {
          mine.back = {plan: view ? planId(view) : null, task: !!task}; seen.failed = true;
        }
        break;
      }
      mine.back = {plan: planId(view), state: task.dataset.state,
                   steps: steps.map((li) => li.dataset.step + ':' + li.dataset.state)};
      if (e2e.look === 'en_dark') keep('runningText', q('[data-testid=wf-task]').textContent);
      q('[data-testid=wf-task]').scrollIntoView({block: 'start'});
      shot('back');
      break;
    }
    case 'back-seen': {
      if (e2e.look === 'zh_light' && !e2e.by.en_dark.left) {
        e2e.by.en_dark.left = {plan: planId(q('[data-testid=wf-plan-view]')), state: task.dataset.state};
        e2e.look = 'en_dark';
        e2e.phase = 'away-pane';
        break;
      }
      if (!finished) break;
      if (task.dataset.state !== 'complete') {
        seen.taskDetail = task.textContent; seen.failed = true; break;
      }
      q('[data-testid=wf-task]').scrollIntoView({block: 'start'});
      shot('finished');
      break;
    }
    case 'finished-seen': {
      const files = all('.wf-file');
      if (files.length === 0 || q('[data-testid=wf-result] .is-busy')) break;
      mine.files = files.map((file) => ({path: file.dataset.path, size: Number(file.dataset.size)}));
      keep('resultText', q('[data-testid=wf-result]').textContent);
      q('[data-testid=wf-result]').scrollIntoView({block: 'start'});
      shot('results');
      break;
    }
    // All the results saved to this computer, to the folder the page names.
    case 'results-seen': {
      q('[data-testid=wf-save-all]').click();
      e2e.phase = 'saving';
      break;
    }
    case 'saving': {
      const note = q('[data-testid=wf-save-all-note]');
      if (!note) break;
      const saved = note.closest('.saved-note');
      mine.savedTo = saved ? saved.dataset.path : '';
      mine.savedNote = note.textContent;
      note.scrollIntoView({block: 'center'});
      shot('saved');
      break;
    }
    case 'saved-seen': {
      q('.wf-file[data-path="' + server.preview + '"] button').click();
      e2e.phase = 'preview';
      break;
    }
    case 'preview': {
      // A table shows as a table: its rows are read back as the file's lines.
      const table = q('[data-testid=wf-preview] table');
      if (!table) break;
      mine.previewTitle = q('[data-testid=wf-preview] .modal-title').textContent;
      mine.preview = Array.from(table.querySelectorAll('tr')).map((row) =>
        Array.from(row.cells).map((cell) => cell.textContent).join('\t')).join('\n');
      shot('preview');
      break;
    }
    case 'preview-seen': {
      q('[data-testid=wf-preview] .modal-actions button').click();
      e2e.phase = 'closing';
      e2e.looks = 0;
      break;
    }
    // The preview closes by its button; a page where it stays is seen with
    // it open. Chinese then comes back to the finished workflow for its
    // results.
    case 'closing': {
      e2e.looks += 1;
      mine.previewClosed = !q('[data-testid=wf-preview]');
      if (!mine.previewClosed && e2e.looks <= 20) break;
      if (e2e.look === 'en_dark') relook('zh_light', 'reopen-finished');
      else e2e.phase = 'done';
      break;
    }
    case 'reopen-finished': {
      const card = q('.wf-card[data-workflow=rnaseq]');
      if (!card) break;
      card.click();
      e2e.phase = 'back-seen';
      break;
    }
  }
  } catch (error) { seen.scriptError = e2e.phase + ': ' + error; seen.failed = true; }
  seen.phase = e2e.phase;
  report(seen);
})();)JS";
}

// The steps the walk runs: RNA-seq from its reads to the differential
// expression, with the reference the simulated experiment carries.
const json kRunSteps = {"rnaseq_qc", "rnaseq_align", "rnaseq_quant", "rnaseq_de"};
const json kParameters = {{"rnaseq_align", "genome_fasta", "genome.fa"},
                          {"rnaseq_align", "annotation_gtf", "genes.gtf"},
                          {"rnaseq_quant", "annotation_gtf", "genes.gtf"}};
// The walk checks which files the run leaves, never the numbers in them (the
// workflow's own test does, on the full experiment): a twentieth of its reads
// runs every step.
constexpr const char* kReadPairs = "3000";
// The result file the walk opens.
constexpr const char* kPreviewed = "rnaseq_de/de_summary.tsv";
// The walk runs the real tools (an environment built on the cluster's node, a
// plan made there, four steps of fastp, HISAT2, featureCounts and R): a few
// minutes on an idle machine, so only a hang reaches this; CTest's limit for
// the test is above it.
constexpr std::chrono::seconds kToolWalkLimit{1500};

// Whether a text shows Han characters (U+4E00 to U+9FFF, lead bytes E4 to
// E9 in UTF-8): each screen of the Chinese look does, none of the English.
bool shows_han(const std::string& text) {
  return std::ranges::any_of(text, [](char each) {
    const auto byte = static_cast<unsigned char>(each);
    return byte >= 0xE4 && byte <= 0xE9;
  });
}

// The run's record of its result files ("workflow-result.json") below the
// account's workspace, with the folder it lies in; null when there is none.
std::pair<json, fs::path> result_record(const fs::path& home) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(home / "zelqa" / "workspace" / "results", error), end;
       !error && it != end; it.increment(error)) {
    if (it->path().filename() == "workflow-result.json")
      return {json::parse(testing::read_text(it->path()), nullptr, false), it->path().parent_path()};
  }
  return {json(), fs::path()};
}

// Signed in at the test hub, the user adds the second fixture account (its
// runtime seeded with the micromamba stand-in, the simulated RNA-seq
// experiment in its home) and walks RNA-seq from the catalogue to its
// results, each screen in Chinese with the light theme and in English with
// the dark one: the catalogue lists the ten workflows, RNA-seq's steps come
// in run order with its seven defaults chosen; the user keeps four and gives
// the reference; the runner the program installed places work on the
// one-machine Slurm cluster the account's sessions reach, where none of the
// chosen steps is ready; the environment prepared from the page, its
// progress shown, makes every chosen step ready; the plan made on a compute
// node shows its digest and id, the user declines it at the page's question
// and, back at the workflow in the other look, finds it again and confirms
// it; while a step runs the user leaves the workflow for the list, which
// marks it running, and for the servers pane, and opens it again each time,
// at the tab it was left on, where its choices, plan and the task's progress
// are back; the task runs each step to its end, the result files listed are
// those the run recorded on the server, sizes and checksums, one of them
// opened whole, and "Save all" brings each to the folder the page names with
// the bytes it has on the server.
TEST(WorkflowPaneGui, RnaseqOnTheUsersServer) {
  const json facts = testing::ssh_test_facts();
  ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
  const json account = facts["accounts"][1];
  const std::string user = account["user"];
  const fs::path home = account["home"].get<std::string>();
  // This machine has Slurm's clients: the account's sessions reach the
  // one-machine cluster, so the runner places work through it.
  auto cluster = testing::slurm_cluster_environment();
  if (!cluster) GTEST_SKIP() << cluster.error().message;
  // A fresh account with the program's runtime, and the user's data made as
  // the account.
  const fs::path data = home / "wf-e2e-rnaseq";
  fs::remove_all(home / "zelqa");
  fs::remove_all(data);
  must(testing::seed_micromamba_runtime(home, user), "the micromamba runtime");
  const auto made = testing::run_process(
      {"runuser", "-u", user, "--", "python3", "-B",
       testing::source_path("tests/remote/workflows/rnaseq/make_rnaseq_data.py"), data.string(),
       "--pairs", kReadPairs});
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  auto peer = must(testing::SshdPeer::start({.users = {user}, .session_environment = *cluster}),
                   "the sshd peer");

  testing::TempDir dir;
  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, kLinId, signed_in));
  const json server = {{"name", "sshd-peer"},
                       {"host", peer->host()},
                       {"port", std::to_string(peer->port())},
                       {"user", user},
                       {"password", account["password"]},
                       {"data", data.string()},
                       {"steps", kRunSteps},
                       {"parameters", kParameters},
                       {"preview", kPreviewed}};
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(walk_page(
      signed_in, {.script = walk_script(server), .shots = "workflow_pane_", .limit = kToolWalkLimit},
      walked));
  const json& seen = walked.seen;
  const auto [record, output] = result_record(home);
  // What the run left, read before the account is cleared.
  json on_server = json::array();
  if (record.is_object()) {
    for (const auto& file : record.value("files", json::array())) {
      const fs::path path = output / file.value("path", "");
      std::error_code error;
      const auto size = fs::file_size(path, error);
      on_server.push_back({{"path", file["path"]},
                           {"size", error ? -1 : static_cast<std::int64_t>(size)},
                           {"sha256", base::sha256_hex(testing::read_text(path))}});
    }
  }
  const std::string previewed = record.is_object() ? testing::read_text(output / kPreviewed) : "";
  const std::string record_text = record.is_object() ? testing::read_text(output / "workflow-result.json") : "";
  // The page polls the server until it closes: the account is cleared once
  // neither the page nor a session of the server writes there any more.
  signed_in.desktop.reset();
  peer.reset();
  fs::remove_all(home / "zelqa");
  fs::remove_all(data);

  EXPECT_TRUE(walked.finished) << "the walk stopped at " << seen.dump(2);
  EXPECT_EQ(walked.exit_code, 0) << seen.dump(2);
  const json by = seen.value("by", json::object());
  const json zh = by.value("zh_light", json::object());
  const json en = by.value("en_dark", json::object());
  const json defaults = {"rnaseq_qc", "rnaseq_align",     "rnaseq_quant",      "rnaseq_sample_qc",
                         "rnaseq_de", "rnaseq_go_enrich", "rnaseq_kegg_enrich"};
  // The workflow opens first with its defaults; the second look finds the
  // user's choice kept.
  EXPECT_EQ(zh.value("chosen", json::array()), defaults);
  EXPECT_EQ(en.value("chosen", json::array()), kRunSteps);
  json missing = json::array();
  json ready = json::array();
  for (const auto& step : kRunSteps) {
    missing.push_back(step.get<std::string>() + ":missing_environment");
    ready.push_back(step.get<std::string>() + ":ready");
  }
  for (const auto& [look_name, look] : kLooks.items()) {
    SCOPED_TRACE(look_name);
    const json mine = by.value(look_name, json::object());
    EXPECT_EQ(mine.value("workflows", json::array()),
              json({"gene_family", "rnaseq", "singlecell", "spatial", "metagenome", "atacseq",
                    "chipseq", "cutandrun", "methylseq", "easygs_genomic_prediction"}));
    EXPECT_EQ(mine.value("steps", json::array()).size(), 14u);
    EXPECT_EQ(mine.value("run", json::array()), kRunSteps);
    // Work goes to the compute nodes of the fixture's cluster, without asking.
    EXPECT_FALSE(mine.value("placementAsks", true));
    // Nothing is ready before the environment is prepared, all of it after.
    EXPECT_EQ(mine.value("readiness", json::array()), missing);
    EXPECT_EQ(mine.value("readinessAfter", json::array()), ready);
    // Each look shows the one plan, made once.
    EXPECT_THAT(mine.value("digest", ""), ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(mine.value("digest", ""), en.value("digest", "-"));
    EXPECT_NE(mine.value("planId", ""), "");
    EXPECT_EQ(mine.value("planId", ""), en.value("planId", "-"));
    EXPECT_EQ(mine.value("planSteps", 0), 4);
  }

  // Each screen speaks its look's language in its look's theme: where work
  // runs, the environment, the plan, its confirmation, the running task and
  // the results.
  const json texts = seen.value("texts", json::object());
  const std::vector<std::string> screens = {"readinessText", "placement",   "planText",
                                            "confirmText",   "runningText", "resultText"};
  for (const auto& [look_name, look] : kLooks.items()) {
    for (const auto& screen : screens) {
      SCOPED_TRACE(screen + " in " + look_name);
      const json shown = texts.value(screen + "/" + look_name, json::object());
      const std::string text = shown.value("text", "");
      EXPECT_NE(text, "") << "never seen";
      EXPECT_EQ(shows_han(text), look["language"] == "zh") << text;
      EXPECT_EQ(shown.value("lang", ""), look["language"] == "zh" ? "zh-CN" : "en");
      EXPECT_EQ(shown.value("theme", ""), look["theme"]);
    }
    // The question names the server, the cluster the work goes to and the
    // resources asked for; where work runs names the cluster.
    const std::string confirm = texts.value("confirmText/" + look_name, json::object()).value("text", "");
    EXPECT_THAT(confirm, ::testing::HasSubstr("sshd-peer"));
    EXPECT_THAT(confirm, ::testing::HasSubstr("zelqa-test"));
    EXPECT_THAT(confirm, ::testing::HasSubstr("4 GB"));
    EXPECT_THAT(texts.value("placement/" + look_name, json::object()).value("text", ""),
                ::testing::HasSubstr("zelqa-test"))
        << "the runner's placement never named the cluster";
  }

  // Declined at the question, the plan started nothing; the workflow opened
  // again at its run, where the plan was found again.
  EXPECT_TRUE(en.value("declinedClosed", false));
  EXPECT_FALSE(en.value("declinedTask", true));
  EXPECT_EQ(zh.value("reopenedPlanTab", ""), "run");
  EXPECT_THAT(zh.value("placementAgain", ""), ::testing::HasSubstr("zelqa-test"));

  // The task ran the confirmed plan: the page followed it while a step ran,
  // and in the end showed every step done and the task complete, as the
  // run's own record says.
  const json task_states = seen.value("taskStates", json::array());
  EXPECT_EQ(task_states.empty() ? json() : task_states.back(), "complete") << seen.dump(2);
  const json step_states = seen.value("stepStates", json::object());
  EXPECT_TRUE(std::ranges::any_of(step_states.items(),
                                  [](const auto& each) {
                                    return std::ranges::find(each.value(), "running") !=
                                           each.value().end();
                                  }))
      << "no step was seen running: " << step_states;
  for (const auto& step : kRunSteps) {
    const json states = step_states.value(step.get<std::string>(), json::array());
    EXPECT_EQ(states.empty() ? json() : states.back(), "done") << step << ": " << states;
  }
  ASSERT_TRUE(record.is_object()) << "no workflow-result.json below " << home;
  EXPECT_EQ(record.value("state", ""), "complete");
  EXPECT_EQ(record.value("completed", json::array()), kRunSteps);
  EXPECT_EQ(record.value("plan", ""), en.value("planId", ""));

  // Left while a step ran, each way, the workflow showed its run again on
  // reopening: the steps the user chose, and the plan and the task's
  // progress as the runner has them.
  // The list asks the servers after the page left the workflow: a task still
  // running when the page came back was running then too; one finished by
  // then may have finished before the list's answer, which marks its plan.
  const std::string zh_back_state = zh.value("back", json::object()).value("state", "");
  if (zh_back_state == "queued" || zh_back_state == "running")
    EXPECT_EQ(zh.value("listMark", json()), "running");
  else
    EXPECT_TRUE(zh.value("listMark", json()) == "running" || zh.value("listMark", json()) == "plan")
        << zh.value("listMark", json()) << " " << zh_back_state;
  for (const auto& [look_name, look] : kLooks.items()) {
    SCOPED_TRACE(look_name + " left for the " + look["leave"].get<std::string>());
    const json mine = by.value(look_name, json::object());
    const json left = mine.value("left", json::object());
    EXPECT_EQ(left.value("plan", ""), en.value("planId", "-")) << left;
    EXPECT_THAT(left.value("state", ""), ::testing::AnyOf("queued", "running")) << left;
    EXPECT_EQ(mine.value("reopenedTab", ""), "run");
    EXPECT_EQ(mine.value("reopenedChosen", json::array()), kRunSteps);
    const json back = mine.value("back", json::object());
    EXPECT_EQ(back.value("plan", json()), en.value("planId", "-")) << back;
    const json back_steps = back.value("steps", json::array());
    ASSERT_EQ(back_steps.size(), kRunSteps.size()) << back;
    bool progressed = false;
    for (std::size_t i = 0; i < back_steps.size(); ++i) {
      const std::string shown = back_steps[i];
      EXPECT_TRUE(shown.starts_with(kRunSteps[i].get<std::string>() + ":")) << back;
      progressed = progressed || shown.ends_with(":running") || shown.ends_with(":done");
    }
    EXPECT_TRUE(progressed) << "the reopened task showed no step under way or done: " << back;
  }

  // The files listed are those the run recorded, each whole on the server.
  json recorded = json::array();
  for (const auto& file : record.value("files", json::array())) {
    recorded.push_back({{"path", file["path"]}, {"size", file["size"]}});
  }
  for (std::size_t i = 0; i < on_server.size(); ++i) {
    const json& file = record["files"][i];
    EXPECT_EQ(on_server[i]["size"], file["size"]) << file;
    EXPECT_EQ(on_server[i]["sha256"], file["sha256"]) << file;
  }
  const auto by_path = [](const json& a, const json& b) { return a["path"] < b["path"]; };
  std::sort(recorded.begin(), recorded.end(), by_path);
  EXPECT_GE(recorded.size(), 10u);
  EXPECT_NE(previewed, "");
  for (const auto& [look_name, look] : kLooks.items()) {
    SCOPED_TRACE(look_name);
    const json mine = by.value(look_name, json::object());
    json listed = mine.value("files", json::array());
    std::sort(listed.begin(), listed.end(), by_path);
    EXPECT_EQ(listed, recorded);
    EXPECT_EQ(mine.value("previewTitle", ""), kPreviewed);
    EXPECT_TRUE(mine.value("previewClosed", false)) << "the preview stayed open after its close button";
    // The table's rows, without the file's last line break.
    EXPECT_EQ(mine.value("preview", ""), previewed.substr(0, previewed.find_last_not_of('\n') + 1));

    // "Save all" put every result in the folder the page named, below the
    // account's own, each with the bytes it has on the server.
    const fs::path saved = mine.value("savedTo", "");
    ASSERT_TRUE(fs::is_directory(saved)) << mine.value("savedNote", "");
    EXPECT_EQ(saved.parent_path(), signed_in.profile / "server-results");
    EXPECT_THAT(mine.value("savedNote", ""), ::testing::HasSubstr(saved.string()));
    fs::path saved_record;
    for (const auto& entry : fs::recursive_directory_iterator(saved))
      if (entry.path().filename() == "workflow-result.json") saved_record = entry.path();
    ASSERT_FALSE(saved_record.empty()) << "no workflow-result.json below " << saved;
    EXPECT_EQ(testing::read_text(saved_record), record_text);
    for (const auto& file : on_server) {
      SCOPED_TRACE(file.dump());
      const fs::path path = saved_record.parent_path() / file["path"].get<std::string>();
      ASSERT_TRUE(fs::is_regular_file(path));
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(path)), file["size"].get<std::int64_t>());
      EXPECT_EQ(base::sha256_hex(testing::read_text(path)), file["sha256"]);
    }
  }
}

}  // namespace
}  // namespace zelqa::desktop
