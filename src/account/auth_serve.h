// "--auth-serve": the account check as a line protocol for a caller that asks
// many times. Each request line {"requestId":N} gets one answer line, the
// check's object with the same `requestId`; malformed input or a closed
// output ends the loop silently.
#pragma once

namespace zelqa::account {

// Runs the loop to its end, with one account context for all requests (so
// that a good answer is reused as in the desktop); always 0.
int auth_serve_main();

}  // namespace zelqa::account
