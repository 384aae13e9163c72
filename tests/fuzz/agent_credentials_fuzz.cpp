// The agent credentials file's key reader, and the writer against it: the
// reader finds a key in any text without failing and gives back a masked
// form that stays UTF-8; a key that the writer takes reads back from the
// written file exactly as stored, so the masked key shown is the stored key's.
#include <cstddef>
#include <cstdint>

#include "app/agent_credentials.h"
#include "base/utf8.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelqa::app;
  const auto text = zelqa::fuzz::as_text(data, size);

  // The input as a file's text.
  if (const auto key = credentials_yaml_has_ref(text)) {
    ZELQA_FUZZ_CHECK(!key->empty(), "a found key is not empty");
    ZELQA_FUZZ_CHECK(text.find(*key) != std::string_view::npos, "a found key is part of the text");
    if (zelqa::base::is_valid_utf8(text)) {
      ZELQA_FUZZ_CHECK(zelqa::base::is_valid_utf8(mask_model_key(*key)), "the masked key is UTF-8");
    }
  }

  // The input as a key given to credential_set.
  const std::string_view trimmed = zelqa::base::trim_unicode(text);
  if (!check_model_key(trimmed)) return 0;
  const auto read_back = credentials_yaml_has_ref(credentials_yaml_text(trimmed));
  if (trimmed.empty()) {
    ZELQA_FUZZ_CHECK(!read_back.has_value(), "the form without a key has none");
  } else {
    ZELQA_FUZZ_CHECK(read_back == std::string(trimmed), "a stored key reads back as stored");
    ZELQA_FUZZ_CHECK(zelqa::base::is_valid_utf8(mask_model_key(*read_back)),
                     "the masked key is UTF-8");
  }
  return 0;
}
