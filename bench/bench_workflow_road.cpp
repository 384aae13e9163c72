// The RNA-seq workflow's road through the program on a cluster's login node:
// (a) from the user's confirmation (`workflow_confirm` through
// `personal_compute_operation`, as the workflow page calls it) to the task's
// first step running on the compute node, read from the step's progress
// file; (b) the whole road (plan, confirmation, run to finished as the
// program reports it) against the same step commands run by hand over `ssh`
// in the same environment, in the same run. Each round plans and runs once
// through the program and once by hand; the figures are medians over the
// rounds with the phases that show where the time goes.
//
// Needs the SSH tests' accounts (the CTest fixture ssh.accounts.setup) and
// the one-machine Slurm cluster (the fixture remote.slurm.setup, whose facts
// file it reads where that test writes it, or where ZELQA_SLURM_FACTS says),
// run as root like those tests; scripts/run-benchmarks sets both up.
// Uses the second account's real home (its program folder is removed before
// and after) and the cluster's node: hold the lock the tests hold.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call_timing.h"
#include "peer_servers.h"
#include "remote/compute/personal_compute.h"
#include "testing/files.h"
#include "testing/run_process.h"

namespace {

using namespace zelqa;
using bench::median;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
// Only a hung tool or scheduler takes this long.
constexpr std::chrono::seconds kHang{1800};
// How often the bench looks at the files on the server's disk.
constexpr std::chrono::milliseconds kLook{10};
const json kSteps = {"rnaseq_qc", "rnaseq_align", "rnaseq_quant", "rnaseq_de"};
// The reference files of the simulated experiment, inside its folder.
const json kParameters = {
    {"rnaseq_align", {{"genome_fasta", "genome.fa"}, {"annotation_gtf", "genes.gtf"}}},
    {"rnaseq_quant", {{"annotation_gtf", "genes.gtf"}}}};

double ms_since(Clock::time_point from, Clock::time_point to = Clock::now()) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Reads the task's stage commands from the runner's state as the runner
// would run them: the environment's prefix and each argument with its task
// path mapped, the output being `hand`. Run as root, reading only.
constexpr const char* kStageCommands = R"(
import json, os, re, sqlite3, sys
root, job, hand = sys.argv[1:4]
db = sqlite3.connect("file:%s?mode=ro" % os.path.join(root, "state.sqlite"), uri=True)
spec = json.loads(db.execute("SELECT spec FROM jobs WHERE id = ?", (job,)).fetchone()[0])
row = db.execute("SELECT value FROM config WHERE key = 'sources'").fetchone()
sources = json.loads(row[0]) if row and row[0] else {}
aliases = spec.get("mounts", {name: name for name in spec.get("sources", [])})
mounts = {"/input/" + alias: sources[name] for alias, name in aliases.items()}
for item in spec.get("files", []):
    mounts[item["target"]] = item["source"]
mounts["/output"] = hand
def mapped(argument):
    for logical in sorted(mounts, key=len, reverse=True):
        if argument == logical or argument.startswith(logical + "/"):
            return mounts[logical] + argument[len(logical):]
    return argument
stages = []
for stage in spec.get("pipeline") or [None]:
    image, argv = (spec["image"], spec["argv"]) if stage is None else (stage["image"], spec["argv"] + [stage["step"]])
    conda = re.match(r"^conda:([0-9a-f]{64})\Z", image)
    prefix = os.path.join(root, "conda-environments", conda.group(1), "opt", "conda") if conda else None
    stages.append({"prefix": prefix, "argv": [mapped(argument) for argument in argv]})
location = db.execute("SELECT path FROM job_locations WHERE job_id = ?", (job,)).fetchone()[0]
print(json.dumps({"stages": stages, "location": location}))
)";

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Bench {
  std::unique_ptr<bench::PeerServers> peer;
  remote::compute::PersonalComputeLinks links;
  fs::path home;
  std::string user;
  fs::path root;
  fs::path data;

  std::optional<json> op(const char* name, const json& body) {
    auto answer = remote::compute::personal_compute_operation(links, "bench", name, body, false,
                                                              std::nullopt);
    if (!answer) {
      std::fprintf(stderr, "%s: %s\n", name, answer.error().message.c_str());
      return std::nullopt;
    }
    return *answer;
  }

  // One stage command by hand: one `ssh` session into the account, the
  // environment's programs first on the path, in the output folder.
  bool by_hand(const json& stage, const fs::path& output) {
    std::string script =
        "set -e; mkdir -p " + quoted(output.string()) + "; cd " + quoted(output.string()) + "; ";
    if (stage["prefix"].is_string()) {
      const std::string prefix = stage["prefix"];
      script += "export PATH=" + quoted(prefix + "/bin") +
                ":\"$PATH\" CONDA_PREFIX=" + quoted(prefix) + "; ";
    }
    script += "exec";
    for (const auto& argument : stage["argv"]) script += " " + quoted(argument.get<std::string>());
    const json keys = zelqa::testing::ssh_test_facts()["keys"];
    const auto run = zelqa::testing::run_process(
        {"ssh", "-p", std::to_string(peer->peer->port()), "-i", keys["plain"]["private"], "-o",
         "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "LogLevel=ERROR", user + "@127.0.0.1", script});
    if (run.exit_code != 0) {
      std::fprintf(stderr, "by hand: exit %d: %s\n", run.exit_code, run.stderr_text.c_str());
      return false;
    }
    return true;
  }
};

template <class F>
bool wait_until(F ready, std::chrono::milliseconds every = kLook) {
  const auto deadline = Clock::now() + kHang;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(every);
  }
  return ready();
}

json read_json(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return nullptr;
  return json::parse(zelqa::testing::read_text(path), nullptr, false);
}

struct Round {
  double plan_call = 0, plan_made = 0, confirm_call = 0, to_step_log = 0, to_running = 0;
  double steps = 0, to_finished = 0, through_program = 0, from_confirm = 0, hand = 0;
  std::vector<double> gaps;
};

}  // namespace

