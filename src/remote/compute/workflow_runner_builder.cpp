#include "remote/compute/workflow_runner_builder.h"

#include <array>
#include <chrono>
#include <utility>

#include "base/base64.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "os/child_exchange.h"
#include "os/process.h"
#include "remote/compute/user_runtime.h"
#include "remote/compute/workflow_catalog.h"

namespace zelqa::remote::compute {
namespace {

// The runner's own module, the steps' requirements and the workflow adapter
// are attached, not run as modules.
constexpr std::string_view kMainRunner = "workflow_runner";
constexpr std::string_view kDependencies = "DEPENDENCIES";
constexpr std::string_view kAdapter = "workflow_adapter";

// The modules that carry attachments or come after them, each with its own
// variable. The modules run in list order; the runtime is attached before the
// first of these.
struct LateModule {
  std::string_view name;
  std::string_view variable;
};
constexpr std::array<LateModule, 4> kLateModules{{{"server_workspace", "t"},
                                                  {"server_delete", "d"},
                                                  {"workflow_environments", "e"},
                                                  {"workflow_engine", "w"}}};

constexpr std::array<std::string_view, 22> kEngineTexts{
    "workflow_engine",   "workflow_runner",        "workflow_adapter",  "workflow_environments",
    "environment_store", "environment_supervisor", "environment_probe", "DEPENDENCIES",
    "conda_runtime",     "user_runtime",           "scheduler_backend", "workflow_preflight",
    "server_workspace",  "workspace_context",      "server_file_ops",   "runner_base",
    "runner_core",       "process_identity",       "workspace_fs",      "task_controller",
    "action_handlers",   "dispatch_table"};

constexpr char kImportLine[] = "import sys,types,base64,json\n";

// Gzip of standard input, written to standard output in base64. The pieces
// are joined as bytes: a piece read from the pipe may end inside a character,
// and decoding each piece alone would change the runner's bytes.
constexpr char kGzipScript[] =
    "const b=[];process.stdin.on('data',c=>b.push(c));process.stdin.on('end',()=>process.stdout."
    "write(require('node:zlib').gzipSync(Buffer.concat(b)).toString('base64')))";

// Far above what the runner compresses to; a larger output is a fault.
constexpr std::size_t kCompressedCap = 256u * 1024 * 1024;

// The text of `name`; empty when the list has none (the adapter, until it
// exists).
std::string_view text_of(const RunnerSources& sources, std::string_view name) {
  for (const auto& entry : sources.texts)
    if (entry.name == name) return entry.text;
  return {};
}

bool attached(std::string_view name) {
  return name == kMainRunner || name == kDependencies || name == kAdapter;
}

const LateModule* late_module(std::string_view name) {
  for (const auto& late : kLateModules)
    if (late.name == name) return &late;
  return nullptr;
}

std::string b64(std::string_view text) { return base::base64_encode(text); }

// The first two lines of a module block; its last line registers it.
std::string block_head(std::string_view variable, std::string_view name, std::string_view source) {
  std::string out;
  out.append(variable).append("=types.ModuleType('").append(name).append("')\n");
  out.append("exec(compile(base64.b64decode('").append(b64(source)).append("'),'<");
  out.append(name).append(">','exec'),").append(variable).append(".__dict__)\n");
  return out;
}

std::string block_tail(std::string_view variable, std::string_view name) {
  std::string out = "sys.modules['";
  out.append(name).append("']=").append(variable).append("\n");
  return out;
}

}  // namespace

RunnerSources embedded_runner_sources() {
  return {.texts = detail::workflow_runner_texts(),
          .runtime = user_runtime_text(),
          .catalog = workflow_catalog_text()};
}

std::string workflow_engine_hash(const RunnerSources& sources) {
  std::string joined;
  for (std::size_t i = 0; i < kEngineTexts.size(); ++i) {
    if (i != 0) joined += '\n';
    joined += text_of(sources, kEngineTexts[i]);
  }
  return base::sha256_hex(joined);
}

std::string assemble_workflow_runner(const RunnerSources& sources) {
  std::string text = kImportLine;
  bool runtime_attached = false;
  const auto attach_runtime = [&] {
    text += "sys.modules['user_runtime'].BOOTSTRAP_SOURCE=base64.b64decode('" +
            b64(sources.runtime) + "').decode()\n";
    text += kImportLine;
    runtime_attached = true;
  };
  for (const auto& entry : sources.texts) {
    if (attached(entry.name)) continue;
    const LateModule* late = late_module(entry.name);
    if (late == nullptr) {
      text += block_head("m", entry.name, entry.text);
      text += block_tail("m", entry.name);
      continue;
    }
    if (!runtime_attached) attach_runtime();
    text += block_head(late->variable, late->name, entry.text);
    if (late->name == "workflow_environments") {
      text += "e.DEPENDENCIES=json.loads(base64.b64decode('" +
              b64(text_of(sources, kDependencies)) + "'))\n";
    } else if (late->name == "workflow_engine") {
      text += "w.CATALOG=json.loads(base64.b64decode('" + b64(sources.catalog) + "'))\n";
      text +=
          "w.ADAPTER_SOURCE=base64.b64decode('" + b64(text_of(sources, kAdapter)) + "').decode()\n";
      text += "w.ENGINE_HASH='" + workflow_engine_hash(sources) + "'\n";
    }
    text += block_tail(late->variable, late->name);
  }
  if (!runtime_attached) attach_runtime();
  text += text_of(sources, kMainRunner);
  return text;
}

base::Result<RunnerBuild> build_workflow_runner(const std::filesystem::path& node,
                                                const RunnerSources& sources,
                                                const RunnerBuildSettings& settings) {
  std::string text = assemble_workflow_runner(sources);
  RunnerBuild build{.sha256 = base::sha256_hex(text), .compressed = {}};

  os::SpawnOptions options;
  options.argv = {node.string(), "-e", kGzipScript};
  options.stdin_mode = os::StdioMode::piped;
  options.stdout_mode = os::StdioMode::piped;
  // Node's own complaints are not shown; dropping them keeps the child from
  // blocking on a pipe nobody reads.
  options.stderr_mode = os::StdioMode::null;
  // Whatever the child starts ends with it, and no pipe outlives it.
  options.end_descendants_with_it = true;
  TRY_ASSIGN(os::Child child, os::spawn(options));
  os::UniqueFd input = child.take_stdin();
  if (!input.valid()) return base::fail(kCompressPipeUnavailableText);
  TRY_ASSIGN(const os::ChildExchange exchanged,
             os::exchange_with_child(
                 child,
                 {.input = std::move(input),
                  .input_bytes = std::move(text),
                  .output = child.take_stdout()},
                 {.output_cap = kCompressedCap, .time_limit = settings.compress_time_limit}));
  if (exchanged.timed_out()) return base::fail(kCompressTimedOutText);
  if (!exchanged.written || !exchanged.output) return base::fail(kCompressFailedText);
  // A child that failed is reported as such, not by the broken pipe it left
  // the writer.
  const base::Result<void>& write = *exchanged.written;
  TRY_ASSIGN(const os::CappedOutput compressed, *exchanged.output);
  if (!exchanged.status->success() || compressed.more || compressed.bytes.empty())
    return base::fail(kCompressFailedText);
  TRY(write);
  if (!base::is_valid_utf8(compressed.bytes)) return base::fail(kCompressedNotUtf8Text);
  build.compressed = compressed.bytes;
  return build;
}

base::Result<RunnerBuild> RunnerBuildCell::get(const std::filesystem::path& node) {
  const std::lock_guard hold(mutex_);
  if (!outcome_) outcome_.emplace(builder_(node));
  return *outcome_;
}

base::Result<RunnerBuild> workflow_runner(const std::filesystem::path& node) {
  static RunnerBuildCell cell(
      [](const std::filesystem::path& path) { return build_workflow_runner(path); });
  return cell.get(node);
}

}  // namespace zelqa::remote::compute
