// Personal compute end to end: the operations through the installed SSH
// client script and the real runner, and the bundle copied by the installed
// "stage-workflows.cjs", against the sshd peer signing in to the second
// account of the SSH tests' fixture. The runner and the bundle live in that
// account's real home, so every test starts without the program's folder
// there and removes it when it ends (the tests hold a lock on that home).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <tuple>
#include <functional>
#include <sstream>
#include <set>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "os/memory_credential_store.h"
#include "peers/sshd_peer.h"
#include "remote/compute/personal_compute.h"
#include "remote/compute/workflow_catalog.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::remote::compute {
namespace {

using nlohmann::json;
using ::testing::Eq;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::Succeeds;
namespace fs = std::filesystem;

constexpr char kServerId[] = "srv";
const std::string kAccountRef(64, 'e');
constexpr char kSession[] = "conv-7";

class PersonalComputePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const json facts = ::zelqa::testing::ssh_test_facts();
    ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
    account_ = facts["accounts"][1];
    std::vector<std::string> session_environment;
    if (on_cluster()) {
      auto cluster = ::zelqa::testing::slurm_cluster_environment();
      ASSERT_TRUE(cluster) << cluster.error().message;
      session_environment = std::move(*cluster);
    }
    auto peer =
        ::zelqa::testing::SshdPeer::start({.users = {account_["user"].get<std::string>()},
                                           .session_environment = std::move(session_environment)});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    remote_home_ = account_["home"].get<std::string>();
    fs::remove_all(remote_home_ / "zelqa");
    const fs::path home = folder_ / "account";
    ASSERT_TRUE(connection::save_ssh_hosts(
        home, std::vector{peer_->registered_host(kServerId, "peer", account_["user"])}));
    ASSERT_TRUE(connection::store_ssh_secret(
        store_, kServerId,
        {.password = account_["password"], .private_key = "", .passphrase = ""}));
    servers_ = std::make_unique<connection::Servers>(connection::ServersSetup{
        .home = home,
        .node = ZELQA_SSH_NODE,
        .script = ZELQA_SSH_CLIENT,
        .store = &store_,
        .account_refs = [] {
          return base::Result<account::HubAccountRefs>(
              account::HubAccountRefs{.account_ref = kAccountRef, .session_epoch = "e"});
        }});
    links_ = personal_compute_links(*servers_);
    const auto stage = links_.stage_bundle;
    links_.stage_bundle = [this, stage](std::string_view server_id, const json& status) {
      ++copies_;
      return stage(server_id, status);
    };
    const auto send = links_.runner.send;
    links_.runner.send = [this, send](const connection::ServerRequest& request) {
      ++requests_;
      return send(request);
    };
  }

  void TearDown() override {
    if (peer_) peer_->stop();
    fs::remove_all(remote_home_ / "zelqa");
  }

  // Whether the account's sessions reach the one-machine Slurm cluster.
  virtual bool on_cluster() const { return false; }

  base::Result<json> user(std::string_view operation, const json& body = json::object()) {
    return personal_compute_operation(links_, kServerId, operation, body, false, std::nullopt);
  }
  base::Result<json> agent(std::string_view operation, const json& body) {
    return personal_compute_operation(links_, kServerId, operation, body, true, std::nullopt);
  }
  fs::path bindings() const { return folder_ / "account" / "dsh-home" / "workflow-bindings"; }
  void write_record(const json& record) const {
    fs::create_directories(bindings());
    ::zelqa::testing::write_text(bindings() / ("intent-" + std::string(kSession) + ".json"),
                                 record.dump());
  }

  json account_;
  std::unique_ptr<::zelqa::testing::SshdPeer> peer_;
  fs::path remote_home_;
  ::zelqa::testing::TempDir folder_;
  os::MemoryCredentialStore store_;
  std::unique_ptr<connection::Servers> servers_;
  PersonalComputeLinks links_;
  int copies_ = 0;
  int requests_ = 0;
};

