// Binding a conversation to a fixed workflow: the order of the request's
// checks, the guard's heartbeat against an injected clock, the record the
// guard reads, and exclusive creation between two processes.
#include "remote/conversation/workflow_binding.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "remote/compute/workflow_catalog.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::conversation {
namespace {

using nlohmann::json;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using ::zelqa::testing::read_text;
using ::zelqa::testing::write_text;

constexpr const char* kVersion = "20261015.2";
constexpr const char* kSession = "session-wf1";

json selection() {
  return {{"workflow", "gene_family"},
          {"version", kVersion},
          {"input", "/data/genomes"},
          {"steps", {"identify"}},
          {"parameters", {{"identify", {{"evalue", 0.001}}}}},
          {"configs", json::object()}};
}

json request(json chosen = selection()) {
  json asked{{"sessionId", kSession}, {"workflowId", "gene_family"}, {"version", kVersion}};
  if (!chosen.is_null()) asked["selection"] = std::move(chosen);
  return asked;
}

class WorkflowBindingTest : public ::testing::Test {
 protected:
  std::filesystem::path bindings() const { return home_.path() / "workflow-bindings"; }

  // The guard's heartbeat, `age_ms` before the clock's now.
  void beat(std::int64_t age_ms, json extra = {{"selectionContext", true}}) {
    json ready{{"schema", 1}, {"at", clock_.unix_ms() - age_ms}};
    ready.update(extra);
    write_text(bindings() / "ready.json", ready.dump());
  }

  base::Result<json> bind(const json& asked) {
    return bind_workflow_selection(home_.path(), asked, compute::workflow_catalog_text(), clock_);
  }

  // The names in the binding folder, sorted.
  std::vector<std::string> binding_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(bindings()))
      names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
  }

  zelqa::testing::TempDir home_;
  base::ManualClock clock_{base::Clock::WallTime(std::chrono::milliseconds(1765760000123))};
};

