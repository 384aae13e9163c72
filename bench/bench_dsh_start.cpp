// The agent shell's start: `dsh_start` until it answers "running", as a
// ratio to Node starting the same stand-in agent shell alone (the same
// command line, an empty home, so no plug-ins) until it announces its
// address. Both run in the same run, alternating; the figures are medians,
// the ratio also as the median of each round's own.
//
// `dsh_start` runs as the desktop runs it: the real bridge script against the
// test hub, the session in a real Secret Service, the stand-in's account guard
// running the real `zelqa --auth-check`. It is measured three times per round:
//  - the first start after a sign-in: "lin" signs in at the hub again, the
//    signed-in program starts the bridge in the background as it does at
//    every signed-in start (with a fresh account context, as a new process
//    has), and `dsh_start` comes 1 s later, as the user's click after the
//    account pane has appeared (nobody clicks within milliseconds of it); it
//    is timed from that command;
//  - with the bridge stopped before and nothing started ahead of it (the
//    first start as it was before the bridge was started ahead of need);
//  - with the bridge left running (a restart).
// A watcher reads the agent's status every 0.2 ms and times the phases, to
// say where the difference goes. The idle bridge's memory (the resident set
// of its holder and its Node process) is read after each first start.
//
// The benchmark starts its own unlocked gnome-keyring on a private bus:
//
//   build/bench/bench_dsh_start [rounds]
//
// (rounds: measured rounds, 15 unless given; two more warm up.)
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "account/access_check.h"
#include "account/hub_commands.h"
#include "agent/launch/agent_host.h"
#include "agent/launch/dsh_launch.h"
#include "agent/launch/dsh_start.h"
#include "agent/launch/dsh_stop.h"
#include "app/account_session.h"
#include "app/runtime_locations.h"
#include "maintenance/install_integrity.h"
#include "os/pipe_io.h"
#include "os/process.h"
#include "peers/signed_in_account.h"
#include "shell/shell_harness.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using zelqa::base::must;
using namespace std::chrono_literals;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool log_holds(const std::vector<std::string>& log, std::string_view text) {
  return std::any_of(log.begin(), log.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// When each step of one start was first seen.
struct Timeline {
  Clock::time_point command;
  Clock::time_point starting;    // the launch has its lock: bridge and settings.yaml done
  Clock::time_point launching;   // the agent's files are written
  Clock::time_point first_line;  // the agent's first output line
  Clock::time_point guard;       // the guard plug-in's account check confirmed
  Clock::time_point running;     // address announced and guard file read
  Clock::time_point answer;      // dsh_start answered
};

Timeline timed_start(const zelqa::agent::launch::DshStartServices& services) {
  auto& runtime = *services.agent->dsh();
  Timeline times{};
  std::atomic<bool> done = false;
  std::thread watcher([&] {
    bool starting = false, launching = false, first_line = false, guard = false, running = false;
    while (!done.load()) {
      const auto status = runtime.status();
      const auto now = Clock::now();
      if (!starting && status.state == "starting") starting = (times.starting = now, true);
      if (!launching && status.progress && status.progress->phase == "launching")
        launching = (times.launching = now, true);
      // The log of the previous start stays until the launch replaces the status.
      if (starting && !first_line && status.log.size() >= 2)
        first_line = (times.first_line = now, true);
      if (starting && !guard && log_holds(status.log, "[auth-guard] account confirmed"))
        guard = (times.guard = now, true);
      if (!running && status.state == "running") running = (times.running = now, true);
      std::this_thread::sleep_for(200us);
    }
  });
  times.command = Clock::now();
  const auto status = zelqa::agent::launch::start_dsh(services);
  times.answer = Clock::now();
  done = true;
  watcher.join();
  // A step the watcher did not see between two of its looks took no time of
  // its own: it counts as seen with the next one.
  Clock::time_point* steps[] = {&times.starting, &times.launching, &times.first_line,
                                &times.guard,    &times.running,   &times.answer};
  for (int i = 4; i >= 0; --i) {
    if (*steps[i] == Clock::time_point{}) *steps[i] = *steps[i + 1];
  }
  if (!status || status->state != "running") {
    std::fprintf(
        stderr, "a start failed: %s\n",
        status ? status->error.value_or(status->state).c_str() : status.error().message.c_str());
    std::exit(1);
  }
  return times;
}

// Node alone: the launch's command line with an empty home, until the
// address is on its standard output.
double node_alone_ms(const zelqa::app::RuntimeLocations& locations,
                     const std::filesystem::path& home, const std::filesystem::path& workspace) {
  const auto modules = locations.component_dir("dsh-v2/node_modules");
  zelqa::os::SpawnOptions spawn;
  spawn.argv = zelqa::agent::launch::dsh_command_line(
      locations.node_exe_path(), modules / "@kavrel" / "auto-recovery" / "bootstrap.cjs",
      locations.dsh_entry_script());
  spawn.working_dir = workspace;
  spawn.env = {{"DSH_HOME", home.string()},
               {"NODE_OPTIONS", std::nullopt},
               {"DSH_TEST_SWITCHES", std::nullopt}};
  spawn.stdout_mode = zelqa::os::StdioMode::piped;
  const auto started = Clock::now();
  auto child = must(zelqa::os::spawn(spawn), "node starts");
  const auto out = child.take_stdout();
  std::string seen;
  std::array<char, 4096> buffer{};
  while (seen.find("http://127.0.0.1:") == std::string::npos ||
         seen.find('\n', seen.find("http://127.0.0.1:")) == std::string::npos) {
    const auto read = zelqa::os::read_some(out.get(), buffer);
    if (!read || *read == 0) {
      std::fprintf(stderr, "node ended before announcing: %s\n", seen.c_str());
      std::exit(1);
    }
    seen.append(buffer.data(), *read);
  }
  const double ms = ms_between(started, Clock::now());
  static_cast<void>(child.kill());
  static_cast<void>(child.wait());
  return ms;
}

// The guard plug-in's own check, run as it runs it.
double auth_check_ms(const std::filesystem::path& root) {
  zelqa::os::SpawnOptions spawn;
  spawn.argv = {ZELQA_EXE_PATH, "--auth-check"};
  spawn.env = {{"KAVREL_HOME", root.string()}};
  spawn.stdout_mode = zelqa::os::StdioMode::null;
  const auto started = Clock::now();
  auto child = must(zelqa::os::spawn(spawn), "the account check starts");
  const auto status = must(child.wait(), "the account check ends");
  if (!status.success()) {
    std::fprintf(stderr, "the account check failed\n");
    std::exit(1);
  }
  return ms_between(started, Clock::now());
}

// The launch's read of the account references (the stored session, from the keyring).
double refs_ms(const std::filesystem::path& root) {
  zelqa::account::AccountContext context;
  const auto started = Clock::now();
  must(zelqa::account::hub_account_refs(context, root), "the account references read");
  return ms_between(started, Clock::now());
}

// The resident set of a process in KiB, 0 when it is gone.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The idle bridge's resident set: its holder and the holder's children (Node).
double bridge_rss_mib(zelqa::agent::bridge::CompanyLlmSlot& slot) {
  const auto holder = slot.process_id();
  if (!holder) return 0;
  long kib = rss_kib(*holder);
  std::ifstream children("/proc/" + std::to_string(*holder) + "/task/" + std::to_string(*holder) + "/children");
  for (pid_t child; children >> child;) kib += rss_kib(child);
  return kib / 1024.0;
}

struct Phases {
  std::vector<double> total, bridge, prepare, boot, guard, announce, wake;
  void add(const Timeline& t) {
    total.push_back(ms_between(t.command, t.answer));
    bridge.push_back(ms_between(t.command, t.starting));
    prepare.push_back(ms_between(t.starting, t.launching));
    boot.push_back(ms_between(t.launching, t.first_line));
    guard.push_back(ms_between(t.first_line, t.guard));
    announce.push_back(ms_between(t.guard, t.running));
    wake.push_back(ms_between(t.running, t.answer));
  }
};

// `node` holds Node alone's time of each round, in the order of the rounds.
void report(const char* name, const Phases& phases, const std::vector<double>& node) {
  // Node's own start here takes either about 125 or about 175 ms, at random:
  // the median of 15 falls on either side, and the ratio of the two medians
  // moves by 0.2 from run to run. Each round's own ratio (the start against
  // Node alone in the same round) moves less; its median is given beside.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < phases.total.size(); ++i) ratios.push_back(phases.total[i] / node[i]);
  std::printf("%s", fmt::format("{}: {:.1f} ms, ratio to node alone {:.2f} (median of the rounds' "
                                "own ratios {:.2f})\n",
                                name, median(phases.total), median(phases.total) / median(node),
                                median(ratios))
                        .c_str());
  std::printf(
      "%s",
      fmt::format(
          "  bridge and settings.yaml          {:7.1f} ms\n"
          "  installation check and files      {:7.1f} ms (the provider entry asks the bridge's "
          "modes)\n"
          "  account refs, spawn, Node boot    {:7.1f} ms (to the agent's first line)\n"
          "  plug-ins and the guard's check    {:7.1f} ms (zelqa --auth-check against the hub)\n"
          "  later plug-ins, listen, announce  {:7.1f} ms (and the reader's read of the guard "
          "file)\n"
          "  readiness wait to the answer      {:7.1f} ms (the launch woken by the status "
          "change)\n",
          median(phases.bridge), median(phases.prepare), median(phases.boot), median(phases.guard),
          median(phases.announce), median(phases.wake))
          .c_str());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelqa;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int warm_up = 2;

  const auto signed_in = must(peers::SignedInAccount::start(), "an account signs in");
  shell::HeadlessBackend* backend = nullptr;
  zelqa::testing::ShellHarness harness(zelqa::testing::headless_backend(backend),
                                       [](shell::WindowShell&) {});
  if (!harness.error().empty()) {
    std::fprintf(stderr, "no window shell: %s\n", harness.error().c_str());
    return 1;
  }

  const app::RuntimeLocations locations(std::filesystem::path(ZELQA_EXE_PATH).parent_path(),
                                        ZELQA_SOURCE_DIR);
  auto state = std::make_shared<app::AccountSession>();
  state->paths = app::derive_app_paths(signed_in->profile());
  app::create_app_folders(state->paths);
  state->update_settings([&](auto& settings) {
    settings.theme = "system";
    settings.language = "zh";
  });

  agent::bridge::CompanyLlmSettings bridge;
  bridge.node = locations.node_exe_path();
  bridge.script = locations.component_dir("scripts") / "company-llm.mjs";
  bridge.executable = ZELQA_EXE_PATH;
  bridge.app_version = "bench";
  auto host = std::make_shared<agent::launch::AgentHost>(bridge);

  auto options = std::make_shared<agent::launch::DshLaunchOptions>();
  options->runtime = locations;
  options->executable = [] { return base::Result<std::filesystem::path>(ZELQA_EXE_PATH); };
  options->install_gate = [](const agent::launch::InstallProgress& progress) {
    return maintenance::install_integrity_gate(progress);
  };
  const agent::launch::DshStartServices services{
      .session = state,
      .agent = host,
      .account = std::make_shared<account::AccountContext>(),
      .shell = &harness.shell(),
      .launch = options};

  zelqa::testing::TempDir alone;
  std::filesystem::create_directories(alone.path() / "home");
  std::filesystem::create_directories(alone.path() / "workspace");

  std::vector<double> node, node_with_files, refs, check, bridge_rss;
  Phases signed_in_first, cold, warm;
  for (int round = 0; round < warm_up + rounds; ++round) {
    const double n = node_alone_ms(locations, alone.path() / "home", alone.path() / "workspace");

    // The first start after a sign-in: the sign-in stops the bridge, the
    // signed-in program starts one ahead of need, the user clicks 1 s later.
    agent::bridge::stop_company_llm(*host->company_llm());
    auto fresh = std::make_shared<account::AccountContext>();
    must(account::hub_login_request(*fresh, signed_in->hub().address(), "lin", "secret"), "lin signs in");
    std::thread preload;
    agent::bridge::preload_company_llm_in_background(
        host->company_llm(), fresh, state->paths, {},
        [&](std::move_only_function<void()> task) { preload = std::thread(std::move(task)); });
    std::this_thread::sleep_for(1s);
    auto after_sign_in = services;
    after_sign_in.account = fresh;
    const Timeline s = timed_start(after_sign_in);
    agent::launch::dsh_shutdown(host->dsh(), harness.shell());
    preload.join();
    const double rss = bridge_rss_mib(*host->company_llm());

    agent::bridge::stop_company_llm(*host->company_llm());
    const Timeline c = timed_start(services);
    agent::launch::dsh_shutdown(host->dsh(), harness.shell());
    const Timeline w = timed_start(services);
    agent::launch::dsh_shutdown(host->dsh(), harness.shell());
    // Node again, in the agent home the launch has just written: its two
    // files and their plug-ins, but no account check (no guard file named).
    const double f = node_alone_ms(locations, state->paths.dsh_home, alone.path() / "workspace");
    const double r = refs_ms(state->paths.root);
    const double a = auth_check_ms(state->paths.root);
    if (round < warm_up) continue;
    node.push_back(n);
    node_with_files.push_back(f);
    refs.push_back(r);
    check.push_back(a);
    bridge_rss.push_back(rss);
    signed_in_first.add(s);
    cold.add(c);
    warm.add(w);
  }
  host->dsh()->wait_for_watchers(10s);

  const double n = median(node);
  std::printf("%s", fmt::format("median of {} rounds; node alone to its announcement: {:.1f} ms\n",
                                rounds, n)
                        .c_str());
  report("dsh_start 1 s after a sign-in (the bridge started ahead of need)", signed_in_first, node);
  report("dsh_start, bridge not yet running (nothing started ahead of it)", cold, node);
  report("dsh_start, bridge running (a restart)", warm, node);
  std::printf(
      "%s", fmt::format("alone, for comparison: node in the agent's home (its files and plug-ins, "
                        "no account check) {:.1f} ms; the account references' read {:.1f} ms; "
                        "zelqa --auth-check {:.1f} ms\n",
                        median(node_with_files), median(refs), median(check))
                .c_str());
  std::printf("%s", fmt::format("the idle bridge's resident set (holder and Node): {:.1f} MiB\n",
                                median(bridge_rss))
                        .c_str());
  agent::bridge::stop_company_llm(*host->company_llm());
  harness.stop();
  return 0;
}
