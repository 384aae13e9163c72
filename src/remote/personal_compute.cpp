/*
 * Answers each personal-compute call with the same failure text, whatever the arguments, and
 * contacts no server.
 */
#include "remote/personal_compute.h"

#include "remote/ssh_connection.h"

namespace zelqa::remote {

base::Result<nlohmann::json> personal_compute_operation(Servers& servers,
                                                        std::string_view server_id,
                                                        std::string_view operation,
                                                        const nlohmann::json& body, bool agent_call,
                                                        const nlohmann::json& extra_ids) {
  // The casts to void mark the parameters as deliberately unread, so the signature can stay
  // complete without unused-parameter warnings.
  static_cast<void>(servers);
  static_cast<void>(server_id);
  static_cast<void>(operation);
  static_cast<void>(body);
  static_cast<void>(agent_call);
  static_cast<void>(extra_ids);
  return base::fail(kServerMissingText);
}

}  // namespace zelqa::remote
