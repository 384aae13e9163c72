#include "desktop/shutdown.h"

#include "agent/runtime.h"
#include "app/app_state.h"
#include "app/instance_lock.h"
#include "app/main_window.h"
#include "app/wake_channel.h"
#include "platform/remote_link.h"
#include "research/education_service.h"

namespace zelqa::desktop {
namespace {

void call(const std::function<void()>& step) {
  if (step) step();
}

void stop_agent_if_registered(const ShutdownSteps& steps) {
  if (app::registered_app_state()) call(steps.dsh_shutdown);
}

}  // namespace

ShutdownSteps default_shutdown_steps(shell::WindowShell& shell) {
  ShutdownSteps steps;
  steps.remote_connector_stop = [] { platform::remote_connector_stop(); };
  steps.stop_education = [] { research::stop_education(); };
  steps.dsh_shutdown = [&shell] {
    if (const auto state = app::registered_app_state()) agent::dsh_shutdown(state->dsh, shell);
  };
  steps.stop_company_llm = [] { agent::stop_company_llm(); };
  steps.release_instance_lock = [] { app::release_instance_lock(); };
  return steps;
}

void main_window_events(const ShutdownSteps& steps, const std::string& window_label, shell::WindowEvent event) {
  if (window_label != app::kMainWindowLabel) return;
  switch (event) {
    case shell::WindowEvent::Focused:
      // Never waits: a message already in the channel is wake-up enough.
      if (const auto sender = app::recovery_wake_sender()) static_cast<void>(sender->try_send());
      return;
    case shell::WindowEvent::Destroyed:
      call(steps.remote_connector_stop);
      call(steps.stop_education);
      stop_agent_if_registered(steps);
      return;
    case shell::WindowEvent::Unfocused:
    case shell::WindowEvent::CloseRequested:
      return;
  }
}

void run_event_handler(const ShutdownSteps& steps) {
  call(steps.remote_connector_stop);
  stop_agent_if_registered(steps);
  call(steps.stop_company_llm);
  call(steps.stop_education);
  call(steps.release_instance_lock);
}

}  // namespace zelqa::desktop
