// The runner builder: the assembled text is the same in every build and loads
// in the account's Python with its attachments, its SHA-256 names it and its
// gzip round-trips (characters split between the pipe's pieces included),
// compression faults of the Node child are reported without blocking, and a
// process builds at most once, remembering an error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "remote/compute/workflow_catalog.h"
#include "remote/compute/workflow_runner_builder.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::compute {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string node() { return testing::node_on_path(); }

// An executable file standing in for Node.
fs::path fake_node(const fs::path& folder, const std::string& body) {
  const fs::path path = folder / "node";
  testing::write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// The compressed form decompressed by Python's gzip: the bytes it holds.
std::string gunzip(const std::string& compressed) {
  const auto run = testing::run_process(
      {"/usr/bin/python3", "-c",
       "import base64, gzip, sys; "
       "sys.stdout.buffer.write(gzip.decompress(base64.b64decode(sys.stdin.read())))"},
      {.stdin_text = compressed});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  return run.stdout_text;
}

// Two builds, one in this process and one in a fresh one, give the same
// bytes; the compressed form holds exactly the text its SHA-256 names.
TEST(RunnerBuild, IsByteIdenticalAcrossBuildsAndItsGzipRoundTrips) {
  const auto first = build_workflow_runner(node());
  ASSERT_THAT(first, testing::Succeeds());
  const std::string text = assemble_workflow_runner(embedded_runner_sources());
  EXPECT_EQ(first->sha256, base::sha256_hex(text));
  EXPECT_EQ(gunzip(first->compressed), text);

  const auto again = testing::run_process({ZELQA_RUNNER_BUILD_DRIVER, node()});
  ASSERT_EQ(again.exit_code, 0) << again.stderr_text;
  const json other = json::parse(again.stdout_text);
  EXPECT_EQ(other["sha256"], first->sha256);
  EXPECT_EQ(gunzip(other["compressed"]), text);
}

// The runner reaches Node through a pipe in pieces, whose boundaries fall
// inside the characters of its non-ASCII messages: for characters of two,
// three and four bytes, shifted by none to three bytes, the compressed form
// holds exactly the bytes the SHA-256 names.
TEST(RunnerBuild, CompressesCharactersSplitBetweenPipeReads) {
  for (const std::string character : {"é", "执", "😀"}) {
    for (std::size_t shift = 0; shift < 4; ++shift) {
      SCOPED_TRACE(character + " after " + std::to_string(shift) + " bytes");
      // Several pipe buffers, so that several boundaries fall in the text.
      std::string runner = "#" + std::string(shift, 'x');
      while (runner.size() < 320u * 1024) runner += character;
      const std::vector<detail::NamedText> texts = {{"workflow_runner", runner}};
      const RunnerSources sources{.texts = texts, .runtime = "R", .catalog = "[]"};
      const auto built = build_workflow_runner(node(), sources);
      ASSERT_THAT(built, testing::Succeeds());
      EXPECT_EQ(built->sha256, base::sha256_hex(assemble_workflow_runner(sources)));
      EXPECT_EQ(base::sha256_hex(gunzip(built->compressed)), built->sha256);
    }
  }
}

// The assembled text runs as one module in Python: every module of the list
// is registered under its name, the attachments are in place, and `dispatch`
// answers a request.
TEST(RunnerBuild, LoadsInPythonWithEveryModuleAndAttachment) {
  testing::TempDir folder;
  const RunnerSources sources = embedded_runner_sources();
  testing::write_text(folder / "runner.py", assemble_workflow_runner(sources));
  json modules = json::array();
  for (const auto& entry : sources.texts)
    if (entry.name != "workflow_runner" && entry.name != "DEPENDENCIES" &&
        entry.name != "workflow_adapter")
      modules.push_back(entry.name);
  const std::string probe = R"(
import json, runpy, sys
runner = runpy.run_path(sys.argv[1], run_name="kavrel_runner")
engine, environments = sys.modules["workflow_engine"], sys.modules["workflow_environments"]
try:
    runner["dispatch"]({"action": "no_such_action", "accountRef": "ab" * 32})
    answer = None
except Exception as error:
    answer = str(error)
print(json.dumps({"registered": [name for name in json.loads(sys.argv[2]) if name in sys.modules],
                  "engineHash": engine.ENGINE_HASH, "catalog": engine.CATALOG,
                  "adapter": engine.ADAPTER_SOURCE, "dependencies": environments.DEPENDENCIES,
                  "bootstrap": sys.modules["user_runtime"].BOOTSTRAP_SOURCE, "unsupported": answer}))
)";
  const auto run = testing::run_process(
      {"/usr/bin/python3", "-B", "-c", probe, (folder / "runner.py").string(), modules.dump()},
      {.env = {{"HOME", (folder / "home").string()}}});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const json seen = json::parse(run.stdout_text);
  EXPECT_EQ(seen["registered"], modules);
  EXPECT_EQ(seen["engineHash"], workflow_engine_hash(sources));
  EXPECT_EQ(seen["catalog"], json::parse(workflow_catalog_text()));
  EXPECT_EQ(seen["bootstrap"], sources.runtime);
  std::string dependencies;
  std::string adapter;
  for (const auto& entry : sources.texts) {
    if (entry.name == "DEPENDENCIES") dependencies = entry.text;
    if (entry.name == "workflow_adapter") adapter = entry.text;
  }
  EXPECT_EQ(seen["dependencies"], json::parse(dependencies));
  EXPECT_EQ(seen["adapter"], adapter);
  EXPECT_EQ(seen["unsupported"], "Unsupported action");
  // The main runner is longer than one literal of the embedded texts may be:
  // its pieces join to the file's bytes.
  for (const auto& entry : sources.texts) {
    if (entry.name == "workflow_runner") {
      EXPECT_EQ(entry.text,
                testing::read_text(testing::source_path("src/remote/server/runner/workflow_runner.py")));
    }
  }
}

