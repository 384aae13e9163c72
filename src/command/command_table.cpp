/*
 * Registration checks a body against its catalogue row and stores it in the slot at that row's
 * index; dispatch finds the slot by the same lookup and runs what it holds. The slots are filled
 * and read without a lock, so registration must be over before calls arrive on other threads.
 */
#include "command/command_table.h"

#include <string>

#include "command/command_catalog.h"

namespace zelqa::command {

// Starts with one null slot per catalogue row; null means no body is registered yet.
CommandTable::CommandTable() : entries_(kCommandCount) {}

const CommandSpec& CommandTable::spec_for_registration(std::string_view name,
                                                       std::size_t arg_count,
                                                       bool deferred) const {
  const CommandSpec* spec = find_command_spec(name);
  // This check comes first because the ones below dereference spec.
  ZELQA_ASSERT(spec != nullptr, "a body was registered for a name that is no command");
  ZELQA_ASSERT(entries_[command_index(*spec)] == nullptr, "a command body was registered twice");
  ZELQA_ASSERT(arg_count == spec->key_count,
               "a command body's arguments do not match the command's keys");
  // Only deferred bodies are restricted; one that returns its answer fits either entry kind.
  ZELQA_ASSERT(!deferred || spec->kind == EntryKind::Async,
               "a synchronous command's body must answer in place");
  return *spec;
}

void CommandTable::add_entry(const CommandSpec& spec, std::shared_ptr<const Entry> entry) {
  entries_[command_index(spec)] = std::move(entry);
}

bool CommandTable::has_entry(std::string_view name) const noexcept {
  const CommandSpec* spec = find_command_spec(name);
  return spec != nullptr && entries_[command_index(*spec)] != nullptr;
}

std::vector<std::string_view> CommandTable::registered_names() const {
  std::vector<std::string_view> names;
  for (const CommandSpec& spec : command_specs()) {
    if (entries_[command_index(spec)] != nullptr) names.push_back(spec.name);
  }
  return names;
}

void CommandTable::dispatch(CommandCall call, const TaskRunner& blocking) const noexcept {
  const CommandSpec* spec = find_command_spec(call.name);
  // Null covers both an unknown name and a command without a body, so both get the same refusal.
  const Entry* entry = spec != nullptr ? entries_[command_index(*spec)].get() : nullptr;
  if (entry == nullptr) {
    call.respond(base::fail(std::string(kCommandRefusedText)));
    return;
  }
  entry->run(std::move(call), blocking);
}

void CommandTable::Entry::run(CommandCall call, const TaskRunner& blocking) const noexcept {
  try {
    // Passed by reference, so the responder is still here for the catch block unless a deferred
    // body has taken it.
    decode_and_run(call, blocking);
  } catch (...) {
    answer_escaped_exception(call.respond);
  }
}

bool CommandTable::Entry::view_allowed(CommandCall& call) const {
  if (spec_.other_view_text.empty() || call.view == "ui") return true;
  call.respond(base::fail(std::string(spec_.other_view_text)));
  return false;
}

}  // namespace zelqa::command
