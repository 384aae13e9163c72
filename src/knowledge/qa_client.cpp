#include "knowledge/qa_client.h"

namespace zelqa::knowledge {

std::optional<std::string> qa_canonical_uuid(const nlohmann::json&) { return std::nullopt; }
base::Result<std::string> qa_request_id(const nlohmann::json&) { return base::fail(std::string(kQaRequestIdInvalidText)); }
base::Result<std::string> qa_session_id(const nlohmann::json&, std::string_view) {
  return base::fail(std::string(kQaSessionIdInvalidText));
}
base::Result<QaRequest> qa_sessions_request(std::string_view, const nlohmann::json&, std::string_view) {
  return base::fail(std::string(kQaUnsupportedActionText));
}
std::string qa_error_code_text(const nlohmann::json&) { return std::string(kQaFailedRetryText); }
base::Result<nlohmann::json> qa_server_error(int, const nlohmann::json&) {
  return base::fail(std::string(kQaNotCompletedText));
}
QaAccount QaAccount::of(std::shared_ptr<account::AccountContext>, std::filesystem::path) { return {}; }
base::Result<void> qa_same_login(const QaAccount&, const account::HubAccountRefs&) { return base::ok(); }
base::Result<nlohmann::json> qa_blocking_actions(const QaClientServices&, std::string_view, const nlohmann::json&) {
  return base::fail(std::string(kQaUnsupportedActionText));
}

}  // namespace zelqa::knowledge
