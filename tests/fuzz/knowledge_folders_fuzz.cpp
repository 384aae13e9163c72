// The reader of "knowledge/folders.json" on any text: a list that reads is
// written back in a form that reads to the same list and writes again byte
// for byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "records/knowledge_folder.h"

namespace {

using namespace zelqa;

void check_folders(std::string_view input) {
  const auto folders = records::folders_from_text(input);
  if (!folders) return;
  const auto text = records::folders_to_text(*folders);
  ZELQA_FUZZ_CHECK(text.has_value(), "a list that reads can be written");
  const auto again = records::folders_from_text(*text);
  ZELQA_FUZZ_CHECK(again && *again == *folders, "the written list reads back unchanged");
  const auto rewritten = records::folders_to_text(*again);
  ZELQA_FUZZ_CHECK(rewritten && *rewritten == *text, "writing is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_folders(fuzz::as_text(data, size));
  return 0;
}