int main() {
  // The cluster's facts where its set-up test writes them, unless told otherwise.
  ::setenv("ZELQA_SLURM_FACTS", ZELQA_SLURM_FACTS_FILE, 0);
  auto cluster = zelqa::testing::slurm_cluster_environment();
  if (!cluster) {
    std::fprintf(stderr, "%s\n", cluster.error().message.c_str());
    return 1;
  }
  Bench b;
  const json facts = zelqa::testing::ssh_test_facts();
  if (!facts.is_object()) {
    std::fprintf(stderr, "no accounts: run the ssh.accounts.setup test first\n");
    return 1;
  }
  b.user = facts["accounts"][1]["user"];
  b.home = facts["accounts"][1]["home"].get<std::string>();
  fs::remove_all(b.home / "zelqa");
  b.data = b.home / "zelqa-bench-rnaseq";
  fs::remove_all(b.data);
  if (!zelqa::testing::seed_micromamba_runtime(b.home, b.user)) return 1;
  const auto made = zelqa::testing::run_process(
      {"runuser", "-u", b.user, "--", "python3", ZELQA_RNASEQ_DATA_MAKER, b.data.string()});
  if (made.exit_code != 0) {
    std::fprintf(stderr, "data: %s\n", made.stderr_text.c_str());
    return 1;
  }
  b.peer = bench::start_peer_servers(1, *cluster);
  if (!b.peer) return 1;
  b.links = remote::compute::personal_compute_links(*b.peer->servers);
  b.root = b.home / "zelqa" / ".servers" / zelqa::testing::runner_server_key();
  const auto cleanup = [&] {
    fs::remove_all(b.home / "zelqa");
    fs::remove_all(b.data);
    for (int round = 0; round < kRounds; ++round)
      fs::remove_all(b.home / ("zelqa-bench-hand-" + std::to_string(round)));
  };

  // Placement and the environment of the four steps, once.
  const auto placed = b.op("server_placement", {{"mode", "auto"}});
  if (!placed || !b.op("configure", {{"sources", {{"rnaseq_bench", b.data.string()}}}})) return 1;
  const auto prepare_started = Clock::now();
  const auto prepared = b.op("workflow_prepare", {{"workflow", "rnaseq"}, {"steps", kSteps}});
  if (!prepared || !prepared->contains("id")) {
    std::fprintf(stderr, "prepare: %s\n", prepared ? prepared->dump().c_str() : "");
    return 1;
  }
  json status;
  if (!wait_until(
          [&] {
            const auto now = b.op("workflow_prepare_status", {{"id", (*prepared)["id"]}});
            if (now) status = *now;
            return status.value("state", "") == "complete" || status.value("state", "") == "failed";
          },
          std::chrono::milliseconds(500)) ||
      status.value("state", "") != "complete") {
    std::fprintf(stderr, "preparation: %s\n", status.dump().c_str());
    return 1;
  }
  const double prepare_ms = ms_since(prepare_started);

  std::vector<Round> rounds;
  for (int number = 0; number < kRounds; ++number) {
    Round r;
    // Through the program: plan (a batch job makes it), confirm, run.
    const auto known = b.op("workflow_plans", json::object());
    if (!known) return 1;
    const auto plan_started = Clock::now();
    const auto planned =
        b.op("workflow_plan", {{"workflow", "rnaseq"},
                               {"source", "rnaseq_bench"},
                               {"input", "."},
                               {"steps", kSteps},
                               {"cpu", 2},
                               {"memoryMb", 4096},
                               {"preferences", {{"library_strandness", "non_stranded"}}},
                               {"parameters", kParameters}});
    if (!planned) return 1;
    r.plan_call = ms_since(plan_started);
    json row;
    std::string failed;
    if (!wait_until([&] {
          const auto rows = b.op("workflow_plans", json::object());
          if (!rows) return false;
          for (const auto& each : *rows) {
            if (each.value("state", "") == "preparation_failed" &&
                each["plan"]["id"] == planned->value("operationId", ""))
              failed = each.value("detail", "?");
            bool old = false;
            for (const auto& before : *known)
              old = old || before["plan"]["id"] == each["plan"]["id"];
            if (!old && each.value("digest", "") != "") row = each;
          }
          return row.is_object() || !failed.empty();
        }) ||
        !failed.empty()) {
      std::fprintf(stderr, "no plan was made: %s\n", failed.c_str());
      cleanup();
      return 1;
    }
    r.plan_made = ms_since(plan_started);
    const std::string task = row["plan"]["task"];

    const auto confirm_started = Clock::now();
    const auto confirmed =
        b.op("workflow_confirm", {{"id", row["plan"]["id"]},
                                  {"digest", row["digest"]},
                                  {"intent", {{"source", "user"}, {"executionRequested", true}}}});
    if (!confirmed) return 1;
    r.confirm_call = ms_since(confirm_started);
    const fs::path hand = b.home / ("zelqa-bench-hand-" + std::to_string(number));
    const auto commands = zelqa::testing::run_process(
        {"python3", "-c", kStageCommands, b.root.string(), task, hand.string()});
    const json stages = json::parse(commands.stdout_text, nullptr, false);
    if (!stages.is_object()) {
      std::fprintf(stderr, "stage commands: %s\n", commands.stderr_text.c_str());
      return 1;
    }
    fs::path folder = stages["location"].get<std::string>();
    if (folder.is_relative()) folder = b.home / "zelqa" / "workspace" / folder;
    const fs::path progress = folder / "output" / "workflow-progress.json";
    const fs::path result = folder / "output" / "workflow-result.json";
    const fs::path log = folder / "log.txt";
    // The supervisor on the node names the stage in the log, then the
    // adapter marks the step running.
    if (!wait_until(
            [&] { return zelqa::testing::read_text(log).find("[STEP]") != std::string::npos; }))
      return 1;
    r.to_step_log = ms_since(confirm_started);
    if (!wait_until([&] { return read_json(progress).is_object(); })) return 1;
    r.to_running = ms_since(confirm_started);
    if (!wait_until([&] { return read_json(result).is_object(); })) return 1;
    const double result_written = ms_since(confirm_started);
    r.steps = result_written - r.to_running;
    json task_row;
    if (!wait_until([&] {
          const auto rows = b.op("workflow_plans", json::object());
          if (!rows) return false;
          for (const auto& each : *rows)
            if (each["plan"]["id"] == row["plan"]["id"] && each["task"].is_object())
              task_row = each["task"];
          const std::string state = task_row.is_object() ? task_row.value("state", "") : "";
          return state == "complete" || state == "partial" || state == "failed";
        })) {
      return 1;
    }
    r.from_confirm = ms_since(confirm_started);
    r.through_program = ms_since(plan_started);
    r.to_finished = r.from_confirm - result_written;
    if (task_row["state"] != "complete") {
      std::fprintf(stderr, "the task ended %s\n", task_row.dump().c_str());
      return 1;
    }
    // The wait between one step's end and the next one's start.
    const json steps = read_json(progress)["steps"];
    for (std::size_t i = 1; i < kSteps.size(); ++i)
      r.gaps.push_back(1000 * (steps[kSteps[i].get<std::string>()]["started"].get<double>() -
                               steps[kSteps[i - 1].get<std::string>()]["finished"].get<double>()));

    // By hand: the same stage commands, one ssh session each.
    const auto hand_started = Clock::now();
    for (const auto& stage : stages["stages"])
      if (!b.by_hand(stage, hand)) return 1;
    r.hand = ms_since(hand_started);
    if (read_json(hand / "workflow-result.json").value("state", "") != "complete") {
      std::fprintf(stderr, "the run by hand did not complete\n");
      return 1;
    }
    rounds.push_back(r);
    std::printf(
        "round %d: through the program %.0f ms (confirm to finished %.0f ms), by hand %.0f ms\n",
        number + 1, r.through_program, r.from_confirm, r.hand);
    std::fflush(stdout);
  }
  cleanup();

  const auto med = [&](double Round::*field) {
    std::vector<double> values;
    for (const auto& r : rounds) values.push_back(r.*field);
    return median(values);
  };
  std::vector<double> gaps;
  for (const auto& r : rounds) gaps.insert(gaps.end(), r.gaps.begin(), r.gaps.end());
  const double through = med(&Round::through_program), hand = med(&Round::hand);
  std::printf("environment of the four steps prepared by a batch job, once: %.0f ms\n", prepare_ms);
  std::printf("(a) confirmation to the first step running, median of %d: %.0f ms\n", kRounds,
              med(&Round::to_running));
  std::printf(
      "    confirm call (desktop, runner, sbatch): %.0f ms; to the stage named on the node: "
      "%.0f ms; to the adapter's running mark: %.0f ms\n",
      med(&Round::confirm_call), med(&Round::to_step_log) - med(&Round::confirm_call),
      med(&Round::to_running) - med(&Round::to_step_log));
  std::printf(
      "(b) whole road through the program, median: %.0f ms; the same steps by hand over ssh: "
      "%.0f ms; ratio %.2f\n",
      through, hand, through / hand);
  std::printf("    confirm to finished through the program: %.0f ms; ratio to by hand %.2f\n",
              med(&Round::from_confirm), med(&Round::from_confirm) / hand);
  std::printf(
      "    where the time goes: plan call %.0f ms, plan made on the node %.0f ms, confirm to "
      "first step %.0f ms, the steps %.0f ms (gaps between steps median %.0f ms), result "
      "written to finished as the program reports it %.0f ms\n",
      med(&Round::plan_call), med(&Round::plan_made) - med(&Round::plan_call),
      med(&Round::to_running), med(&Round::steps), gaps.empty() ? 0.0 : median(gaps),
      med(&Round::to_finished));
  return 0;
}