// Each malformed request is refused with its own text, in the order of the
// checks, before anything is written.
TEST_F(WorkflowBindingTest, RequestChecksInOrder) {
  beat(0);
  const auto with = [](json chosen, const char* key, json value) {
    chosen[key] = std::move(value);
    return request(std::move(chosen));
  };
  const auto without = [](const char* key) {
    json chosen = selection();
    chosen.erase(key);
    return request(std::move(chosen));
  };
  struct Case {
    const char* what;
    json asked;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"no sessionId", {{"workflowId", "gene_family"}, {"version", kVersion}}, "请选择对话"},
      {"numeric sessionId", {{"sessionId", 7}}, "请选择对话"},
      {"id with a dot", {{"sessionId", "a.b"}, {"workflowId", "gene_family"}}, "对话编号不正确"},
      {"id of 129 bytes", {{"sessionId", std::string(129, 'a')}}, "对话编号不正确"},
      {"no workflowId", {{"sessionId", kSession}, {"version", kVersion}}, "请选择流程"},
      {"unknown workflow",
       {{"sessionId", kSession}, {"workflowId", "no_such"}, {"version", kVersion}},
       "流程版本不匹配"},
      {"stale version",
       {{"sessionId", kSession}, {"workflowId", "gene_family"}, {"version", "20261015.1"}},
       "流程版本不匹配"},
      {"missing version",
       {{"sessionId", kSession}, {"workflowId", "gene_family"}},
       "流程版本不匹配"},
      {"selection no object", request(json::array()), "流程选择内容不正确"},
      // Before any other selection check.
      {"member in other case", with(json{{"Workflow", "x"}}, "steps", 5),
       "流程选择内容过多或不正确"},
      {"unknown member", with(selection(), "owner", "me"), "流程选择内容过多或不正确"},
      {"selection over 512 KiB", with(selection(), "preferences", std::string(524288, 'x')),
       "流程选择内容过多或不正确"},
      {"other workflow", with(selection(), "workflow", "rnaseq"), "流程选择与版本不匹配"},
      {"selection without version", without("version"), "流程选择与版本不匹配"},
      {"steps missing", without("steps"), "请选择流程步骤"},
      {"step of another workflow", with(selection(), "steps", {"rnaseq_qc"}), "流程步骤不存在"},
      {"step no text", with(selection(), "steps", {1}), "流程步骤不存在"},
      {"parameters missing", without("parameters"), "流程参数不正确"},
      {"configs a list", with(selection(), "configs", json::array()), "流程参数不正确"},
      {"parameters of no step", with(selection(), "parameters", {{"nope", json::object()}}),
       "流程参数对应的步骤不存在"},
      {"config value no object", with(selection(), "configs", {{"identify", 3}}),
       "流程参数对应的步骤不存在"},
      {"serverId null", with(selection(), "serverId", nullptr), "流程目录或编号不正确"},
      {"prefix over 4 KiB", with(selection(), "prefix", std::string(4097, 'p')),
       "流程目录或编号不正确"},
      {"source with NUL", with(selection(), "source", std::string("a\0b", 3)),
       "流程目录或编号不正确"},
      {"input missing", without("input"), "请选择数据子目录"},
      {"input empty", with(selection(), "input", ""), "请输入服务器绝对路径或已有数据目录的子目录"},
      {"input up a level", with(selection(), "input", "reads/../../etc"),
       "请输入服务器绝对路径或已有数据目录的子目录"},
      {"input only dots", with(selection(), "input", ".."),
       "请输入服务器绝对路径或已有数据目录的子目录"},
      {"input with drive", with(selection(), "input", "C:/data"),
       "请输入服务器绝对路径或已有数据目录的子目录"},
      {"input with backslash", with(selection(), "input", "a\\b"),
       "请输入服务器绝对路径或已有数据目录的子目录"},
      {"cpu 0", with(selection(), "cpu", 0), "计算资源必须为正整数"},
      {"cpu negative", with(selection(), "cpu", -2), "计算资源必须为正整数"},
      {"memory with fraction", with(selection(), "memoryMb", 1.5), "计算资源必须为正整数"},
      {"timeout as text", with(selection(), "timeoutSeconds", "60"), "计算资源必须为正整数"},
      {"context of another conversation",
       with(selection(), "context", {{"sessionId", "session-other"}}), "流程选择与当前对话不匹配"},
      {"context a list", with(selection(), "context", json::array()), "流程选择与当前对话不匹配"},
      {"context with a fifth member",
       with(selection(), "context",
            {{"projectId", "p1"},
             {"projectName", "P"},
             {"sessionId", kSession},
             {"sessionName", "S"},
             {"serverId", "s"}}),
       "项目与对话信息不正确"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(bind(c.asked), FailsWith(c.expected));
  }
  EXPECT_EQ(binding_files(), std::vector<std::string>{"ready.json"});
}

