/*
 * Keeps one shared handle in a function-local static, built on first use; the first state set is
 * the one later readers get.
 */
#include "app/app_state.h"

#include "base/shared_value.h"

namespace zelqa::app {
namespace {

base::SharedValue<std::shared_ptr<AppState>>& state_slot() {
  static base::SharedValue<std::shared_ptr<AppState>> slot;
  return slot;
}

}  // namespace

bool register_app_state(std::shared_ptr<AppState> state) {
  return state_slot().set_if_empty(std::move(state));
}

std::shared_ptr<AppState> registered_app_state() { return state_slot().get(); }

}  // namespace zelqa::app
