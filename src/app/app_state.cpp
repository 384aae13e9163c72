#include "app/app_state.h"

namespace zelqa::app {
namespace {

struct StateSlot {
  std::mutex mutex;
  std::shared_ptr<AppState> state;
};

StateSlot& state_slot() {
  static StateSlot slot;
  return slot;
}

}  // namespace

bool register_app_state(std::shared_ptr<AppState> state) {
  auto& slot = state_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.state) return false;
  slot.state = std::move(state);
  return true;
}

std::shared_ptr<AppState> registered_app_state() {
  auto& slot = state_slot();
  std::lock_guard lock(slot.mutex);
  return slot.state;
}

}  // namespace zelqa::app
