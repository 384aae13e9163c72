/*
 * Binds a conversation to one workflow of the catalog by writing a record that can be created only
 * once. The request is matched against the catalog first, then an optional selection is checked
 * member by member against the chosen workflow, then the guard's heartbeat must prove fresh, and
 * last the record is created. A selection that carries a context also files it through the session
 * context store, before the guard is looked at. Later checks lean on earlier ones, so their order
 * matters.
 */
#include "remote/conversation/workflow_binding.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "remote/conversation/conversation_context.h"
#include "remote/conversation/json_record.h"
#include "remote/conversation/session_context.h"

namespace zelqa::remote::conversation {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxSelectionBytes = 524288;
constexpr std::size_t kMaxSelectionTextBytes = 4096;
// A selection member outside this list is refused, so a new member has to be added here, with the
// array's size, before requests may carry it.
constexpr std::array<std::string_view, 15> kSelectionMembers{
    "workflow", "version", "serverId",   "source",         "input",
    "prefix",   "steps",   "parameters", "configs",        "preferences",
    "context",  "cpu",     "memoryMb",   "timeoutSeconds", "resultId"};

// The result points into the catalog, which must outlive it. A null or otherwise non-string id
// finds nothing, because the workflow's own id must be a string.
const json* find_workflow(const json& catalog, const json& id) {
  const json& workflows = base::member_or_null(catalog, "workflows");
  if (!workflows.is_array()) return nullptr;
  const auto found = std::ranges::find_if(workflows, [&](const json& workflow) {
    const json& workflow_id = base::member_or_null(workflow, "id");
    return workflow_id.is_string() && workflow_id == id;
  });
  return found == workflows.end() ? nullptr : &*found;
}

bool is_step_of(const json& workflow, const std::string& step) {
  for (const char* list : {"nodes", "extraNodes"}) {
    const json& steps = base::member_or_null(workflow, list);
    // A missing list is skipped rather than ending the search, so a workflow with only one of the
    // two still works.
    if (!steps.is_array()) continue;
    for (const json& one : steps) {
      if (base::member_string(one, "id") == step) return true;
    }
  }
  return false;
}

// `parameters` and `configs`: step id → object.
base::Result<void> check_step_objects(const json& workflow, const json& table) {
  // An empty table passes; otherwise a single unknown step or non-object value refuses it whole.
  for (const auto& [step, value] : table.items()) {
    if (!is_step_of(workflow, step) || !value.is_object())
      return base::fail("流程参数对应的步骤不存在");
  }
  return base::ok();
}

// Accepts absolute and relative paths but no ".." segment: "/data/run1" and "a..b" pass, while
// "a/../b" is split into "a", ".." and "b" and refused. Backslash and colon are refused anywhere
// in the text.
bool is_data_folder(std::string_view input) {
  if (input.empty() || input.find_first_of("\\:") != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= input.size()) {
    // For the last segment find gives npos; the cap at the size lets the loop end, where npos + 1
    // would wrap to 0 and start over.
    const std::size_t end = std::min(input.find('/', start), input.size());
    if (input.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// A JSON integer above 0 that fits 64 unsigned bits (never a number read with
// a fraction or an exponent).
bool is_positive_count(const json& value) {
  // Unsigned is tested first because the library also reports unsigned values as integers. Read as
  // signed, 18446744073709551615 would turn into -1 and be refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() > 0;
  return false;
}

base::Result<void> check_selection(const std::filesystem::path& dsh_home, const json& catalog,
                                   const json& request, const json& selection) {
  if (!selection.is_object()) return base::fail("流程选择内容不正确");
  for (const auto& [name, value] : selection.items()) {
    if (std::ranges::find(kSelectionMembers, name) == kSelectionMembers.end())
      return base::fail("流程选择内容过多或不正确");
  }
  // Measured on the same compact form the record is written in, with invalid UTF-8 replaced
  // instead of throwing.
  if (selection.dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxSelectionBytes)
    return base::fail("流程选择内容过多或不正确");
  // The caller has already matched the request with the catalog, so equality here ties the
  // selection to that same workflow and version.
  if (base::member_or_null(selection, "workflow") != base::member_or_null(request, "workflowId") ||
      base::member_or_null(selection, "version") != base::member_or_null(request, "version"))
    return base::fail("流程选择与版本不匹配");
  const json* workflow = find_workflow(catalog, base::member_or_null(selection, "workflow"));
  if (workflow == nullptr) return base::fail(std::string(kWorkflowNotFoundText));

  const json steps = base::member_or_null(selection, "steps");
  if (!steps.is_array()) return base::fail("请选择流程步骤");
  // An empty list of steps passes; what is listed must exist in the workflow.
  for (const json& step : steps) {
    if (!step.is_string() || !is_step_of(*workflow, step.get_ref<const std::string&>()))
      return base::fail("流程步骤不存在");
  }
  const json parameters = base::member_or_null(selection, "parameters");
  const json configs = base::member_or_null(selection, "configs");
  if (!parameters.is_object() || !configs.is_object()) return base::fail("流程参数不正确");
  TRY(check_step_objects(*workflow, parameters));
  TRY(check_step_objects(*workflow, configs));

  // These may be absent, but a member that is present must be a string, so an explicit null is
  // refused. "input" is required separately below.
  for (const char* key : {"serverId", "source", "input", "prefix", "resultId"}) {
    const auto found = selection.find(key);
    if (found == selection.end()) continue;
    if (!found->is_string() ||
        found->get_ref<const std::string&>().size() > kMaxSelectionTextBytes ||
        found->get_ref<const std::string&>().find('\0') != std::string::npos)
      return base::fail("流程目录或编号不正确");
  }
  const json input = base::member_or_null(selection, "input");
  if (!input.is_string()) return base::fail("请选择数据子目录");
  if (!is_data_folder(input.get_ref<const std::string&>()))
    return base::fail("请输入服务器绝对路径或已有数据目录的子目录");
  // Leaving a resource out is allowed; 0, a negative number, 4.0 or null is not.
  for (const char* key : {"cpu", "memoryMb", "timeoutSeconds"}) {
    const auto found = selection.find(key);
    if (found != selection.end() && !is_positive_count(*found))
      return base::fail("计算资源必须为正整数");
  }

  const json context = base::member_or_null(selection, "context");
  if (context.is_null()) return base::ok();
  // The caller has made sure that "sessionId" is there, which this read of a const object relies
  // on.
  if (!context.is_object() || base::member_or_null(context, "sessionId") != request["sessionId"])
    return base::fail("流程选择与当前对话不匹配");
  // Comes last because it writes a file: a selection refused above leaves the stored context
  // untouched. The guard check and the record follow later, so the context stays filed even if one
  // of those fails.
  return store_session_context(dsh_home, context);
}

// The guard's heartbeat must be at most 20 s old and not in the future; a
// selection needs a guard that reads selections.
base::Result<void> check_guard(const std::filesystem::path& folder, bool with_selection,
                               const base::Clock& clock) {
  const auto text = base::read_whole_file(folder / "ready.json");
  if (!text) return base::fail(std::string(kWorkflowGuardMissingText));
  const auto beat = base::parse_json_strict(*text);
  if (!beat) return base::fail(std::string(kWorkflowGuardDamagedText));
  const std::int64_t now = clock.unix_ms();
  if (now < 0) return base::fail("系统时间早于 1970 年，无法确认流程护栏状态");
  const json schema = base::member_or_null(*beat, "schema");
  const auto at = base::json_integer<std::int64_t>(base::member_or_null(*beat, "at"));
  // The integer test matters because the library's comparison finds 1.0 equal to 1. With both
  // times known to be non-negative and the beat not later than now, the subtraction cannot
  // overflow; a beat exactly at the limit still passes.
  if (!(schema.is_number_integer() && schema == 1) || !at || *at < 0 || *at > now ||
      now - *at > kWorkflowGuardBeatLimitMs) {
    return base::fail(std::string(kWorkflowGuardNotRunningText));
  }
  // Compared with the JSON value true, so a missing member, 1 or "true" all count as no support.
  if (with_selection && base::member_or_null(*beat, "selectionContext") != json(true))
    return base::fail(std::string(kWorkflowGuardNoSelectionText));
  return base::ok();
}

// The record's name only ever comes into being as a link to a whole file, and
// only one link of a name succeeds: of two binds of one conversation exactly
// one wins, and the guard never reads half a record. Only a record already
// there means the conversation is bound; any other failure (a folder that
// cannot be written, a full disk) says what went wrong.
base::Result<void> create_record(const std::filesystem::path& path, std::string_view content) {
  const auto created = create_file_once(path, content);
  if (!created) return base::fail(std::string(kBindingRecordFailedText) + created.error().message);
  if (!*created) return base::fail(std::string(kConversationAlreadyBoundText));
  return base::ok();
}

}  // namespace

base::Result<json> bind_workflow_selection(const std::filesystem::path& dsh_home,
                                           const json& request, std::string_view catalog_text,
                                           const base::Clock& clock) {
  // The id is checked before anything else because it names the record's file and the stored
  // context.
  const json session_id = base::member_or_null(request, "sessionId");
  if (!session_id.is_string()) return base::fail("请选择对话");
  if (!is_conversation_id(session_id.get_ref<const std::string&>()))
    return base::fail(std::string(kBadConversationIdText));
  TRY_ASSIGN(const json catalog, base::parse_json_strict(catalog_text));
  const json workflow_id = base::member_or_null(request, "workflowId");
  if (!workflow_id.is_string()) return base::fail("请选择流程");
  const json version = base::member_or_null(catalog, "version");
  // The version is compared as a JSON value, so the number 2 does not match the text "2".
  if (find_workflow(catalog, workflow_id) == nullptr ||
      base::member_or_null(request, "version") != version)
    return base::fail("流程版本不匹配");

  // An absent selection and an explicit null mean the same: nothing to check, and no such member
  // in the record.
  const json selection = base::member_or_null(request, "selection");
  if (!selection.is_null()) TRY(check_selection(dsh_home, catalog, request, selection));

  const auto folder = dsh_home / "workflow-bindings";
  // Needed without a selection too. This code never creates the folder; reading the heartbeat from
  // it shows that it exists before the record goes there.
  TRY(check_guard(folder, !selection.is_null(), clock));

  json record{
      {"schema", 1}, {"sessionId", session_id}, {"version", version}, {"workflow", workflow_id}};
  if (!selection.is_null()) record["selection"] = selection;
  // The outcome of this creation decides whether the conversation was free; there is no earlier
  // test for an existing record.
  TRY(create_record(folder / (session_id.get<std::string>() + ".json"),
                    record.dump(-1, ' ', false, json::error_handler_t::replace)));
  return record;
}

}  // namespace zelqa::remote::conversation