// Small texts show the layout the server's loader relies on: after the
// loader, each module registered in list order with its text and, for the
// runtime, the steps' requirements and the engine, what is attached once its
// body has run; the main runner last, as plain text.
TEST(RunnerBuild, AssemblesModulesAttachmentsAndMainRunnerInOrder) {
  const std::vector<detail::NamedText> texts = {{"alpha", "A"},
                                                {"user_runtime", "U"},
                                                {"workflow_environments", "E"},
                                                {"workflow_engine", "W"},
                                                {"workflow_runner", "print(1)\n"},
                                                {"DEPENDENCIES", "{}"},
                                                {"workflow_adapter", "X"}};
  const RunnerSources sources{.texts = texts, .runtime = "R", .catalog = "[]"};
  const std::string hash = workflow_engine_hash(sources);
  const auto b64 = [](const std::string& text) { return base::base64_encode(text); };
  const auto module = [&](const std::string& name, const std::string& source, const std::string& attach) {
    return "_zelqa_module('" + name + "','" + b64(source) + "'" + (attach.empty() ? "" : "," + attach) +
           ")\n";
  };
  // An attachment is Python text run in the module's namespace, carried in base64.
  const auto attached = [&](const std::string& statements) {
    return "'" +
           b64("import base64 as _zelqa_b64,json as _zelqa_json\n" + statements +
               "del _zelqa_b64,_zelqa_json\n") +
           "'";
  };
  const std::string expected =
      module("alpha", "A", "") +
      module("user_runtime", "U",
             attached("BOOTSTRAP_SOURCE=_zelqa_b64.b64decode('" + b64("R") + "').decode()\n")) +
      module("workflow_environments", "E",
             attached("DEPENDENCIES=_zelqa_json.loads(_zelqa_b64.b64decode('" + b64("{}") + "'))\n")) +
      module("workflow_engine", "W",
             attached("CATALOG=_zelqa_json.loads(_zelqa_b64.b64decode('" + b64("[]") +
                      "'))\nADAPTER_SOURCE=_zelqa_b64.b64decode('" + b64("X") + "').decode()\nENGINE_HASH='" +
                      hash + "'\n")) +
      "print(1)\n";
  const std::string assembled = assemble_workflow_runner(sources);
  const auto first = assembled.find("_zelqa_module('alpha'");
  ASSERT_NE(first, std::string::npos) << assembled;
  EXPECT_THAT(assembled.substr(0, first), ::testing::StartsWith("import sys,types,base64,json,_thread\n"));
  EXPECT_EQ(assembled.substr(first), expected);
}

