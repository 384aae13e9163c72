#include "figures/molecular_interactions.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "figures/drawing_actions.h"
#include "os/child_exchange.h"
#include "os/process.h"
#include "remote/connection/server_request.h"
#include "remote/connection/servers.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kPythonPathLimit = 8192;
// One byte above the largest result accepted.
constexpr std::size_t kResultCap = kInteractionResultLimit + 1;
// What is kept of the program's log, from its start: the user is shown its
// tail when the program printed nothing, and a log longer than this would
// show a tail from within it.
constexpr std::size_t kLogCap = 8'388'608;
constexpr std::size_t kLogTailCharacters = 1200;
constexpr char kHereDocumentMark[] = "ZELQA_MOLECULAR_INPUT";

constexpr char kTooLargeText[] = "结果过大，请减少姿势数";

// The last `count` characters of the program's log, as valid text.
std::string log_tail(std::string_view bytes) {
  const std::string text = base::lossy_utf8_per_part(bytes);
  std::size_t start = text.size();
  std::size_t characters = 0;
  while (start > 0 && characters < kLogTailCharacters) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++characters;
  }
  return text.substr(start);
}

// A word the server's shell takes literally, whatever it holds.
std::string shell_quoted(std::string_view word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// The command the server's shell runs: the interpreter reads the program,
// which carries its input, from a here-document whose quoted mark keeps the
// shell from expanding anything in it.
std::string server_command(std::string_view python, std::string_view input) {
  std::string program = "import sys,io,base64\nsys.stdin=io.StringIO(base64.b64decode('";
  program += base::base64_encode(input);
  program += "').decode('utf-8'))\n";
  program += interaction_script();
  std::string command = shell_quoted(python.empty() ? "python3" : python);
  command += " - <<'";
  command += kHereDocumentMark;
  command += "'\n";
  command += program;
  command += '\n';
  command += kHereDocumentMark;
  return command;
}

base::Result<std::string> run_on_server(const InteractionServices& services,
                                        std::string_view server_id, std::string_view python,
                                        std::string_view input) {
  if (!services.servers) return base::fail("服务器不存在");
  remote::connection::ServerRequest request;
  request.server_id = server_id;
  request.operation = "execute";
  request.command = server_command(python, input);
  request.actor = remote::connection::RequestActor::application;
  request.timeout_seconds = static_cast<std::uint64_t>(services.server_time_limit.count());
  request.description = "protein-ligand interaction analysis";
  TRY_ASSIGN(json reply, services.servers->request(request));
  if (reply.is_object()) {
    if (const auto error = reply.find("error"); error != reply.end() && error->is_string()) {
      return base::fail(error->get<std::string>());
    }
    if (const auto out = reply.find("stdout"); out != reply.end() && out->is_string()) {
      const auto& text = out->get_ref<const std::string&>();
      if (!base::is_blank(text)) return text;
    }
  }
  return base::fail("服务器未返回结果。请检查所选 Python 环境已安装 prolif==2.1.0。");
}

base::Result<std::string> run_here(const InteractionServices& services, const std::string& python,
                                   std::string input) {
  os::SpawnOptions options;
  const std::string program(interaction_script());
  if (python.empty()) {
    options.argv = {services.uv.string(), "run",    "--no-project",    "--python", "3.12", "--with",
                    "prolif==2.1.0",      "--with", "rdkit==2025.9.6", "python",   "-c",   program};
  } else {
    options.argv = {python, "-c", program};
  }
  options.env["PYTHONIOENCODING"] = "utf-8";
  options.stdin_mode = os::StdioMode::piped;
  options.stdout_mode = os::StdioMode::piped;
  options.stderr_mode = os::StdioMode::piped;
  // uv starts the Python that does the work in the child's process group,
  // which a time-out ends whole.
  auto child = os::spawn(options);
  if (!child) return base::fail("无法启动分析环境，请检查 Python 路径或软件安装");
  os::ExchangeStreams streams{.input = child->take_stdin(),
                              .input_bytes = std::move(input),
                              .output = child->take_stdout(),
                              .errors = child->take_stderr()};
  if (!streams.input) return base::fail("无法传入结构");
  if (!streams.output) return base::fail("无法读取分析输出");
  if (!streams.errors) return base::fail("无法读取分析日志");
  auto exchange = os::exchange_with_child(
      *child, std::move(streams),
      {.output_cap = kResultCap, .error_cap = kLogCap, .time_limit = services.time_limit});
  if (!exchange) {
    // The child cannot be awaited; it is killed and reaped as it goes away.
    return base::fail("无法读取分析状态");
  }
  if (exchange->timed_out())
    return base::fail("计算等待超时，请检查环境进程后再重试，避免重复提交");
  // Whether the program wrote its input whole, and its exit status, say
  // nothing the output does not: a refusal exits with 1 and prints its text.
  if (!exchange->output || !*exchange->output) return base::fail("分析输出读取失败");
  const os::CappedOutput& output = **exchange->output;
  if (output.bytes.empty()) {
    std::string log;
    if (exchange->errors && *exchange->errors) log = (**exchange->errors).bytes;
    return base::fail("分析环境未能运行：" + log_tail(log));
  }
  if (output.more || output.bytes.size() >= kResultCap) return base::fail(kTooLargeText);
  return output.bytes;
}

// The gunzipped bytes, at most `cap` of them; nullopt when they are not gzip.
std::optional<std::string> gunzip_capped(std::string_view packed, std::size_t cap) {
  z_stream stream{};
  // 16 + MAX_WBITS: a gzip wrapper, not zlib's own.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  std::vector<unsigned char> buffer(65536);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  int status = Z_OK;
  while (status != Z_STREAM_END && out.size() < cap) {
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      inflateEnd(&stream);
      return std::nullopt;
    }
    const std::size_t produced = buffer.size() - stream.avail_out;
    out.append(reinterpret_cast<const char*>(buffer.data()), std::min(produced, cap - out.size()));
    if (status == Z_OK && produced == 0 && stream.avail_in == 0) {
      // The stream ended before its end.
      inflateEnd(&stream);
      return std::nullopt;
    }
  }
  inflateEnd(&stream);
  return out;
}

