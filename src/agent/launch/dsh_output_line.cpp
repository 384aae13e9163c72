/*
 * Finds fixed markers in a single line of agent output by plain, case-sensitive substring search,
 * keeping no state between lines.
 */
#include "agent/launch/dsh_output_line.h"

namespace zelqa::agent::launch {

std::optional<std::string> dsh_announced_url(std::string_view line) {
  const std::size_t at = line.find(kDshAddressPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kDshAddressPrefix.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  std::string url(kDshAddressPrefix);
  url.append(rest.substr(0, digits));
  // Without a port the address is no address, path or not.
  if (digits == 0) return url;
  // After the prefix, "8080/a b" adds 8080 and then "/a", while "8080x" adds 8080 alone.
  rest.remove_prefix(digits);
  // With no white space left, the search gives npos and the whole rest is kept.
  if (rest.starts_with('/')) url.append(rest.substr(0, rest.find_first_of(" \t\r\n")));
  return url;
}

bool is_damaged_runtime_line(std::string_view line) {
  return line.find("Mismatched native Koffi") != std::string_view::npos ||
         (line.find("native module") != std::string_view::npos &&
          line.find("koffi") != std::string_view::npos);
}

}  // namespace zelqa::agent::launch
