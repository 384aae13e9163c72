// The workflow runner as the servers receive it: its modules, attachments and
// main runner assembled into one Python text (the same bytes in every build
// of the same sources), named by that text's SHA-256 and compressed with gzip
// by a Node child for the install script. One build per process; a failed
// build is remembered as well, so every operation of the process reports the
// same error until the program restarts.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "remote/compute/detail/runner_texts.h"

namespace zelqa::remote::compute {

inline constexpr char kCompressPipeUnavailableText[] = "压缩管道不可用";
inline constexpr char kCompressFailedText[] = "执行组件压缩失败";
inline constexpr char kCompressTimedOutText[] = "执行组件压缩超时";
inline constexpr char kCompressedNotUtf8Text[] = "执行组件压缩结果不是有效的 UTF-8 文本";

// The runner of one build.
struct RunnerBuild {
  // Lower-case hex SHA-256 of the runner text; the runner file on a server
  // is "runner-" + this + ".py".
  std::string sha256;
  // The runner text compressed with gzip, in base64.
  std::string compressed;
  friend bool operator==(const RunnerBuild&, const RunnerBuild&) = default;
};

// What the runner is assembled from.
struct RunnerSources {
  // The named texts of remote/compute/detail/runner_texts.h, in their list's order.
  std::span<const detail::NamedText> texts;
  // The user-owned runtime text, attached to `user_runtime` as BOOTSTRAP_SOURCE.
  std::string runtime;
  // The workflow catalogue JSON, attached to `workflow_engine` as CATALOG.
  std::string_view catalog;
};

// The program's own texts, the runtime with the build's settings and the
// stored catalogue.
RunnerSources embedded_runner_sources();

// The hex SHA-256 of the texts that make up the execution code, joined
// by "\n"; the runner carries it as `workflow_engine.ENGINE_HASH`.
std::string workflow_engine_hash(const RunnerSources& sources);

// The whole runner text: the loader, each module registered under its name
// with its text in base64 and its attachments, run when first used, then the
// main runner as plain text.
std::string assemble_workflow_runner(const RunnerSources& sources);

struct RunnerBuildSettings {
  // A Node that has not compressed the text by then is ended; only a hung
  // child reaches it.
  std::chrono::milliseconds compress_time_limit{std::chrono::minutes(2)};
};

// Assembles the runner and compresses it with `node` ("-e" and a zlib script):
// the text goes to the child's input while its output is read, so neither
// side can block the other.
base::Result<RunnerBuild> build_workflow_runner(
    const std::filesystem::path& node, const RunnerSources& sources = embedded_runner_sources(),
    const RunnerBuildSettings& settings = {});

// A once-cell of a build: the first `get` runs the builder with its Node path
// and keeps the outcome, success or error; every call then answers that
// outcome (an error as a copy of its text), whatever path it passes. Callers
// that come while the first build runs wait for it.
class RunnerBuildCell {
 public:
  using Builder = std::function<base::Result<RunnerBuild>(const std::filesystem::path& node)>;
  explicit RunnerBuildCell(Builder builder) : builder_(std::move(builder)) {}
  RunnerBuildCell(const RunnerBuildCell&) = delete;
  RunnerBuildCell& operator=(const RunnerBuildCell&) = delete;

  base::Result<RunnerBuild> get(const std::filesystem::path& node);

 private:
  Builder builder_;
  std::mutex mutex_;
  std::optional<base::Result<RunnerBuild>> outcome_;
};

// The process's build, made from the program's own texts by the first caller.
base::Result<RunnerBuild> workflow_runner(const std::filesystem::path& node);

}  // namespace zelqa::remote::compute