// The first workflow operation copies the bundle, which the runner then
// reports ready and which is not copied again; a bundle changed on the server
// is copied afresh.
TEST_F(PersonalComputePeer, BundleCopiedOnceThenReadyAndAgainWhenChanged) {
  const std::string digest = base::sha256_hex(workflow_bundle_bytes());
  static_cast<void>(user("workflow_environment"));
  EXPECT_EQ(copies_, 1);
  const auto status = user("workflow_bundle_status");
  ASSERT_THAT(status, Succeeds());
  EXPECT_EQ((*status)["ready"], true) << status->dump();
  EXPECT_EQ((*status)["sha256"], digest);
  const fs::path bundle = (*status)["path"].get<std::string>();
  EXPECT_EQ(bundle.parent_path().filename(), digest);
  EXPECT_EQ(base::sha256_hex(::zelqa::testing::read_text(bundle)), digest);
  struct stat info {};
  ASSERT_EQ(::stat(bundle.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  struct stat owner {};
  ASSERT_EQ(::stat(remote_home_.c_str(), &owner), 0);
  EXPECT_EQ(info.st_uid, owner.st_uid);
  // Nothing is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(bundle.parent_path()))
    names.push_back(entry.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre("kernel.zip"));

  static_cast<void>(user("workflow_environment"));
  static_cast<void>(user("workflow_prepare", {{"workflow", "none"}}));
  EXPECT_EQ(copies_, 1);

  // Changed in place, keeping its owner and mode.
  {
    std::FILE* file = std::fopen(bundle.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fputs("changed", file);
    std::fclose(file);
  }
  EXPECT_EQ(user("workflow_bundle_status")->at("ready"), false);
  static_cast<void>(user("workflow_environment"));
  EXPECT_EQ(copies_, 2);
  EXPECT_EQ(base::sha256_hex(::zelqa::testing::read_text(bundle)), digest);
  EXPECT_EQ(user("workflow_bundle_status")->at("ready"), true);
}

// The agent saves a placement only by quoting the user's answer that the
// workflow guard recorded for the conversation; without that record nothing
// is sent. The runner keeps the confirmation as the user's.
TEST_F(PersonalComputePeer, PlacementConfirmationChecksTheRecord) {
  const json body = {{"mode", "cluster"},
                     {"confirmation", "集群登录节点"},
                     {"context", {{"sessionId", kSession}}}};
  EXPECT_THAT(agent("server_placement", body), FailsWith(Eq(kPlacementAwaitReplyText)));
  write_record(
      {{"schema", 1}, {"source", "user"}, {"sessionId", kSession}, {"text", "独立服务器"}});
  EXPECT_THAT(agent("server_placement", body), FailsWith(Eq(kPlacementQuoteUserText)));
  EXPECT_EQ(requests_, 0);

  write_record(
      {{"schema", 1}, {"source", "user"}, {"sessionId", kSession}, {"text", " 集群登录节点\n"}});
  const auto placed = agent("server_placement", body);
  ASSERT_THAT(placed, Succeeds());
  EXPECT_TRUE(placed->contains("state")) << placed->dump();
  std::vector<fs::path> saved;
  for (const auto& entry : fs::directory_iterator(remote_home_ / "zelqa" / ".placement"))
    saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u);
  const json policy = json::parse(::zelqa::testing::read_text(saved[0]));
  EXPECT_EQ(policy["confirmation"],
            json({{"source", "user"}, {"text", "集群登录节点"}, {"sessionId", kSession}}));
  EXPECT_EQ(policy["mode"], "cluster");
}

// The same, with the account's sessions reaching the one-machine Slurm
// cluster, as a cluster's login node.
class PersonalComputeOnCluster : public PersonalComputePeer {
 protected:
  bool on_cluster() const override { return true; }

  // What a workflow's road through Slurm ended with: the plan list's row,
  // the run's result and the task's output folder.
  struct Road {
    json row;
    json result;
    fs::path output;
  };

  // One workflow's road: its steps and their configuration; its data is the
  // source of the same name.
  struct RoadSpec {
    std::string workflow;
    std::vector<std::string> steps;
    json configs;
  };

  // Prepares the steps of each road, plans them with their configuration
  // (by a batch job, as on a login node), confirms each plan as the user and
  // waits for the tasks through Slurm; the roads go to the cluster together,
  // as a user who starts several, so that the node runs them side by side
  // where it has the processors and memory. A task that does not complete
  // shows its steps' logs. Only a hang outlasts `limit`.
  void run_roads(const std::vector<RoadSpec>& specs, std::chrono::minutes limit, std::vector<Road>& roads) {
    roads.assign(specs.size(), Road{});
    std::vector<json> preparations;
    for (const auto& spec : specs) {
      const auto prepared = user("workflow_prepare",
                                 {{"workflow", spec.workflow}, {"steps", spec.steps}, {"timeoutSeconds", 3600}});
      ASSERT_THAT(prepared, Succeeds()) << spec.workflow;
      preparations.push_back((*prepared)["id"]);
    }
    std::vector<json> states(specs.size());
    const auto preparing = [](const json& state) {
      return state.is_null() || state.contains("error") || state.value("state", "") == "running" ||
             state.value("state", "") == "queued";
    };
    ASSERT_TRUE(::zelqa::testing::eventually(
        [&] {
          bool all = true;
          for (std::size_t i = 0; i < specs.size(); ++i) {
            if (!preparing(states[i])) continue;
            const auto status = user("workflow_prepare_status", {{"id", preparations[i]}});
            states[i] = status ? *status : json{{"error", status.error().message}};
            all = all && !preparing(states[i]);
          }
          return all;
        },
        limit, std::chrono::milliseconds(500)))
        << json(states).dump();
    for (std::size_t i = 0; i < specs.size(); ++i)
      ASSERT_EQ(states[i]["state"], "complete") << specs[i].workflow << " " << states[i].dump();

    std::vector<json> planned;
    for (const auto& spec : specs) {
      const json body = {{"workflow", spec.workflow}, {"source", spec.workflow}, {"input", "."},
                         {"cpu", 2},                  {"memoryMb", 4096},      {"timeoutSeconds", 3600},
                         {"steps", spec.steps},       {"configs", spec.configs}};
      const auto plan = user("workflow_plan", body);
      ASSERT_THAT(plan, Succeeds()) << spec.workflow;
      planned.push_back(*plan);
    }
    // Each road's plan, then its task, as the workflow page lists them.
    const auto listed = [&](const std::function<bool(std::size_t, const json&)>& wanted) {
      return ::zelqa::testing::eventually(
          [&] {
            const auto rows = user("workflow_plans");
            if (!rows) return false;
            bool all = true;
            for (std::size_t i = 0; i < specs.size(); ++i) {
              bool found = false;
              for (const auto& each : *rows)
                if (each["plan"].value("workflow", "") == specs[i].workflow && wanted(i, each)) {
                  roads[i].row = each;
                  found = true;
                  break;
                }
              all = all && found;
            }
            return all;
          },
          limit, std::chrono::milliseconds(1000));
    };
    const auto rows_text = [&] {
      json rows = json::array();
      for (const auto& road : roads) rows.push_back(road.row);
      return rows.dump();
    };
    // A plan whose preparation failed ends the wait too, and the road with its cause.
    ASSERT_TRUE(listed([](std::size_t, const json& each) {
      return !each.value("digest", "").empty() || each.value("state", "") == "preparation_failed";
    })) << json(planned).dump()
        << rows_text();
    for (std::size_t i = 0; i < specs.size(); ++i)
      ASSERT_FALSE(roads[i].row.value("digest", "").empty())
          << specs[i].workflow << " " << roads[i].row.dump();
    std::vector<std::string> plan_ids;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const json& row = roads[i].row;
      ASSERT_THAT(user("workflow_confirm", {{"id", row["plan"]["id"]},
                                            {"digest", row["digest"]},
                                            {"intent", {{"source", "user"}, {"executionRequested", true}}}}),
                  Succeeds())
          << specs[i].workflow;
      plan_ids.push_back(row["plan"]["id"]);
    }
    ASSERT_TRUE(listed([&](std::size_t i, const json& each) {
      const json& task = each["task"];
      const std::string done = task.is_object() ? task.value("state", "") : "";
      return each["plan"].value("id", "") == plan_ids[i] &&
             (done == "complete" || done == "failed" || done == "partial" || done == "cancelled");
    })) << rows_text();
    for (const auto& road : roads) {
      const json& row = road.row;
      if (row["task"]["state"] == "complete") continue;
      // What the task's steps said, for the failure's cause.
      for (const auto& entry : fs::recursive_directory_iterator(remote_home_ / "zelqa"))
        if (entry.path().string().find(row["task"]["id"].get<std::string>()) != std::string::npos &&
            (entry.path().extension() == ".log" || entry.path().filename() == "scheduler.log")) {
          const std::string text = ::zelqa::testing::read_text(entry.path());
          std::cerr << "== " << entry.path() << "\n" << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
        }
    }
    for (std::size_t i = 0; i < specs.size(); ++i) {
      Road& road = roads[i];
      const json& row = road.row;
      ASSERT_EQ(row["task"]["state"], "complete") << specs[i].workflow << " " << row["task"].dump();
      const auto result = user("workflow_result", {{"id", row["task"]["id"]}});
      ASSERT_THAT(result, Succeeds()) << specs[i].workflow;
      road.result = *result;
      for (const auto& entry : fs::recursive_directory_iterator(remote_home_ / "zelqa"))
        if (entry.path().filename() == "workflow-result.json" &&
            entry.path().parent_path().parent_path().filename() == row["task"]["id"].get<std::string>())
          road.output = entry.path().parent_path();
      ASSERT_FALSE(road.output.empty()) << specs[i].workflow << ": the task's output folder was not found";
    }
  }

  // One road alone; see run_roads.
  void run_road(const std::string& workflow, const std::vector<std::string>& steps, const json& configs,
                std::chrono::minutes limit, Road& road) {
    std::vector<Road> roads;
    ASSERT_NO_FATAL_FAILURE(run_roads({{workflow, steps, configs}}, limit, roads));
    road = std::move(roads[0]);
  }

  // The genomic prediction road, and the metagenome road beside it; below.
  void genomic_prediction_roads(bool with_metagenome);
};

// The agent's plan reaches the runner as the desktop's deferred plan, which
// the runner accepts only from the desktop; on a cluster's login node a batch
// job makes it, and the page's inbox gets the plan under the job's operation
// while it is being prepared. No environment is prepared on this server, so
// the batch job ends the preparation with the missing environment, which the
// server's plan list then shows.
TEST_F(PersonalComputeOnCluster, InboxGetsTheAgentsDeferredPlan) {
  ASSERT_THAT(user("server_placement", {{"mode", "cluster"}, {"confirmation", "集群登录节点"}}),
              Succeeds());
  const json catalog = json::parse(workflow_catalog_text());
  const std::string workflow = catalog["workflows"][0]["id"];
  const json body = {{"workflow", workflow}, {"context", {{"sessionId", kSession}}}};
  const auto planned = agent("workflow_plan", body);
  ASSERT_THAT(planned, Succeeds());
  EXPECT_EQ((*planned)["state"], "preparing") << planned->dump();
  EXPECT_EQ((*planned)["confirmed"], false) << planned->dump();
  const std::string operation = planned->value("operationId", "");
  EXPECT_THAT(operation, ::testing::MatchesRegex("[0-9a-f-]{36}"));
  EXPECT_EQ(copies_, 1);

  const json inbox =
      json::parse(::zelqa::testing::read_text(folder_ / "account" / "workflow-inbox.json"));
  EXPECT_EQ(inbox["id"], operation);
  EXPECT_EQ(inbox["host"], kServerId);
  EXPECT_EQ(inbox["state"], "preparing");
  EXPECT_EQ(inbox["workflow"], workflow);
  EXPECT_EQ(inbox["selection"], body);
  EXPECT_THAT(
      personal_compute_operation(links_, "", "workflow_inbox", json::object(), true, std::nullopt),
      ::zelqa::testing::HoldsValue(inbox));

  // The batch job ends: the plan list shows the preparation failed for the
  // missing environment (and the job leaves nothing running in the home the
  // test removes).
  json row;
  const auto deadline = std::chrono::steady_clock::now() + ::zelqa::testing::kHangLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto plans = user("workflow_plans");
    ASSERT_THAT(plans, Succeeds());
    row = nullptr;
    for (const auto& each : *plans)
      if (each["plan"].value("id", "") == operation) row = each;
    if (row.is_object() && row.value("state", "") != "preparing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(row.is_object()) << "the preparation is not among the plans";
  EXPECT_EQ(row["state"], "preparation_failed") << row.dump();
  EXPECT_THAT(row.value("detail", ""), ::testing::HasSubstr("先选择并检查此流程的运行环境"))
      << row.dump();
}

// The chromatin workflows, each on its own simulated experiment in the
// account's home, all three at once: prepared, planned (by a batch job, as on
// a cluster's login node), confirmed by the user and run through Slurm from
// the reads to the report: the upstream pipeline, then the default steps (consensus regions,
// counts, sample QC, report), each reading the earlier steps' results.
TEST_F(PersonalComputeOnCluster, ChromatinWorkflowsRunFromReadsToReportThroughSlurm) {
  // A run on real tools waits for them; only a hang outlasts this.
  constexpr auto kRoadLimit = std::chrono::minutes(25);
  const std::string login = account_["user"];
  // The runtime a fresh account gets, with the conda stand-in that installs
  // this machine's tools.
  ASSERT_TRUE(::zelqa::testing::seed_micromamba_runtime(remote_home_, login));
  ASSERT_THAT(user("server_placement", {{"mode", "cluster"}, {"confirmation", "集群登录节点"}}),
              Succeeds());
  const std::vector<std::string> workflows = {"atacseq", "chipseq", "cutandrun"};
  json sources = json::object();
  std::vector<RoadSpec> specs;
  std::map<std::string, json> truths;
  for (const std::string& workflow : workflows) {
    const fs::path data = remote_home_ / ("zelqa-road-" + workflow);
    fs::remove_all(data);
    const auto made = ::zelqa::testing::run_process(
        {"runuser", "-u", login, "--", "python3",
         ::zelqa::testing::source_path("tests/remote/workflows/chromatin/simulate.py"), data.string(),
         "--assay", workflow, "--pairs", "8000"});
    ASSERT_EQ(made.exit_code, 0) << workflow << ": " << made.stderr_text;
    truths[workflow] = json::parse(::zelqa::testing::read_text(data / "truth.json"));
    sources[workflow] = data.string();
    std::vector<std::string> steps = {workflow + "_upstream"};
    for (const char* step : {"_regions", "_count", "_sample_qc", "_report"}) steps.push_back(workflow + step);
    specs.push_back(
        {workflow, steps,
         {{workflow + "_upstream", {{"input", "samplesheet.csv"}, {"fasta", "genome.fa"}, {"gtf", "genes.gtf"}}}}});
  }
  ASSERT_THAT(user("configure", {{"sources", sources}}), Succeeds());
  std::vector<Road> roads;
  ASSERT_NO_FATAL_FAILURE(run_roads(specs, kRoadLimit, roads));

  for (std::size_t index = 0; index < workflows.size(); ++index) {
    const std::string& workflow = workflows[index];
    SCOPED_TRACE(workflow);
    const fs::path data = sources[workflow].get<std::string>();
    const json& truth = truths[workflow];
    const Road& road = roads[index];
    const fs::path& output = road.output;

    // Every step's promised results are listed with the run's result, and
    // what the steps handed on holds together: the counts have one column
    // per target library (the control only called peaks against), and the
    // consensus regions cover most planted peaks.
    std::set<std::string> files;
    for (const auto& file : road.result["files"]) files.insert(file["path"].get<std::string>());
    for (const std::string promised :
         {"_upstream/libraries.tsv", "_regions/regions.bed", "_count/counts.tsv", "_count/samples.csv",
          "_sample_qc/pca.pdf", "_sample_qc/sample_correlation.tsv", "_report/report.html"})
      EXPECT_TRUE(files.contains(workflow + promised)) << workflow + promised << " " << road.result.dump();
    const std::string counts = ::zelqa::testing::read_text(output / (workflow + "_count") / "counts.tsv");
    const std::string header = counts.substr(0, counts.find('\n'));
    for (const char* library : {"control_REP1", "control_REP2", "treated_REP1", "treated_REP2"})
      EXPECT_NE(header.find(library), std::string::npos) << header;
    EXPECT_EQ(header.find("input_REP1"), std::string::npos) << header;
    EXPECT_EQ(header.find("igg_REP1"), std::string::npos) << header;
    std::istringstream regions(::zelqa::testing::read_text(output / (workflow + "_regions") / "regions.bed"));
    std::vector<std::tuple<std::string, long, long>> found;
    std::string chrom;
    long start = 0, end = 0;
    for (std::string line; std::getline(regions, line);) {
      std::istringstream fields(line);
      if (line.starts_with('#') || !(fields >> chrom >> start >> end)) continue;
      found.emplace_back(chrom, start, end);
    }
    int covered = 0;
    for (const auto& peak : truth["peaks"])
      covered += std::ranges::any_of(found, [&](const auto& region) {
        const auto& [c, s, e] = region;
        return c == peak["chrom"] && s <= peak["summit"].get<long>() && peak["summit"].get<long>() < e;
      });
    EXPECT_GE(covered, 20) << "of " << truth["peaks"].size() << " planted peaks";
    EXPECT_LE(found.size(), truth["peaks"].size() + 6) << "regions beyond the planted peaks";
    fs::remove_all(data);
  }
}

// Rows of a tab-separated table with a header, as {column: value}.
std::vector<std::map<std::string, std::string>> tsv_rows(const fs::path& path) {
  std::istringstream text(::zelqa::testing::read_text(path));
  const auto fields = [](const std::string& line) {
    std::vector<std::string> found;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) found.push_back(cell);
    return found;
  };
  std::string line;
  std::getline(text, line);
  const std::vector<std::string> header = fields(line);
  std::vector<std::map<std::string, std::string>> rows;
  while (std::getline(text, line)) {
    if (line.empty()) continue;
    const auto cells = fields(line);
    std::map<std::string, std::string>& row = rows.emplace_back();
    for (std::size_t i = 0; i < header.size() && i < cells.size(); ++i) row[header[i]] = cells[i];
  }
  return rows;
}

// The methylation workflow on a simulated bisulfite experiment (simulate.py:
// two groups of three libraries, planted CpG levels and six planted
// differentially methylated regions) in the account's home: prepared, planned
// by a batch job, confirmed and run through Slurm from the reads to the
// report with every step, the default ones (the upstream pipeline, coverage
// QC, sample QC, heatmap, report) and the optional ones (DMRs, their
// annotation and enrichment), each reading the earlier steps' results.
TEST_F(PersonalComputeOnCluster, MethylationWorkflowRunsFromReadsToReportThroughSlurm) {
  // A run on real tools waits for them; only a hang outlasts this.
  constexpr auto kRoadLimit = std::chrono::minutes(25);
  // A kind of planted region's CpGs (background, gene bodies, islands,
  // intermediate blocks, differential regions) read, per group, this close
  // to their planted level on average (about ten reads a CpG a library; the
  // pipeline run by hand on these reads stays within 0.006).
  constexpr double kKindBias = 0.03;
  // A CpG's group mean (three libraries) from its planted level, on average
  // over the CpGs (0.048 by hand).
  constexpr double kSiteError = 0.08;
  // Called regions that overlap no planted one.
  constexpr int kStrayRegions = 2;
  const std::string workflow = "methylseq";
  const std::string login = account_["user"];
  ASSERT_TRUE(::zelqa::testing::seed_micromamba_runtime(remote_home_, login));
  ASSERT_THAT(user("server_placement", {{"mode", "cluster"}, {"confirmation", "集群登录节点"}}),
              Succeeds());
  const fs::path data = remote_home_ / "zelqa-road-methylseq";
  fs::remove_all(data);
  const auto made = ::zelqa::testing::run_process(
      {"runuser", "-u", login, "--", "python3",
       ::zelqa::testing::source_path("tests/remote/workflows/methyl/simulate.py"), data.string(),
       "--coverage", "12", "--sheet-groups"});
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  const json truth = json::parse(::zelqa::testing::read_text(data / "truth.json"));
  ASSERT_THAT(user("configure", {{"sources", {{workflow, data.string()}}}}), Succeeds());

  const json catalog = json::parse(workflow_catalog_text());
  json nodes;
  for (const auto& each : catalog["workflows"])
    if (each["id"] == workflow) nodes = each["nodes"];
  ASSERT_TRUE(nodes.is_array()) << "no " << workflow << " in the catalogue";
  std::vector<std::string> steps;
  for (const auto& node : nodes) steps.push_back(node["id"]);
  ASSERT_EQ(steps.size(), 8u);
  Road road;
  ASSERT_NO_FATAL_FAILURE(run_road(
      workflow, steps,
      {{"methylseq_upstream", {{"input", "samplesheet.csv"}, {"fasta", "genome.fa"}}},
       {"methylseq_coverage_qc", {{"min_coverage", 5}}},
       {"methylseq_dmr", {{"sample_groups", "design.csv"}, {"control", "control"}, {"treatment", "treated"}}},
       {"methylseq_annotation", {{"gtf", "genes.gtf"}}},
       {"methylseq_enrich", {{"gene_sets", "gene_terms.tsv"}}}},
      kRoadLimit, road));
  const fs::path& output = road.output;

  // Every step's promised results are listed with the run's result.
  std::set<std::string> files;
  for (const auto& file : road.result["files"]) files.insert(file["path"].get<std::string>());
  for (const auto& node : nodes)
    for (const auto& promised : node["contract"]["required_outputs"])
      EXPECT_TRUE(files.contains(node["id"].get<std::string>() + "/" + promised.get<std::string>()))
          << node["id"] << "/" << promised << " " << road.result.dump();

  // The CpG levels the upstream step measured carry the planted ones: the
  // last planted layer over a CpG gives its level per group.
  const json& layers = truth["levels"]["layers"];
  const auto planted = [&](const std::string& chrom, long position, const std::string& group) {
    std::pair<std::string, double> found{"background", truth["levels"]["background"].get<double>()};
    for (const auto& layer : layers)
      if (layer["chrom"] == chrom && layer["start"].get<long>() < position &&
          position <= layer["end"].get<long>())
        found = {layer["kind"], layer[group].get<double>()};
    return found;
  };
  const auto matrix = tsv_rows(output / "methylseq_coverage_qc" / "methylation_matrix.tsv");
  EXPECT_GT(matrix.size(), truth["cpg_count"].get<std::size_t>() / 2);
  std::map<std::pair<std::string, std::string>, std::pair<double, int>>
      bias;  // (group, kind) -> (sum, n)
  double site_error = 0;
  int sites = 0;
  for (const auto& site : matrix) {
    const std::string& name = site.at("site");
    const auto colon = name.rfind(':');
    const std::string chrom = name.substr(0, colon);
    const long position = std::stol(name.substr(colon + 1));
    for (const std::string group : {"control", "treated"}) {
      const auto [kind, level] = planted(chrom, position, group);
      double sum = 0;
      for (int replicate = 1; replicate <= 3; ++replicate) {
        const std::string library = group + "_REP" + std::to_string(replicate);
        ASSERT_TRUE(site.contains(library)) << library;
        const double beta = std::stod(site.at(library));
        sum += beta;
        auto& [total, count] = bias[{group, kind}];
        total += beta - level;
        ++count;
      }
      site_error += std::abs(sum / 3 - level);
      ++sites;
    }
  }
  for (const auto& [key, value] : bias) {
    const auto& [group, kind] = key;
    EXPECT_LT(std::abs(value.first / value.second), kKindBias) << group << " " << kind;
  }
  EXPECT_EQ(bias.size(), 10u) << "every kind of planted region in both groups";
  ASSERT_GT(sites, 0);
  EXPECT_LT(site_error / sites, kSiteError);

  // DSS calls each planted region with its direction, and few others; the
  // annotation names the planted region's gene, and the enrichment the term
  // their genes share.
  std::vector<std::tuple<std::string, long, long, std::string>> called;
  {
    std::istringstream bed(::zelqa::testing::read_text(output / "methylseq_dmr" / "dmr.bed"));
    for (std::string line; std::getline(bed, line);) {
      std::istringstream fields(line);
      std::string chrom, name, score, strand, direction;
      long start = 0, end = 0;
      if (fields >> chrom >> start >> end >> name >> score >> strand >> direction)
        called.emplace_back(chrom, start, end, direction);
    }
  }
  const auto overlaps = [](const json& dmr, const std::string& chrom, long start, long end) {
    return dmr["chrom"] == chrom && start < dmr["end"].get<long>() &&
           dmr["start"].get<long>() < end;
  };
  for (const auto& dmr : truth["dmrs"]) {
    int right = 0, wrong = 0;
    for (const auto& [chrom, start, end, direction] : called)
      if (overlaps(dmr, chrom, start, end)) ++(direction == dmr["direction"] ? right : wrong);
    EXPECT_GT(right, 0) << dmr.dump();
    EXPECT_EQ(wrong, 0) << dmr.dump();
  }
  int stray = 0;
  for (const auto& [chrom, start, end, direction] : called) {
    bool planted_there = false;
    for (const auto& dmr : truth["dmrs"])
      planted_there = planted_there || overlaps(dmr, chrom, start, end);
    stray += !planted_there;
  }
  EXPECT_LE(stray, kStrayRegions) << "of " << called.size() << " called regions";
  for (const auto& annotated : tsv_rows(output / "methylseq_annotation" / "annotated_dmr.tsv")) {
    for (const auto& dmr : truth["dmrs"]) {
      if (overlaps(dmr, annotated.at("chrom"), std::stol(annotated.at("start")),
                   std::stol(annotated.at("end")))) {
        EXPECT_EQ(annotated.at("gene_id"), dmr["gene"]) << dmr.dump();
      }
    }
  }
  const std::string enrichment =
      ::zelqa::testing::read_text(output / "methylseq_enrich" / "go_enrichment.tsv");
  EXPECT_NE(enrichment.find(truth["planted_term"]["id"].get<std::string>()), std::string::npos)
      << enrichment;
  fs::remove_all(data);
}

// The adjusted Rand index of two labellings of the same items: 1 when they
// group the items alike, about 0 for unrelated ones.
double adjusted_rand_index(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::map<std::pair<std::string, std::string>, double> both;
  std::map<std::string, double> rows, columns;
  for (std::size_t i = 0; i < first.size(); ++i) {
    ++both[{first[i], second[i]}];
    ++rows[first[i]];
    ++columns[second[i]];
  }
  const auto pairs = [](double n) { return n * (n - 1) / 2; };
  double index = 0, row_sum = 0, column_sum = 0;
  for (const auto& [key, n] : both) index += pairs(n);
  for (const auto& [key, n] : rows) row_sum += pairs(n);
  for (const auto& [key, n] : columns) column_sum += pairs(n);
  const double expected = row_sum * column_sum / pairs(static_cast<double>(first.size()));
  return (index - expected) / ((row_sum + column_sum) / 2 - expected);
}

// The single-cell and spatial workflows' default steps on simulated count
// matrices (simulate.py: planted cell types with their markers, low-quality
// cells and doublets in two samples of one batch, since the default steps
// integrate no batches; a grid of spots with planted domains)
// in the account's home: prepared, planned by a batch job, confirmed and run
// through Slurm from the matrices to the report, each step reading the
// earlier steps' AnnData.
TEST_F(PersonalComputeOnCluster, CellWorkflowsRunFromMatricesToReportsThroughSlurm) {
  // A run on real tools waits for them; only a hang outlasts this.
  constexpr auto kRoadLimit = std::chrono::minutes(25);
  // Clusters against the planted types of the cells that passed QC (the
  // stage tests see about 0.9 on these data), and domains against the
  // planted domains.
  constexpr double kTypeAgreement = 0.7;
  constexpr double kDomainAgreement = 0.6;
  const std::string login = account_["user"];
  ASSERT_TRUE(::zelqa::testing::seed_micromamba_runtime(remote_home_, login));
  ASSERT_THAT(user("server_placement", {{"mode", "cluster"}, {"confirmation", "集群登录节点"}}),
              Succeeds());
  const std::map<std::string, std::vector<std::string>> simulated = {
      {"singlecell", {"--kind", "singlecell", "--cells", "1000", "--genes", "800", "--samples", "2"}},
      {"spatial", {"--kind", "spatial", "--grid", "24", "--genes", "600", "--samples", "1"}}};
  json sources = json::object();
  for (const auto& [workflow, options] : simulated) {
    const fs::path data = remote_home_ / ("zelqa-road-" + workflow);
    fs::remove_all(data);
    std::vector<std::string> argv = {"runuser", "-u", login, "--", "python3",
                                     ::zelqa::testing::source_path("tests/remote/workflows/cells/simulate.py"),
                                     data.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto made = ::zelqa::testing::run_process(argv);
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
    sources[workflow] = data.string();
  }
  ASSERT_THAT(user("configure", {{"sources", sources}}), Succeeds());

  const json catalog = json::parse(workflow_catalog_text());
  const auto truth_of = [&](const std::string& workflow) {
    std::map<std::string, std::map<std::string, std::string>> cells;
    for (auto& row : tsv_rows(fs::path(sources[workflow].get<std::string>()) / "truth_cells.tsv"))
      cells[row["obs_name"]] = row;
    return cells;
  };
  const std::vector<std::string> workflows = {"singlecell", "spatial"};
  std::map<std::string, json> entries;
  std::vector<RoadSpec> specs;
  for (const auto& workflow : workflows) {
    for (const auto& each : catalog["workflows"])
      if (each["id"] == workflow) entries[workflow] = each;
    ASSERT_TRUE(entries[workflow]["defaultSteps"].is_array()) << "no " << workflow << " in the catalogue";
    specs.push_back({workflow, entries[workflow]["defaultSteps"],
                     {{workflow + "_prepare", {{"matrix", "matrix"}, {"sample_sheet", "samples.csv"}}}}});
  }
  std::vector<Road> roads;
  ASSERT_NO_FATAL_FAILURE(run_roads(specs, kRoadLimit, roads));
  for (std::size_t i = 0; i < workflows.size(); ++i) {
    const std::string& workflow = workflows[i];
    SCOPED_TRACE(workflow);
    const json& entry = entries[workflow];
    const std::vector<std::string>& steps = specs[i].steps;
    const Road& road = roads[i];

    // Every step's promised results are listed with the run's result.
    std::set<std::string> files;
    for (const auto& file : road.result["files"]) files.insert(file["path"].get<std::string>());
    for (const auto& node : entry["nodes"]) {
      const std::string id = node["id"];
      if (std::ranges::find(steps, id) == steps.end()) continue;
      for (const auto& promised : node["contract"]["required_outputs"])
        EXPECT_TRUE(files.contains(id + "/" + promised.get<std::string>())) << id << "/" << promised;
    }
    const std::string report = ::zelqa::testing::read_text(road.output / (workflow + "_report") / "report.html");
    for (const auto& plot : workflow == "singlecell" ? std::vector<std::string>{"umap_clusters", "marker_dotplot"}
                                                     : std::vector<std::string>{"spatial_clusters", "umap_clusters"})
      EXPECT_NE(report.find(plot), std::string::npos) << plot;

    // The clusters (and the spatial domains) carry the planted groups of the
    // cells that passed QC.
    const auto truth = truth_of(workflow);
    const auto agreement = [&](const fs::path& table, const std::string& key, const std::string& column,
                               const std::string& planted) {
      std::vector<std::string> found, expected;
      for (auto& row : tsv_rows(table)) {
        const auto cell = truth.find(row[key]);
        if (cell == truth.end() || cell->second.at("doublet") == "1" || cell->second.at("low_quality") == "1")
          continue;
        found.push_back(row.at(column));
        expected.push_back(cell->second.at(planted));
      }
      EXPECT_GT(found.size(), truth.size() / 2) << table;
      return adjusted_rand_index(found, expected);
    };
    EXPECT_GE(agreement(road.output / (workflow + "_cluster") / "clusters.tsv", "cell", "leiden", "type"),
              kTypeAgreement);
    if (workflow == "spatial") {
      EXPECT_GE(agreement(road.output / "spatial_domains" / "domains.tsv", "spot", "domain", "domain"),
                kDomainAgreement);
    }
    fs::remove_all(sources[workflow].get<std::string>());
  }
}


// Pearson's correlation of two series of the same length.
double pearson(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mx += x[i] / n;
    my += y[i] / n;
  }
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

// The genomic prediction workflow (both steps) on simulated genotypes
// (easygs/simulate.py: 300 individuals, 1,000 SNPs in founder-haplotype
// blocks with known effects, h² 0.5, 60 individuals without a phenotype,
// planted bad markers) and, `with_metagenome`, the metagenome workflow's
// default steps on a simulated abundance table (metagenome/simulate.py
// --table: two groups of six samples, planted taxa four times more and less
// abundant), in the account's home: prepared, planned by a batch job,
// confirmed and run through Slurm side by side, each step reading the
// earlier steps' results.
void PersonalComputeOnCluster::genomic_prediction_roads(bool with_metagenome) {
  // A run on real tools waits for them; only a hang outlasts this.
  constexpr auto kRoadLimit = std::chrono::minutes(25);
  // The stage tests' bounds: the cross-validated accuracy within this of
  // Daetwyler's expectation, and the breeding values of the unphenotyped
  // individuals at least this correlated with their true ones (0.77
  // expected).
  constexpr double kAccuracyMargin = 0.1;
  constexpr double kUnphenotypedAgreement = 0.6;
  // The planted groups differ: PERMANOVA's p-value on Bray-Curtis (999
  // permutations; the stage test sees the same bound on these data).
  constexpr double kGroupsDiffer = 0.01;
  const std::string login = account_["user"];
  ASSERT_TRUE(::zelqa::testing::seed_micromamba_runtime(remote_home_, login));
  ASSERT_THAT(user("server_placement", {{"mode", "cluster"}, {"confirmation", "集群登录节点"}}),
              Succeeds());
  const std::string genomic = "easygs_genomic_prediction";
  const std::string metagenome = "metagenome";
  std::map<std::string, std::vector<std::string>> simulated = {
      {genomic, {::zelqa::testing::source_path("tests/remote/workflows/easygs/simulate.py")}}};
  std::vector<std::string> workflows = {genomic};
  if (with_metagenome) {
    simulated[metagenome] = {
        ::zelqa::testing::source_path("tests/remote/workflows/metagenome/simulate.py"), "--table"};
    workflows.push_back(metagenome);
  }
  json sources = json::object();
  for (const auto& [workflow, options] : simulated) {
    const fs::path data = remote_home_ / ("zelqa-road-" + workflow);
    fs::remove_all(data);
    std::vector<std::string> argv = {"runuser", "-u",       login,        "--",
                                     "python3", options[0], data.string()};
    argv.insert(argv.end(), options.begin() + 1, options.end());
    const auto made = ::zelqa::testing::run_process(argv);
    ASSERT_EQ(made.exit_code, 0) << workflow << ": " << made.stderr_text;
    sources[workflow] = data.string();
  }
  ASSERT_THAT(user("configure", {{"sources", sources}}), Succeeds());

  const json catalog = json::parse(workflow_catalog_text());
  const std::map<std::string, json> configs = {
      {genomic,
       {{"easygs_prepare", {{"genotype", "genotypes.vcf.gz"}, {"phenotype", "phenotypes.csv"}}},
        {"easygs_rrblup", {{"trait", "yield"}, {"repeats", 3}}}}},
      {metagenome,
       {{"metagenome_prepare", {{"profiles", "abundance.tsv"}, {"metadata", "metadata.csv"}}}}}};
  std::map<std::string, json> entries;
  std::vector<RoadSpec> specs;
  for (const auto& workflow : workflows) {
    for (const auto& each : catalog["workflows"])
      if (each["id"] == workflow) entries[workflow] = each;
    ASSERT_TRUE(entries[workflow]["defaultSteps"].is_array())
        << "no " << workflow << " in the catalogue";
    specs.push_back({workflow, entries[workflow]["defaultSteps"], configs.at(workflow)});
  }
  ASSERT_EQ(specs[0].steps, (std::vector<std::string>{"easygs_prepare", "easygs_rrblup"}));
  std::vector<Road> roads;
  ASSERT_NO_FATAL_FAILURE(run_roads(specs, kRoadLimit, roads));

  for (std::size_t i = 0; i < workflows.size(); ++i) {
    SCOPED_TRACE(workflows[i]);
    // Every step's promised results are listed with the run's result.
    std::set<std::string> files;
    for (const auto& file : roads[i].result["files"]) files.insert(file["path"].get<std::string>());
    for (const auto& node : entries[workflows[i]]["nodes"]) {
      const std::string id = node["id"];
      if (std::ranges::find(specs[i].steps, id) == specs[i].steps.end()) continue;
      for (const auto& promised : node["contract"]["required_outputs"])
        EXPECT_TRUE(files.contains(id + "/" + promised.get<std::string>()))
            << id << "/" << promised;
    }
  }

  // The preparation dropped the planted bad markers and kept the rest; the
  // prediction's accuracy is what the heritability and the training size
  // allow (Daetwyler: sqrt(N h² / (N h² + Me)) · sqrt(h²), N four fifths of
  // the phenotyped individuals, Me the simulated segments).
  const fs::path& genotyped = roads[0].output;
  const json truth = json::parse(
      ::zelqa::testing::read_text(fs::path(sources[genomic].get<std::string>()) / "truth.json"));
  std::map<std::string, std::string> prepared, predicted;
  for (auto& row : tsv_rows(genotyped / "easygs_prepare" / "prepare_summary.tsv"))
    prepared[row["item"]] = row["value"];
  for (auto& row : tsv_rows(genotyped / "easygs_rrblup" / "prediction_summary.tsv"))
    predicted[row["item"]] = row["value"];
  EXPECT_EQ(prepared["markers_kept"], "1000");
  EXPECT_EQ(prepared["markers_removed_missing"], "5");
  EXPECT_EQ(prepared["markers_removed_maf"], "5");
  const double h2 = truth["h2"].get<double>();
  ASSERT_TRUE(predicted.contains("phenotyped") && predicted.contains("accuracy_mean"));
  const double training = std::stod(predicted["phenotyped"]) * 4 / 5;
  const double segments = truth["segments"].get<double>();
  const double expected = std::sqrt(training * h2 / (training * h2 + segments)) * std::sqrt(h2);
  EXPECT_NEAR(std::stod(predicted["accuracy_mean"]), expected, kAccuracyMargin);

  // The breeding values of the individuals without a phenotype follow their
  // true ones.
  std::map<std::string, double> gebv;
  for (auto& row : tsv_rows(genotyped / "easygs_rrblup" / "breeding_values.tsv"))
    gebv[row["id"]] = std::stod(row["gebv"]);
  const std::set<std::string> unphenotyped = truth["unphenotyped"].get<std::set<std::string>>();
  std::vector<double> found, planted;
  for (std::size_t i = 0; i < truth["ids"].size(); ++i) {
    const std::string id = truth["ids"][i];
    if (!unphenotyped.contains(id)) continue;
    ASSERT_TRUE(gebv.contains(id)) << id;
    found.push_back(gebv[id]);
    planted.push_back(truth["breeding"][i].get<double>());
  }
  ASSERT_EQ(found.size(), unphenotyped.size());
  EXPECT_GT(pearson(found, planted), kUnphenotypedAgreement);

  // The metagenome's groups differ as planted, and its report gathers the
  // steps before it.
  if (with_metagenome) {
    const fs::path& profiled = roads[1].output;
    std::map<std::string, std::map<std::string, std::string>> tests;
    for (auto& row : tsv_rows(profiled / "metagenome_beta" / "permanova.tsv"))
      tests[row["test"]] = row;
    ASSERT_TRUE(tests.contains("PERMANOVA"));
    EXPECT_LT(std::stod(tests["PERMANOVA"]["pvalue"]), kGroupsDiffer);
    const std::string report =
        ::zelqa::testing::read_text(profiled / "metagenome_report" / "report.html");
    for (const char* figure : {"composition", "alpha_diversity", "pcoa", "heatmap"})
      EXPECT_NE(report.find(figure), std::string::npos) << figure;
  }
  for (const auto& workflow : workflows) fs::remove_all(sources[workflow].get<std::string>());
}

TEST_F(PersonalComputeOnCluster, GenomicPredictionAndMetagenomeRunThroughSlurm) {
  genomic_prediction_roads(true);
}

}  // namespace
}  // namespace zelqa::remote::compute
