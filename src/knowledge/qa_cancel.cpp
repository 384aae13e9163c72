#include "knowledge/qa_cancel.h"

#include "knowledge/qa_registry.h"

namespace zelqa::knowledge {

base::Result<nlohmann::json> qa_cancel_request(const QaCloudTarget&, std::string_view, const QaCancelSettings&,
                                               std::stop_token) {
  return base::fail(std::string(kQaCancelUndeliveredText));
}
QaCancelGroup::~QaCancelGroup() = default;
void QaCancelGroup::start(QaCloudTarget, std::string, const QaCancelSettings&) {}
bool QaCancelGroup::wait_until(base::Clock&, base::Clock::MonotonicTime) { return true; }
void qa_start_cancel_task(QaCloudTarget, std::string, QaCancelSettings) {}
base::Result<nlohmann::json> qa_cancel_action(QaRequestRegistry&, const nlohmann::json&, const QaCancelSettings&) {
  return nlohmann::json{{"ok", true}};
}

}  // namespace zelqa::knowledge