// A module runs when a request first uses it: a status runs neither the
// engine nor its catalogue, and an agent's request for a decision of the
// user's own is refused before any module of the workflows runs. What each
// request ran is the list of modules whose bodies ran, in the runner's own
// record.
TEST(RunnerBuild, RunsOnlyTheModulesARequestReaches) {
  testing::TempDir folder;
  testing::write_text(folder / "runner.py", assemble_workflow_runner(embedded_runner_sources()));
  std::filesystem::create_directories(folder / "home");
  const std::string probe = R"(
import json, runpy, sys
runner = runpy.run_path(sys.argv[1], run_name="kavrel_runner")
answers = []
for request in json.loads(sys.argv[2]):
    try:
        answer = {"result": runner["dispatch"](request)}
    except Exception as error:
        answer = {"error": str(error)}
    answer["ran"] = sorted(name for name in runner["_zelqa_texts"] if name not in runner["_zelqa_pending"])
    answers.append(answer)
print(json.dumps(answers))
)";
  const std::string account(64, 'a');
  const json requests = json::array(
      {json::object({{"action", "status"}, {"accountRef", account}}),
       json::object({{"action", "workflow_confirm"}, {"accountRef", account}, {"actor", "agent"}, {"body", json::object()}}),
       json::object({{"action", "workflow_plans"}, {"accountRef", account}, {"body", json::object()}})});
  const auto run = testing::run_process(
      {"/usr/bin/python3", "-B", "-c", probe, (folder / "runner.py").string(), requests.dump()},
      {.env = {{"HOME", (folder / "home").string()}}});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const json answers = json::parse(run.stdout_text);
  ASSERT_TRUE(answers.is_array() && answers.size() == 3u) << run.stdout_text;
  const std::vector<std::string> workflow_modules = {"workflow_engine", "workflow_environments",
                                                     "workflow_preflight", "environment_supervisor"};
  ASSERT_TRUE(answers[0].contains("result")) << answers[0].dump();
  EXPECT_EQ(answers[0]["result"]["version"], 1) << answers[0].dump();
  EXPECT_THAT(answers[0]["ran"], ::testing::IsSupersetOf({"task_controller", "dispatch_table"}));
  EXPECT_THAT(answers[1]["error"].get<std::string>(), ::testing::Not(::testing::IsEmpty()));
  EXPECT_FALSE(answers[1].contains("result")) << answers[1].dump();
  for (int i = 0; i < 2; ++i)
    for (const auto& name : workflow_modules)
      EXPECT_THAT(answers[i]["ran"], ::testing::Not(::testing::Contains(name))) << i;
  // The engine runs once a request reaches it.
  EXPECT_THAT(answers[2]["ran"], ::testing::Contains("workflow_engine")) << answers[2].dump();
}

// A status imports none of the standard modules that cost a short request
// more than its work: the runner's types are for type checkers only, and its
// ids and host name are made and read without the modules that would cost
// their import.
TEST(RunnerBuild, StatusImportsNoCostlyStandardModule) {
  testing::TempDir folder;
  testing::write_text(folder / "runner.py", assemble_workflow_runner(embedded_runner_sources()));
  std::filesystem::create_directories(folder / "home");
  const std::string probe = R"(
import json, sys
# Run as the request program runs it: runpy would import some of these itself.
runner = {"__name__": "kavrel_runner", "__file__": sys.argv[1]}
exec(compile(open(sys.argv[1], "rb").read(), sys.argv[1], "exec"), runner)
answer = runner["dispatch"]({"action": "status", "accountRef": "a" * 64})
costly = ("typing", "dataclasses", "inspect", "ast", "platform", "uuid")
print(json.dumps({"version": answer["version"], "imported": [name for name in costly if name in sys.modules]}))
)";
  const auto run = testing::run_process(
      {"/usr/bin/python3", "-I", "-S", "-B", "-c", probe, (folder / "runner.py").string()},
      {.env = {{"HOME", (folder / "home").string()}}});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const json seen = json::parse(run.stdout_text);
  EXPECT_EQ(seen["version"], 1);
  EXPECT_EQ(seen["imported"], json::array());
}

