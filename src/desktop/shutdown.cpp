#include "desktop/shutdown.h"

#include <array>
#include <functional>

#include "app/main_window.h"

namespace zelqa::desktop {
namespace {

using account::HostService;

constexpr std::array kWindowDestroyedStops{HostService::remote_link, HostService::education,
                                           HostService::agent_shell};
constexpr std::array kExitStops{HostService::remote_link, HostService::agent_shell,
                                HostService::company_model_bridge, HostService::education};

// A stop reports nothing here; one that fails must not keep the others (or
// the release of the lock) from running.
void fenced(const std::function<void()>& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

template <std::size_t N>
void stop_in_order(ServiceStops& stops, const SessionCell& session,
                   const std::array<HostService, N>& order) {
  const bool has_session = session.session.get() != nullptr;
  for (const HostService service : order) {
    // There is no agent shell before the account session exists.
    if (service == HostService::agent_shell && !has_session) continue;
    fenced([&] { stops.stop(service); });
  }
}

}  // namespace

void main_window_events(ServiceStops& stops, const SessionCell& session,
                        agent::recovery::WakeChannel& recovery_wake, const std::string& window_label,
                        shell::WindowEvent event) {
  if (window_label != app::kMainWindowLabel) return;
  switch (event) {
    case shell::WindowEvent::Focused:
      // Never waits: a message already in the channel is wake-up enough.
      static_cast<void>(recovery_wake.try_send());
      return;
    case shell::WindowEvent::Destroyed:
      stop_in_order(stops, session, kWindowDestroyedStops);
      return;
    case shell::WindowEvent::Unfocused:
    case shell::WindowEvent::CloseRequested:
    case shell::WindowEvent::Maximized:
    case shell::WindowEvent::Restored:
      return;
  }
}

void run_event_handler(ServiceStops& stops, const SessionCell& session) {
  stop_in_order(stops, session, kExitStops);
  fenced([&] { stops.release_instance_lock(); });
}

}  // namespace zelqa::desktop
