// The reader of the runner's reply, on any standard output: a finished reply
// answers the runner's "result" (null when absent) or fails with its "error"
// text, or with the one text of an invalid answer; any other exit status
// fails with the runner-failure text and the standard error, whatever the
// output holds. The output is read strictly and with the depth limit, so no
// answer nests deeper than the limit, however deep the output.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_strict.h"
#include "fuzz_check.h"
#include "remote/compute/runner_request.h"

namespace {

using nlohmann::json;

// How many arrays and objects nest in `value`, counted without recursion.
std::size_t depth_of(const json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> open{{&value, 0}};
  while (!open.empty()) {
    const auto [at, above] = open.back();
    open.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, above + 1);
    for (const json& inner : *at) open.emplace_back(&inner, above + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelqa;
  const std::string out(fuzz::as_text(data, size));
  const auto answer =
      remote::compute::runner_reply_answer({{"exitCode", 0}, {"stdout", out}, {"stderr", ""}});
  // The strict reader has a target of its own; here it tells which outputs read.
  const auto parsed = base::parse_json_strict(out);
  if (!parsed || !parsed->is_object()) {
    ZELQA_FUZZ_CHECK(
        !answer && answer.error().message == remote::compute::kRunnerResponseInvalidText,
        "output that does not read as a JSON object is an invalid answer");
  } else if (parsed->contains("error") && (*parsed)["error"].is_string()) {
    ZELQA_FUZZ_CHECK(!answer && answer.error().message == (*parsed)["error"].get<std::string>(),
                     "a text error is the operation's error");
  } else {
    ZELQA_FUZZ_CHECK(answer.has_value(), "an object without a text error answers");
    ZELQA_FUZZ_CHECK(*answer == (parsed->contains("result") ? (*parsed)["result"] : json(nullptr)),
                     "the answer is the result, null when absent");
    ZELQA_FUZZ_CHECK(depth_of(*answer) < base::JsonLimits{}.max_depth,
                     "no answer nests as deep as the limit");
  }
  const auto failed =
      remote::compute::runner_reply_answer({{"exitCode", 2}, {"stdout", out}, {"stderr", out}});
  ZELQA_FUZZ_CHECK(
      !failed && failed.error().message == std::string(remote::compute::kRunnerFailedText) + out,
      "another exit status is a runner failure with the standard error");
  return 0;
}
