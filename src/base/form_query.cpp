/*
 * Splits the raw query first and decodes each piece afterwards, so an encoded "%26" or "%3D" stays
 * inside its name or value.
 */
#include "base/form_query.h"

#include <algorithm>

#include "base/url.h"

namespace zelqa::base {

std::string form_decode(std::string_view text) {
  std::string spaced(text);
  // Must come before percent decoding: "a%2Bb+c" gives "a+b c", while the reverse order would also
  // turn the decoded plus into a space.
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return percent_decode(spaced);
}

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    pairs.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace zelqa::base
