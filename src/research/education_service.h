// The local education service: a child process that the education commands
// start. The desktop's shutdown ends it.
#pragma once

namespace zelqa::research {

// Ends the education service's child process when one runs and clears its
// state; safe to call at any time, also when nothing runs. No result.
void stop_education();

}  // namespace zelqa::research