// The engine hash covers the fifteen texts of the execution code, in their
// order, and nothing else.
TEST(RunnerBuild, EngineHashCoversTheExecutionTextsOnly) {
  const std::vector<std::string> covered = {
      "workflow_engine",   "workflow_runner",        "workflow_adapter",  "workflow_environments",
      "environment_store", "environment_supervisor", "environment_probe", "DEPENDENCIES",
      "conda_runtime",     "user_runtime",           "scheduler_backend", "workflow_preflight",
      "server_workspace",  "workspace_context",      "server_file_ops",   "runner_base",
      "runner_core",       "process_identity",       "workspace_fs",      "task_controller",
      "action_handlers",   "dispatch_table"};
  std::vector<std::string> names = covered;
  // The actions' declaration decides who may ask, not how a plan runs.
  names.insert(names.end(), {"analysis_archive", "protected_paths", "server_setup", "server_delete",
                             "compute_actions"});
  std::vector<std::string> values;
  for (const auto& name : names) values.push_back("text of " + name);
  const auto sources_with = [&](std::size_t changed, std::vector<detail::NamedText>& texts) {
    texts.clear();
    for (std::size_t i = 0; i < names.size(); ++i)
      texts.push_back(
          {names[i], i == changed ? std::string_view("changed") : std::string_view(values[i])});
    return RunnerSources{.texts = texts, .runtime = "R", .catalog = "[]"};
  };
  std::vector<detail::NamedText> texts;
  std::string joined;
  for (std::size_t i = 0; i < covered.size(); ++i) joined += (i ? "\n" : "") + values[i];
  const std::string base_hash = workflow_engine_hash(sources_with(names.size(), texts));
  EXPECT_EQ(base_hash, base::sha256_hex(joined));
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const bool in_hash = i < covered.size();
    EXPECT_EQ(workflow_engine_hash(sources_with(i, texts)) != base_hash, in_hash);
  }
}

// The faults of the compressing child, each with its own text; a child that
// writes much before reading, or never ends, cannot block the build.
TEST(RunnerBuild, ReportsCompressionFaults) {
  struct Case {
    std::string name;
    std::string body;
    std::string text;
    // Only the hung child is meant to reach its limit.
    std::chrono::milliseconds limit = RunnerBuildSettings{}.compress_time_limit;
  };
  const std::vector<Case> cases = {
      {"fails", "cat >/dev/null; exit 3\n", kCompressFailedText},
      {"not UTF-8", "cat >/dev/null; printf '\\377\\376'\n", kCompressedNotUtf8Text},
      {"hangs", "cat >/dev/null; exec sleep 600\n", kCompressTimedOutText, std::chrono::seconds(1)},
      // What it leaves running ends with it; it wrote nothing.
      {"leaves a child behind", "cat >/dev/null; sleep 600 & exit 0\n", kCompressFailedText},
      // 16 MiB of output before the input is read: neither side may wait on the other.
      {"writes first", "head -c 16777216 /dev/zero | tr '\\0' a; cat >/dev/null\n", ""},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    testing::TempDir folder;
    const auto built =
        build_workflow_runner(fake_node(folder.path(), one.body), embedded_runner_sources(),
                              {.compress_time_limit = one.limit});
    if (one.text.empty()) {
      ASSERT_THAT(built, testing::Succeeds());
      EXPECT_EQ(built->compressed.size(), 16777216u);
    } else {
      EXPECT_THAT(built, testing::FailsWith(one.text));
    }
  }
  testing::TempDir folder;
  EXPECT_THAT(build_workflow_runner(folder / "missing-node"),
              testing::FailsWith(HasSubstr("No such file")));
}

// The first build's outcome is kept: a Node missing at the first call fails
// every later call with the same text, even with a working Node, and the
// builder ran once; callers arriving during the build share it.
TEST(RunnerBuildCell, RemembersTheFirstOutcomeAndBuildsOnce) {
  std::atomic<int> builds = 0;
  RunnerBuildCell failed([&](const fs::path& path) {
    ++builds;
    return build_workflow_runner(path);
  });
  testing::TempDir folder;
  const auto first = failed.get(folder / "missing-node");
  ASSERT_FALSE(first);
  EXPECT_THAT(failed.get(node()), testing::FailsWith(first.error().message));
  EXPECT_EQ(builds, 1);

  builds = 0;
  RunnerBuildCell shared([&](const fs::path& path) {
    ++builds;
    return build_workflow_runner(path);
  });
  std::vector<std::future<base::Result<RunnerBuild>>> callers;
  for (int i = 0; i < 4; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return shared.get(node()); }));
  std::vector<std::string> digests;
  for (auto& caller : callers) {
    const auto build = caller.get();
    ASSERT_THAT(build, testing::Succeeds());
    digests.push_back(build->sha256);
  }
  EXPECT_EQ(builds, 1);
  EXPECT_THAT(digests, ::testing::Each(digests.front()));
}

}  // namespace
}  // namespace zelqa::remote::compute
