#include "knowledge/chat_knowledge.h"

#include "base/unavailable.h"

namespace zelqa::knowledge {

int chat_knowledge_main() { return base::entry_not_available(); }

}  // namespace zelqa::knowledge
