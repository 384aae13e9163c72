/*
 * Answers with one fixed error whatever the action; the casts only mark the parameters as used,
 * and nothing is read.
 */
#include "billing/billing_dispatch.h"

namespace zelqa::billing {

base::Result<nlohmann::json> billing_dispatch(const std::filesystem::path& account_root, std::string_view action,
                                              const nlohmann::json& body) {
  static_cast<void>(account_root);
  static_cast<void>(action);
  static_cast<void>(body);
  return base::fail(kBillingUnavailableText);
}

}  // namespace zelqa::billing
