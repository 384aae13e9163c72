#pragma once

namespace zelqa::desktop {

// The desktop application. Answers 0 when another process owns the data home
// (its window has been asked to come forward); otherwise the process ends
// inside, with the event loop's exit code, or with 101 and a message on
// standard error when start-up fails.
int run();

}  // namespace zelqa::desktop
