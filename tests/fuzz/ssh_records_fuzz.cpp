// The readers of the SSH server records on any text: "hosts.json", a
// credential-store main entry (a `SecretParts` or, in the earlier form, a
// whole `Secret`), a joined secret text and the save's `draft`. A list that
// reads is written back in a form that reads to the same list and writes
// again byte for byte; a secret that reads round-trips through its text; the
// pieces of any text fit an entry, never start inside a character of UTF-8
// text, and join back to the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_strict.h"
#include "base/utf8.h"
#include "fuzz_check.h"
#include "records/ssh_host.h"
#include "records/ssh_secret.h"

namespace {

using namespace zelqa;

void check_hosts(std::string_view input) {
  const auto hosts = records::hosts_from_text(input);
  if (!hosts) return;
  const auto text = records::hosts_to_text(*hosts);
  ZELQA_FUZZ_CHECK(text.has_value(), "a list that reads can be written");
  const auto again = records::hosts_from_text(*text);
  ZELQA_FUZZ_CHECK(again && *again == *hosts, "the written list reads back unchanged");
  const auto rewritten = records::hosts_to_text(*again);
  ZELQA_FUZZ_CHECK(rewritten && *rewritten == *text, "writing is stable");
}

void check_secret_texts(std::string_view input) {
  if (const auto secret = records::secret_from_text(input)) {
    const auto text = records::secret_to_text(*secret);
    const auto again = text ? records::secret_from_text(*text) : secret;
    ZELQA_FUZZ_CHECK(text && again && *again == *secret, "a secret round-trips");
  }
  if (const auto parts = records::secret_parts_from_text(input)) {
    const auto text = records::secret_parts_to_text(*parts);
    const auto again = text ? records::secret_parts_from_text(*text) : parts;
    ZELQA_FUZZ_CHECK(text && again && *again == *parts, "a main entry round-trips");
  }
}

void check_split(std::string_view input) {
  const auto pieces = records::split_secret_text(input);
  std::vector<std::string> copies;
  const bool utf8 = base::is_valid_utf8(input);
  for (std::string_view piece : pieces) {
    ZELQA_FUZZ_CHECK(!piece.empty() && piece.size() <= records::kSecretPieceBytes, "a piece fits an entry");
    if (utf8) ZELQA_FUZZ_CHECK(base::is_valid_utf8(piece), "a piece of UTF-8 text is UTF-8 text");
    copies.emplace_back(piece);
  }
  ZELQA_FUZZ_CHECK(records::join_secret_pieces(copies) == input, "the pieces join back to the text");
}

void check_draft(std::string_view input) {
  const auto value = base::parse_json_strict(input);
  if (!value) return;
  (void)records::read_draft(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  check_hosts(input);
  check_secret_texts(input);
  check_split(input);
  check_draft(input);
  return 0;
}
