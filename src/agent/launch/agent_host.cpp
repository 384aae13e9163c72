/*
 * Holds the agent's shared state for the process. Each getter returns a copy made under a mutex,
 * so a caller's value stays as it was when another thread sets a new one. The shorter constructors
 * delegate to the one that also takes a runtime.
 */
#include "agent/launch/agent_host.h"

#include <utility>

namespace zelqa::agent::launch {

AgentHost::AgentHost() : AgentHost(bridge::CompanyLlmSettings::of_this_program()) {}

AgentHost::AgentHost(bridge::CompanyLlmSettings company_llm) : AgentHost(std::move(company_llm), new_dsh_runtime()) {}

AgentHost::AgentHost(bridge::CompanyLlmSettings company_llm, std::shared_ptr<DshRuntime> dsh)
    : dsh_(std::move(dsh)), company_llm_(std::make_shared<bridge::CompanyLlmSlot>(std::move(company_llm))) {}

DshBounds AgentHost::dsh_bounds() const {
  std::lock_guard lock(view_mutex_);
  return bounds_;
}

void AgentHost::set_dsh_bounds(const DshBounds& bounds) {
  std::lock_guard lock(view_mutex_);
  bounds_ = bounds;
}

std::optional<std::string> AgentHost::wanted_session() const {
  std::lock_guard lock(view_mutex_);
  return wanted_session_;
}

void AgentHost::set_wanted_session(std::optional<std::string> session_id) {
  std::lock_guard lock(view_mutex_);
  wanted_session_ = std::move(session_id);
}

std::shared_ptr<files::FilesServer> AgentHost::files_server() const {
  // The copied pointer keeps the server object alive for its caller, even when set_files_server
  // replaces or clears the member meanwhile.
  std::lock_guard lock(files_server_mutex_);
  return files_server_;
}

void AgentHost::set_files_server(std::shared_ptr<files::FilesServer> server) {
  std::lock_guard lock(files_server_mutex_);
  files_server_ = std::move(server);
}

}  // namespace zelqa::agent::launch
