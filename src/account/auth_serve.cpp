/*
 * Answers account-check requests from standard input one at a time and in order, running the check
 * anew for each on one shared context and copying the request's id into the answer.
 */
#include "account/auth_serve.h"

#include <unistd.h>

#include "account/account_context.h"
#include "account/auth_check.h"
#include "account/auth_serve_input.h"
#include "os/pipe_io.h"

namespace zelqa::account {

using nlohmann::json;

int auth_serve_main() {
  const std::jthread transport = load_hub_transport_meanwhile();
  AccountContext context;
  const auto profile_folder = checked_profile_folder();
  AuthServeLineReader input(STDIN_FILENO);
  while (auto line = input.next()) {
    const auto id = auth_serve_request_id(*line);
    // A line without a usable id ends the loop before the check runs, with no answer.
    if (!id) break;
    auto report = auth_check_report(context, profile_folder);
    json answer = report ? auth_success_object(*report) : auth_error_report(report.error().message);
    answer["requestId"] = *id;
    // Written whole before the next request is read; a closed output ends the loop.
    if (!os::write_all(STDOUT_FILENO, output_line(answer))) break;
  }
  return 0;
}

}  // namespace zelqa::account
