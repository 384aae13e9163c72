// The readers of research records and of the model's replies on any text: a
// plan or an analysis that reads is written in a form that reads back to the
// same record and writes again byte for byte; the chat stream reader gives
// the same outcome whether the body arrives whole or cut in two anywhere; a
// reply text is read as an analysis only when the analysis passes its rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "records/research_records.h"
#include "research/research_plans.h"
#include "research/research_prompt.h"

namespace {

using namespace zelqa;

void check_records(std::string_view input) {
  if (const auto state = records::research_state_from_text(input)) {
    const auto text = records::research_state_to_text(*state);
    ZELQA_FUZZ_CHECK(text.has_value(), "a plan that reads can be written");
    const auto again = records::research_state_from_text(*text);
    ZELQA_FUZZ_CHECK(again && *again == *state, "the written plan reads back unchanged");
    const auto rewritten = records::research_state_to_text(*again);
    ZELQA_FUZZ_CHECK(rewritten && *rewritten == *text, "writing a plan is stable");
  }
  if (const auto analysis = records::analysis_from_text(input)) {
    const auto text = records::analysis_to_text(*analysis);
    ZELQA_FUZZ_CHECK(text.has_value(), "an analysis that reads can be written");
    const auto again = records::analysis_from_text(*text);
    ZELQA_FUZZ_CHECK(again && *again == *analysis, "the written analysis reads back unchanged");
  }
}

struct StreamOutcome {
  bool read = true;
  std::string failure;
  std::string reply;
  std::uint64_t chars = 0;
  bool ended = false;
  friend bool operator==(const StreamOutcome&, const StreamOutcome&) = default;
};

StreamOutcome read_stream(const std::vector<std::string_view>& pieces) {
  research::ChatStreamReader reader;
  StreamOutcome outcome;
  for (std::string_view piece : pieces) {
    const auto read = research::read_chat_stream(reader, piece);
    if (!read) return StreamOutcome{false, read.error().message, {}, 0, false};
  }
  outcome.reply = reader.reply;
  outcome.chars = reader.received_chars;
  outcome.ended = reader.ended;
  return outcome;
}

void check_stream(std::string_view input) {
  const StreamOutcome whole = read_stream({input});
  const std::size_t cut = input.empty() ? 0 : static_cast<unsigned char>(input.front()) * input.size() / 256;
  const StreamOutcome split = read_stream({input.substr(0, cut), input.substr(cut)});
  ZELQA_FUZZ_CHECK(whole == split, "a body cut in two reads as the whole body");
  ZELQA_FUZZ_CHECK(whole.reply.size() <= research::kReplyTextMaxBytes, "the reply text stays within its cap");
}

void check_reply(std::string_view input) {
  const std::vector<records::Evidence> evidence = {records::Evidence{"e1", "paper", "T", "", {}, {}, {}, {}}};
  if (const auto analysis = research::parse_research_reply(input, evidence)) {
    ZELQA_FUZZ_CHECK(research::validate_analysis(*analysis, evidence).has_value(),
                     "a reply is read only as an analysis that passes its rules");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  check_records(input);
  check_stream(input);
  check_reply(input);
  return 0;
}
