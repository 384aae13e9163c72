// The answer image store's file reader and the image checks: any bytes read
// without failing; a file read as an image is exactly the file the writer
// makes of that image (version line, type, digest, body), of one of the four
// types and within the size; a Content-Type's type holds only lower-case
// visible ASCII.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/sha256.h"
#include "fuzz_check.h"
#include "knowledge/qa_image_fetch.h"
#include "knowledge/qa_image_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelqa::knowledge;
  const std::string_view text = zelqa::fuzz::as_text(data, size);
  if (const auto image = qa_read_image_file(text)) {
    ZELQA_FUZZ_CHECK(qa_check_image_bytes(image->bytes, image->mime).has_value(), "a read image passes its check");
    const std::string written = std::string(kQaImageVersionLine) + image->mime + " " +
                                zelqa::base::sha256_hex(image->bytes) + "\n" + image->bytes;
    ZELQA_FUZZ_CHECK(written == text, "a read file is the writer's form of its image");
  }
  const std::string type = qa_image_content_type(text);
  for (const char c : type) {
    ZELQA_FUZZ_CHECK(c >= 0x20 && c <= 0x7E && !(c >= 'A' && c <= 'Z') && c != ';', "a type is lower-case ASCII");
  }
  ZELQA_FUZZ_CHECK(type.size() <= text.size(), "a type is no longer than its header");
  return 0;
}
