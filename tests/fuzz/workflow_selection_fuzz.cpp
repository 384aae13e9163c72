// The reader of a page's "workflow.select" request, on any request it could
// send, with the agent's guard beating: a request either binds, and then the
// record on disk is the one answered, names the request's conversation,
// workflow and the catalogue's version and keeps the selection as given, or
// it is refused with one of the design's texts and leaves no record behind.
// The guard's instruction record is read from any bytes: an answer is none,
// an instruction of the user to run in that conversation, or one of the
// reader's texts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/json_strict.h"
#include "fuzz_check.h"
#include "fuzz_folder.h"
#include "remote/compute/workflow_catalog.h"
#include "remote/conversation/conversation_context.h"
#include "remote/conversation/workflow_binding.h"
#include "remote/conversation/workflow_records.h"

namespace {

using namespace zelqa;
using nlohmann::json;
namespace fs = std::filesystem;

// An account home whose agent lists one project with the conversation "s-1",
// and whose guard has just beaten.
struct Home {
  fuzz::FuzzFolder folder{"zelqa-fuzz-workflow"};
  const fs::path& path = folder.path();
  const fs::path dsh_home = path / "dsh-home";
  const fs::path bindings = dsh_home / "workflow-bindings";
  base::ManualClock clock;

  Home() {
    fs::create_directories(dsh_home / "storages");
    fs::create_directories(bindings);
    std::ofstream(dsh_home / "storages" / "workspace.json")
        << R"({"tables":{"workspaces":{"p-1":{"title":"Reads","sessionIds":["s-1"]}}}})";
    std::ofstream(bindings / "ready.json")
        << json{{"schema", 1}, {"at", clock.unix_ms()}, {"selectionContext", true}}.dump();
  }
};

Home& home() {
  static Home made;
  return made;
}

const std::set<std::string>& refusals() {
  static const std::set<std::string> texts{"请选择对话",
                                           "对话编号不正确",
                                           "请选择流程",
                                           "流程版本不匹配",
                                           "流程选择内容不正确",
                                           "流程选择内容过多或不正确",
                                           "流程选择与版本不匹配",
                                           "流程不存在",
                                           "请选择流程步骤",
                                           "流程步骤不存在",
                                           "流程参数不正确",
                                           "流程参数对应的步骤不存在",
                                           "流程目录或编号不正确",
                                           "请选择数据子目录",
                                           "请输入服务器绝对路径或已有数据目录的子目录",
                                           "计算资源必须为正整数",
                                           "流程选择与当前对话不匹配",
                                           "项目与对话信息不正确",
                                           "项目与对话不匹配",
                                           "此对话已绑定流程，请使用新的一体化分析流程对话"};
  return texts;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void check_binding(const json& request) {
  const json* id =
      request.is_object() && request.contains("sessionId") ? &request["sessionId"] : nullptr;
  const bool safe_id = id != nullptr && id->is_string() &&
                       remote::conversation::is_conversation_id(id->get<std::string>());
  const fs::path record =
      safe_id ? home().bindings / (id->get<std::string>() + ".json") : fs::path();
  const bool existed = safe_id && fs::exists(fs::symlink_status(record));

  const auto bound = remote::conversation::bind_workflow_selection(
      home().dsh_home, request, remote::compute::workflow_catalog_text(), home().clock);
  if (!bound) {
    ZELQA_FUZZ_CHECK(refusals().contains(bound.error().message),
                     "a refusal is one of the design's texts");
    if (safe_id && !existed)
      ZELQA_FUZZ_CHECK(!fs::exists(fs::symlink_status(record)), "a refusal leaves no record");
    return;
  }
  ZELQA_FUZZ_CHECK(safe_id && !existed, "only an unbound conversation with a safe id binds");
  ZELQA_FUZZ_CHECK(read_all(record) == bound->dump(), "the record on disk is the one answered");
  ZELQA_FUZZ_CHECK((*bound)["sessionId"] == *id && (*bound)["workflow"] == request["workflowId"] &&
                       (*bound)["version"] == "20261015.2" && (*bound)["schema"] == 1,
                   "the record names the request's conversation and workflow");
  const json selection = request.value("selection", json(nullptr));
  ZELQA_FUZZ_CHECK(
      selection.is_null() ? !bound->contains("selection") : (*bound)["selection"] == selection,
      "the selection is kept as given");
  // Free the conversation again, so that the next input may bind it.
  fs::remove(record);
}

void check_intent(std::string_view bytes) {
  const auto file = home().bindings / "intent-s-1.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  const auto found = remote::conversation::workflow_binding_intent(
      home().path, json{{"context", {{"sessionId", "s-1"}}}});
  if (!found) {
    const std::string& text = found.error().message;
    ZELQA_FUZZ_CHECK(
        text == remote::conversation::kIntentRecordInvalidText ||
            text == remote::conversation::kIntentSourceInvalidText,
        "a regular record under 1 MiB is refused only as invalid or of another source");
    return;
  }
  if (!*found) return;
  const json& record = **found;
  ZELQA_FUZZ_CHECK(record["schema"].is_number_integer() && record["schema"] == 1 &&
                       record["source"] == "user" && record["sessionId"] == "s-1" &&
                       record["executionRequested"] == true,
                   "an instruction is the user's, for this conversation, and asks for a run");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_intent(text);
  const auto request = base::parse_json_strict(text);
  if (request) check_binding(*request);
  return 0;
}
