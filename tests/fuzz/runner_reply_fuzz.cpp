// The reader of the runner's reply, on any standard output: a finished reply
// answers the runner's "result" (null when absent) or fails with its "error"
// text, or with the one text of an invalid answer; any other exit status
// fails with the runner-failure text and the standard error, whatever the
// output holds.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "remote/runner_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  using namespace zelqa;
  const std::string out(fuzz::as_text(data, size));
  const auto answer = remote::runner_reply_answer({{"exitCode", 0}, {"stdout", out}, {"stderr", ""}});
  const json parsed = json::parse(out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    ZELQA_FUZZ_CHECK(!answer && answer.error().message == remote::kRunnerResponseInvalidText,
                     "output that is no JSON object is an invalid answer");
  } else if (parsed.contains("error") && parsed["error"].is_string()) {
    ZELQA_FUZZ_CHECK(!answer && answer.error().message == parsed["error"].get<std::string>(),
                     "a text error is the operation's error");
  } else {
    ZELQA_FUZZ_CHECK(answer.has_value(), "an object without a text error answers");
    ZELQA_FUZZ_CHECK(*answer == (parsed.contains("result") ? parsed["result"] : json(nullptr)),
                     "the answer is the result, null when absent");
  }
  const auto failed = remote::runner_reply_answer({{"exitCode", 2}, {"stdout", out}, {"stderr", out}});
  ZELQA_FUZZ_CHECK(!failed && failed.error().message == std::string(remote::kRunnerFailedText) + out,
                   "another exit status is a runner failure with the standard error");
  return 0;
}
