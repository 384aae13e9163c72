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

constexpr std::array<std::string_view, 22> kEngineTexts{
    "workflow_engine",   "workflow_runner",        "workflow_adapter",  "workflow_environments",
    "environment_store", "environment_supervisor", "environment_probe", "DEPENDENCIES",
    "conda_runtime",     "user_runtime",           "scheduler_backend", "workflow_preflight",
    "server_workspace",  "workspace_context",      "server_file_ops",   "runner_base",
    "runner_core",       "process_identity",       "workspace_fs",      "task_controller",
    "action_handlers",   "dispatch_table"};

// The runner's loader. Each module is registered under its name with its text
// and runs when first used: `import` binds the module, and the first name
// looked up in it runs its body and then its attachment, so a request runs
// only the modules its action reaches. One lock covers every first run, so a
// thread never sees a module half run by another. `_zelqa_code` gives the
// code of a module, or of its attachment (its name and ":attached"), from
// that name and its text in base64; the request program passes one that
// returns code it compiled before. Attachments are texts too, not code of the
// runner's own: the kept code of a request then carries the catalogue and the
// other attached data only in the pieces of the modules they belong to, and
// its runner code names each attachment with an empty text, which still
// registers it (its code then comes from the kept piece).
constexpr char kLoader[] =
    "import sys,types,base64,json,_thread\n"
    "_zelqa_texts,_zelqa_pending,_zelqa_attached,_zelqa_lock={},set(),{},_thread.RLock()\n"
    "_zelqa_code=globals().get('_zelqa_code') or (lambda name,text:compile(base64.b64decode(text),'<'+name+'>',"
    "'exec'))\n"
    "class _ZelqaModule(types.ModuleType):\n"
    "    def __getattr__(self,attribute):\n"
    "        with _zelqa_lock:\n"
    "            name=self.__name__\n"
    "            if name in _zelqa_pending:\n"
    "                _zelqa_pending.discard(name)\n"
    "                exec(_zelqa_code(name,_zelqa_texts[name]),self.__dict__)\n"
    "                if name in _zelqa_attached:\n"
    "                    exec(_zelqa_code(name+':attached',_zelqa_attached[name]),self.__dict__)\n"
    "        return types.ModuleType.__getattribute__(self,attribute)\n"
    "def _zelqa_module(name,text,attach=None):\n"
    "    _zelqa_texts[name]=text\n"
    "    _zelqa_pending.add(name)\n"
    "    if attach is not None:_zelqa_attached[name]=attach\n"
    "    sys.modules[name]=_ZelqaModule(name)\n";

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

std::string b64(std::string_view text) { return base::base64_encode(text); }

// What runs after the module's body, in its namespace: the texts the builder
// attaches to it, as Python text; empty for none.
std::string attachment(const RunnerSources& sources, std::string_view name) {
  constexpr std::string_view kOpen = "import base64 as _zelqa_b64,json as _zelqa_json\n";
  constexpr std::string_view kClose = "del _zelqa_b64,_zelqa_json\n";
  std::string text;
  if (name == "user_runtime")
    text = "BOOTSTRAP_SOURCE=_zelqa_b64.b64decode('" + b64(sources.runtime) + "').decode()\n";
  else if (name == "workflow_environments")
    text = "DEPENDENCIES=_zelqa_json.loads(_zelqa_b64.b64decode('" + b64(text_of(sources, kDependencies)) +
           "'))\n";
  else if (name == "workflow_engine")
    text = "CATALOG=_zelqa_json.loads(_zelqa_b64.b64decode('" + b64(sources.catalog) +
           "'))\nADAPTER_SOURCE=_zelqa_b64.b64decode('" + b64(text_of(sources, kAdapter)) +
           "').decode()\nENGINE_HASH='" + workflow_engine_hash(sources) + "'\n";
  return text.empty() ? text : std::string(kOpen) + text + std::string(kClose);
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
  std::string text = kLoader;
  for (const auto& entry : sources.texts) {
    if (attached(entry.name)) continue;
    text.append("_zelqa_module('").append(entry.name).append("','").append(b64(entry.text)).append("'");
    const std::string attach = attachment(sources, entry.name);
    if (!attach.empty()) text.append(",'").append(b64(attach)).append("'");
    text += ")\n";
  }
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
