// The agent's configuration patch against the user's tool connections and
// the bridge's modes answer, both outside input: one connection adds at most
// one entry to the plug-in list, and nothing of it reaches outside that entry
// (no line break, no control character, no line that would start another
// entry or item); the provider entry keeps its shape, with limits only from 1
// to 2^53 - 1, whatever the answer holds.
//
// The input is split at 0x1f into: name, transport ("h" for streamable-http,
// "off" for a switched-off stdio one, else taken as the transport), command,
// two arguments, URL, one variable's name and value, the modes answer.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/launch/dsh_presets.h"
#include "agent/launch/launch_preparation.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "fuzz_check.h"

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

bool has_control_byte(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void check_entry(const zelqa::records::McpServer& server) {
  zelqa::app::AppPaths paths;
  paths.root = "/fuzz/root";
  paths.dsh_home = "/fuzz/root/dsh";
  const std::filesystem::path runner = "/fuzz/none/documents/index.mjs";
  const std::filesystem::path router = "/fuzz/none/@kavrel/skill-router/index.js";
  const std::string without = zelqa::agent::launch::agent_presets_text(paths, runner, router, {});
  const std::string with = zelqa::agent::launch::agent_presets_text(paths, runner, router, {&server, 1});
  // The entries come last: the text without them, less its final line feed,
  // then the entry's lines, each after a line feed, then the final one.
  const std::string_view before(without.data(), without.size() - 1);
  ZELQA_FUZZ_CHECK(std::string_view(with).starts_with(before), "a connection changes nothing before its entry");
  const std::string_view added = std::string_view(with).substr(before.size());
  ZELQA_FUZZ_CHECK(added.starts_with('\n') && added.ends_with('\n'), "an entry is whole lines");
  if (added.size() == 1) return;
  ZELQA_FUZZ_CHECK(zelqa::base::is_valid_utf8(added), "an entry is UTF-8");
  const auto lines = split(added.substr(1, added.size() - 2), '\n');
  ZELQA_FUZZ_CHECK(lines.front().starts_with("    - id: mcp-"), "an entry opens with its id");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ZELQA_FUZZ_CHECK(lines[i].starts_with("      ") && !lines[i].starts_with("    - "),
                     "every further line stays inside the entry");
  }
  for (const std::string_view line : lines) {
    ZELQA_FUZZ_CHECK(!has_control_byte(line), "no control character in an entry");
  }
  ZELQA_FUZZ_CHECK(lines.back() == "        failOnStartupError: false", "an entry closes as it should");
  ZELQA_FUZZ_CHECK(server.enabled != false, "a switched-off connection has no entry");
}

void check_provider(std::string_view answer) {
  auto parsed = zelqa::base::parse_json_strict(answer);
  std::optional<nlohmann::json> modes;
  if (parsed) modes = std::move(*parsed);
  const std::string text = zelqa::agent::launch::company_provider_text("http://127.0.0.1:4000/v1", modes);
  const auto lines = split(text, '\n');
  ZELQA_FUZZ_CHECK(text.starts_with("\n- id: llm-rozodezi\n  config:\n    baseURL: 'http://127.0.0.1:4000/v1'\n"
                                    "    apiKeyEnv: ZELQA_COMPANY_LLM_KEY\n"),
                   "the provider entry opens as it should");
  // "", id, config, baseURL, apiKeyEnv, 0 to 2 limits, models, 5 x 3 model lines, "" after the last line feed.
  ZELQA_FUZZ_CHECK(lines.size() >= 22 && lines.size() <= 24, "the provider entry has its lines");
  for (std::size_t i = 5; i < lines.size() - 17; ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(": ");
    ZELQA_FUZZ_CHECK(line.starts_with("    defaultContextWindow: ") || line.starts_with("    maxTokens: "),
                     "only the two limits come before the models");
    std::uint64_t value = 0;
    const std::string_view digits = line.substr(colon + 2);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    ZELQA_FUZZ_CHECK(error == std::errc() && end == digits.data() + digits.size() && value >= 1 &&
                         value <= 9007199254740991ULL,
                     "a limit is a whole number from 1 to 2^53 - 1");
  }
  ZELQA_FUZZ_CHECK(lines[lines.size() - 17] == "    models:", "the models follow the limits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = split(zelqa::fuzz::as_text(data, size), '\x1f');
  fields.resize(9);
  zelqa::records::McpServer server;
  server.name = std::string(fields[0]);
  server.transport = fields[1] == "h" ? "streamable-http" : fields[1] == "off" ? "stdio" : std::string(fields[1]);
  if (fields[1] == "off") server.enabled = false;
  server.command = std::string(fields[2]);
  for (const std::string_view arg : {fields[3], fields[4]}) {
    if (!arg.empty()) server.args.emplace_back(arg);
  }
  server.url = std::string(fields[5]);
  if (!fields[6].empty() || !fields[7].empty()) server.env.emplace(fields[6], fields[7]);
  check_entry(server);
  check_provider(fields[8]);

  // A text that passes the plain check stays one line once quoted.
  if (zelqa::agent::launch::is_plain_yaml_text(fields[2])) {
    ZELQA_FUZZ_CHECK(!has_control_byte(zelqa::agent::launch::yaml_single_quote(fields[2])), "a quoted plain text is one line");
  }
  return 0;
}
