// The remote link: the WebSocket to the hub's relay through which a paired
// phone reaches the local agent shell. The desktop's shutdown stops it.
#pragma once

namespace zelqa::platform {

// Stops the link's task and its pending requests and marks the link
// disabled; safe to call when the link is not running. No result.
void remote_connector_stop();

}  // namespace zelqa::platform
