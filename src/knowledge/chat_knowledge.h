#pragma once

namespace zelqa::knowledge {

// Entry of the run mode; returns the process's exit code.
int chat_knowledge_main();

}  // namespace zelqa::knowledge
