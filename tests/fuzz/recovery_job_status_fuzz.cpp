// The reader of what recovery's read-only job status script answers, on any
// execute reply and on any script output: a state that reads is one of the
// four recovery gives the agent, its summary names the reported state and at
// most 1,024 characters of the detail, and a plan digest comes only with an
// interrupted job and is 64 hexadecimal digits.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>

#include "agent/recovery/job_status_reply.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "fuzz_check.h"

namespace {

using namespace zelqa;
using nlohmann::json;

constexpr std::array<std::string_view, 4> kStates = {"running", "complete", "stopped", "unknown"};

std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void check_reply(const json& reply) {
  const auto state = agent::recovery::job_status_from_reply(reply);
  if (!state) return;
  ZELQA_FUZZ_CHECK(reply.is_object() && reply["exitCode"] == 0 && reply["stdout"].is_string(),
                   "only a run that ended well is read");
  const auto answer = base::parse_json_strict(reply["stdout"].get<std::string>());
  ZELQA_FUZZ_CHECK(answer && answer->is_object() && (*answer)["state"].is_string(),
                   "the script printed an object with a state");
  const std::string reported = (*answer)["state"].get<std::string>();
  ZELQA_FUZZ_CHECK(std::ranges::find(kStates, state->state) != kStates.end(),
                   "the state is one of four");
  ZELQA_FUZZ_CHECK(state->state == agent::recovery::map_job_state(reported),
                   "the state is the reported one mapped");
  ZELQA_FUZZ_CHECK(state->summary.starts_with(reported + ": "),
                   "the summary names the reported state");
  const std::string_view detail = std::string_view(state->summary).substr(reported.size() + 2);
  ZELQA_FUZZ_CHECK(characters(detail) <= agent::recovery::kSummaryDetailChars,
                   "the summary holds at most 1,024 characters of the detail");
  ZELQA_FUZZ_CHECK(base::is_valid_utf8(state->summary), "the summary is UTF-8 text");
  if (const auto& digest = state->plan_digest) {
    ZELQA_FUZZ_CHECK(reported == "interrupted" && state->state == "stopped",
                     "a plan digest comes only with an interrupted job");
    ZELQA_FUZZ_CHECK(
        digest->size() == 64 &&
            std::ranges::all_of(
                *digest, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }),
        "a plan digest is 64 hexadecimal digits");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  // The input as the whole execute reply, and as the script's output inside one.
  if (const auto reply = base::parse_json_strict(text)) check_reply(*reply);
  if (base::is_valid_utf8(text))
    check_reply(json{{"exitCode", 0}, {"stdout", std::string(text)}, {"stderr", ""}});
  return 0;
}