base::Result<json> read_result(std::string_view output) {
  auto parsed = base::parse_json_strict(base::trim_unicode(output), {}, base::RepeatedKeys::Last);
  if (!parsed) return base::fail("分析结果不完整，请检查环境后重试");
  json result = std::move(*parsed);
  if (result.is_object()) {
    if (const auto packed = result.find("compressed");
        packed != result.end() && packed->is_string()) {
      auto bytes = base::base64_decode(packed->get_ref<const std::string&>());
      if (!bytes) return base::fail("结果传输不完整");
      auto text = gunzip_capped(*bytes, kResultCap);
      if (!text) return base::fail("结果解压失败");
      if (text->size() >= kResultCap) return base::fail(kTooLargeText);
      auto inner = base::parse_json_strict(*text, {}, base::RepeatedKeys::Last);
      if (!inner) return base::fail("结果内容无效");
      result = std::move(*inner);
    }
  }
  if (result.is_object()) {
    if (const auto error = result.find("error"); error != result.end() && error->is_string()) {
      return base::fail("相互作用分析未完成：" + error->get<std::string>());
    }
    if (const auto format = result.find("format");
        format != result.end() && *format == "zelqa-interactions") {
      return result;
    }
  }
  return base::fail("分析结果格式无效");
}

// Appends the run's line; the run's answer stands whatever happens here.
void audit(const fs::path& logs, std::chrono::steady_clock::duration took, std::string_view server,
           bool success) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds_since_epoch =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // The members in their declared order.
  nlohmann::ordered_json ordered;
  ordered["action"] = "molecular_interactions";
  ordered["seconds"] = std::chrono::duration_cast<std::chrono::seconds>(took).count();
  ordered["server"] = server;
  ordered["success"] = success;
  ordered["time"] = seconds_since_epoch;
  std::error_code ignored;
  fs::create_directories(logs, ignored);
  std::ofstream file(logs / "drawing-audit.jsonl", std::ios::binary | std::ios::app);
  if (!file) return;
  file << ordered.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

}  // namespace

base::Result<json> molecular_interactions(const InteractionServices& services, const json& body) {
  TRY_ASSIGN(const std::string_view protein,
             body_text_field(body, "protein", kInteractionProteinLimit));
  TRY_ASSIGN(const std::string_view ligand,
             body_text_field(body, "ligand", kInteractionLigandLimit));
  std::string server;
  if (const auto member = body.find("server"); member != body.end() && member->is_string()) {
    server = member->get<std::string>();
  }
  std::string input;
  try {
    input = json{{"compress", !server.empty()}, {"ligand", ligand}, {"protein", protein}}.dump();
  } catch (const json::exception&) {
    // Text that is not UTF-8 makes no JSON.
    return base::fail("结构内容无效");
  }
  std::string python;
  if (const auto member = body.find("python"); member != body.end() && member->is_string()) {
    const auto& text = member->get_ref<const std::string&>();
    if (!base::is_valid_utf8(text)) return base::fail("环境路径无效");
    python = base::trim_unicode(text);
  }
  if (python.size() > kPythonPathLimit || python.find('\0') != std::string::npos) {
    return base::fail("环境路径无效");
  }

  const auto started = std::chrono::steady_clock::now();
  base::Result<json> outcome = [&]() -> base::Result<json> {
    TRY_ASSIGN(const std::string output, server.empty()
                                             ? run_here(services, python, std::move(input))
                                             : run_on_server(services, server, python, input));
    return read_result(output);
  }();
  audit(services.logs, std::chrono::steady_clock::now() - started, server, outcome.has_value());
  return outcome;
}

}  // namespace zelqa::figures
