/*
 * Serialises JSON through nlohmann's strict dump, turning the exception it throws on invalid UTF-8
 * into an error result.
 */
#include "records/detail/record_text.h"

namespace zelqa::records::detail {

base::Result<std::string> record_text(const nlohmann::ordered_json& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const nlohmann::json::exception&) {
    return base::fail("the record holds text that is not valid UTF-8");
  }
}

}  // namespace zelqa::records::detail
