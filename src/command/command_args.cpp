#include "command/command_args.h"

namespace zelqa::command {

base::FieldResult<std::string> ArgDecoder<std::string>::decode(nlohmann::json& value) {
  // The text is moved out rather than copied by base::read_string.
  if (!value.is_string()) return base::field_fail(base::invalid_type_text(value, "a string"));
  return std::move(value.get_ref<std::string&>());
}

base::Result<shell::Channel> open_channel_argument(const nlohmann::json& value, const Responder* respond) {
  if (respond == nullptr) return base::fail(base::invalid_type_text(value, "a channel"));
  return respond->channel(value);
}

}  // namespace zelqa::command