// What passes: the steps of both lists, repeated and code-less steps, an
// empty list, relative inputs with "." parts, absent resources.
TEST_F(WorkflowBindingTest, SelectionsThatPass) {
  beat(0);
  struct Case {
    const char* what;
    const char* member;
    json value;
  };
  const std::vector<Case> cases{
      {"empty steps", "steps", json::array()},
      {"identify twice", "steps", {"identify", "identify"}},
      {"step without code", "steps", {"synteny_plot_revise"}},
      {"parameters of an unchosen step", "parameters", {{"phylogeny", json::object()}}},
      {"relative input with a dot part", "input", "./reads/./run1"},
      {"dots inside a name", "input", "reads/a..b"},
      {"large cpu", "cpu", 18446744073709551615ULL},
      {"null context", "context", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json chosen = selection();
    chosen[c.member] = c.value;
    json asked = request(chosen);
    asked["sessionId"] = "session-pass-" + std::to_string(n++);
    EXPECT_THAT(bind(asked), ::zelqa::testing::Succeeds());
  }
}

// A beat exactly 20,000 ms old passes, 20,001 ms or 1 ms in the future does
// not; a schema of 1.0 is no 1; a missing or damaged heartbeat has its own
// texts; a selection needs a guard that declares it reads selections.
TEST_F(WorkflowBindingTest, GuardHeartbeat) {
  struct Case {
    const char* what;
    std::optional<std::string> ready;  // nothing: no file
    json selection;
    std::string expected;  // empty: binds
  };
  const std::int64_t now = clock_.unix_ms();
  const auto ready = [](json value) { return std::optional(value.dump()); };
  const std::vector<Case> cases{
      {"exactly at the bound",
       ready({{"schema", 1}, {"at", now - 20000}, {"selectionContext", true}}), selection(), ""},
      {"one ms past the bound",
       ready({{"schema", 1}, {"at", now - 20001}, {"selectionContext", true}}), selection(),
       "流程护栏未运行，禁止开始一体化分析流程对话"},
      {"one ms in the future", ready({{"schema", 1}, {"at", now + 1}, {"selectionContext", true}}),
       selection(), "流程护栏未运行，禁止开始一体化分析流程对话"},
      {"schema 1.0",
       std::optional<std::string>(R"({"schema":1.0,"at":)" + std::to_string(now) +
                                  R"(,"selectionContext":true})"),
       selection(), "流程护栏未运行，禁止开始一体化分析流程对话"},
      {"schema 2", ready({{"schema", 2}, {"at", now}}), nullptr,
       "流程护栏未运行，禁止开始一体化分析流程对话"},
      {"at as text", ready({{"schema", 1}, {"at", std::to_string(now)}}), nullptr,
       "流程护栏未运行，禁止开始一体化分析流程对话"},
      {"at negative", ready({{"schema", 1}, {"at", -1}}), nullptr,
       "流程护栏未运行，禁止开始一体化分析流程对话"},
      {"no heartbeat", std::nullopt, nullptr, "流程工具护栏尚未启用，请升级运行环境并重启智能体"},
      {"no JSON", std::optional<std::string>("{\"schema\":1,"), nullptr, "流程护栏状态不正确"},
      {"selection without selectionContext", ready({{"schema", 1}, {"at", now}}), selection(),
       "请更新并重启智能体，以启用流程对话"},
      {"selectionContext 1", ready({{"schema", 1}, {"at", now}, {"selectionContext", 1}}),
       selection(), "请更新并重启智能体，以启用流程对话"},
      {"no selection needs no selectionContext", ready({{"schema", 1}, {"at", now}}), nullptr, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(bindings());
    std::filesystem::create_directories(bindings());
    if (c.ready) write_text(bindings() / "ready.json", *c.ready);
    json asked = request(c.selection);
    asked["sessionId"] = "session-guard-" + std::to_string(n++);
    if (c.expected.empty()) {
      EXPECT_THAT(bind(asked), ::zelqa::testing::Succeeds());
    } else {
      EXPECT_THAT(bind(asked), FailsWith(c.expected));
      EXPECT_FALSE(
          std::filesystem::exists(bindings() / (asked["sessionId"].get<std::string>() + ".json")));
    }
  }
}

// The record is compact JSON in key order, the selection exactly as given and
// no member `selection` without one; the conversation stays bound: a second
// call fails whatever it asks, and the record is never rewritten.
TEST_F(WorkflowBindingTest, RecordAndSecondCall) {
  beat(0);
  json chosen = selection();
  chosen["cpu"] = 8;
  const json expected{{"schema", 1},
                      {"selection", chosen},
                      {"sessionId", kSession},
                      {"version", kVersion},
                      {"workflow", "gene_family"}};
  EXPECT_THAT(bind(request(chosen)), HoldsValue(expected));
  const auto record = bindings() / (std::string(kSession) + ".json");
  EXPECT_EQ(read_text(record), expected.dump());
  EXPECT_EQ(std::filesystem::status(record).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  EXPECT_THAT(bind(request(chosen)), FailsWith("此对话已绑定流程，请使用新的一体化分析流程对话"));
  EXPECT_THAT(bind(request(nullptr)), FailsWith("此对话已绑定流程，请使用新的一体化分析流程对话"));
  EXPECT_EQ(read_text(record), expected.dump());

  json bare = request(nullptr);
  bare["sessionId"] = "session-bare";
  EXPECT_THAT(bind(bare), HoldsValue(json{{"schema", 1},
                                          {"sessionId", "session-bare"},
                                          {"version", kVersion},
                                          {"workflow", "gene_family"}}));
  // Only the heartbeat and the two records: no temporary stays behind.
  EXPECT_EQ(binding_files(), (std::vector<std::string>{"ready.json", "session-bare.json",
                                                       std::string(kSession) + ".json"}));
}

// A link at the record's name counts as a record: nothing is written through it.
TEST_F(WorkflowBindingTest, ALinkAtTheRecordsNameIsABinding) {
  beat(0);
  const auto elsewhere = home_.path() / "elsewhere.json";
  std::filesystem::create_symlink(elsewhere, bindings() / (std::string(kSession) + ".json"));
  EXPECT_THAT(bind(request()), FailsWith("此对话已绑定流程，请使用新的一体化分析流程对话"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

// Two processes bind the same conversation at once, released together: in
// every round exactly one binds and the other is told the conversation is
// bound, and the record is the winner's.
TEST_F(WorkflowBindingTest, ExclusiveBetweenTwoProcesses) {
  beat(0);
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = "session-race-" + std::to_string(round);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int which = 0; which < 2; ++which) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(gate[1]);
        char byte = 0;
        // Both start when the parent closes the gate.
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        json asked = request(which == 0 ? selection() : json(nullptr));
        asked["sessionId"] = id;
        const auto bound = bind(asked);
        if (bound) ::_exit(10 + which);
        ::_exit(bound.error().message == "此对话已绑定流程，请使用新的一体化分析流程对话" ? 20
                                                                                          : 30);
      }
      children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    std::vector<int> codes;
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      codes.push_back(WEXITSTATUS(status));
    }
    std::ranges::sort(codes);
    ASSERT_EQ(codes.size(), 2U);
    ASSERT_TRUE((codes[0] == 10 || codes[0] == 11) && codes[1] == 20)
        << codes[0] << " " << codes[1];
    const json record = json::parse(read_text(bindings() / (id + ".json")));
    EXPECT_EQ(record.contains("selection"), codes[0] == 10);
  }
  // No temporary of either writer stays behind.
  for (const auto& name : binding_files()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

// A record that cannot be created for another reason than one being there
// already answers that reason in the program's words, not that the
// conversation is bound, and leaves it unbound. Each way runs in a child
// process: as an account that may not write the folder (root drops to
// "nobody", whom permissions stop), and under a file size limit that fails
// the record's write (also for root).
TEST_F(WorkflowBindingTest, ARecordThatCannotBeCreatedSaysWhy) {
  beat(0);
  // Another account may pass through the folders and read the heartbeat.
  std::filesystem::permissions(
      home_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec);
  const auto unwritable_folder = [this] {
    if (::geteuid() == 0)
      return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
    std::error_code error;
    std::filesystem::permissions(bindings(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove, error);
    return !error;
  };
  const auto no_room = [] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{.rlim_cur = 1, .rlim_max = 1};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  };
  struct Case {
    const char* what;
    std::function<bool()> make_it_fail;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"folder not writable", unwritable_folder,
       std::string(kBindingRecordFailedText) + "Permission denied (os error 13)"},
      {"write refused", no_room,
       std::string(kBindingRecordFailedText) + "File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(answer[0]);
      std::string said = "the failure could not be arranged";
      if (c.make_it_fail()) {
        const auto bound = bind(request());
        said = bound ? "bound" : bound.error().message;
      }
      const ssize_t written = ::write(answer[1], said.data(), said.size());
      ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    ::close(answer[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(answer[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::filesystem::permissions(bindings(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(said, c.expected);
    // Nothing was left behind, and the conversation is not bound.
    EXPECT_EQ(binding_files(), std::vector<std::string>{"ready.json"});
  }
  EXPECT_THAT(bind(request()), ::zelqa::testing::Succeeds());
}

}  // namespace
}  // namespace zelqa::remote::conversation
