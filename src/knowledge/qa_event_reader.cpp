#include "knowledge/qa_event_reader.h"

namespace zelqa::knowledge {

base::Result<std::vector<QaEvent>> QaEventReader::feed(std::string_view) { return std::vector<QaEvent>{}; }
bool QaEventReader::dispatch(std::vector<QaEvent>&) { return true; }

}  // namespace zelqa::knowledge
