// The reader of a conversation's suggested next prompt: any bytes read
// without failing, and whatever it answers is safe for the page to show: the
// three members, the conversation's own id, a revision of 1 to 24 digits and
// a prompt of at most 120 characters without markup or control characters.
#include <cstddef>
#include <cstdint>

#include "agent/rpc/next_prompt_store.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = zelqa::fuzz::as_text(data, size);
  const auto answer = zelqa::agent::rpc::next_prompt_from_text(text, "s-1");
  if (answer.is_null()) return 0;
  ZELQA_FUZZ_CHECK(answer.is_object() && answer.size() == 3, "an answer has its three members");
  ZELQA_FUZZ_CHECK(answer["sessionId"] == "s-1", "the answer is the asked conversation's");
  const std::string& revision = answer["revision"].get_ref<const std::string&>();
  ZELQA_FUZZ_CHECK(!revision.empty() && revision.size() <= 24, "a revision has 1 to 24 characters");
  for (const char c : revision) ZELQA_FUZZ_CHECK(c >= '0' && c <= '9', "a revision is digits");
  const std::string& prompt = answer["prompt"].get_ref<const std::string&>();
  std::size_t characters = 0;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    const auto byte = static_cast<unsigned char>(prompt[i]);
    characters += (byte & 0xC0) != 0x80 ? 1 : 0;
    ZELQA_FUZZ_CHECK(byte >= 0x20 && byte != 0x7F && byte != '<' && byte != '>',
                     "no markup or C0 control");
    ZELQA_FUZZ_CHECK(!(byte == 0xC2 && i + 1 < prompt.size() &&
                       static_cast<unsigned char>(prompt[i + 1]) < 0xA0),
                     "no C1 control");
  }
  ZELQA_FUZZ_CHECK(characters <= 120, "a prompt has at most 120 characters");
  return 0;
}
