// The agent's state in the desktop process: the agent shell's runtime, where
// the agent view stands in window "main", the local files server and the
// company-model bridge's slot. The
// desktop builds one and hands it to the agent's commands, to the stops of a
// sign-in and to the shutdown; nothing of it lives in a process-wide slot.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/bridge/company_llm.h"
#include "agent/files/files_server.h"
#include "agent/launch/runtime.h"
#include "shell/shell_types.h"

namespace zelqa::agent::launch {

// Where the agent view stands inside window "main", as the page last said.
struct DshBounds {
  shell::Rect rect;
  bool visible = false;
};

class AgentHost {
 public:
  // The agent shell stopped, the view hidden, no files server, no bridge
  // (started from this program's resource folder when first needed).
  AgentHost();
  explicit AgentHost(bridge::CompanyLlmSettings company_llm);
  // With a runtime of the caller's (its timings and clock).
  AgentHost(bridge::CompanyLlmSettings company_llm, std::shared_ptr<DshRuntime> dsh);
  AgentHost(const AgentHost&) = delete;
  AgentHost& operator=(const AgentHost&) = delete;

  // The same runtime for the life of the host.
  const std::shared_ptr<DshRuntime>& dsh() const { return dsh_; }

  // The one bridge slot of the process, for the life of the host.
  const std::shared_ptr<bridge::CompanyLlmSlot>& company_llm() const { return company_llm_; }

  DshBounds dsh_bounds() const;
  void set_dsh_bounds(const DshBounds& bounds);

  // The conversation the front end last asked the agent view to show; each
  // new page of the agent is made to show it too.
  std::optional<std::string> wanted_session() const;
  void set_wanted_session(std::optional<std::string> session_id);

  // Absent while the local files server does not run.
  std::shared_ptr<files::FilesServer> files_server() const;
  void set_files_server(std::shared_ptr<files::FilesServer> server);

 private:
  const std::shared_ptr<DshRuntime> dsh_;
  const std::shared_ptr<bridge::CompanyLlmSlot> company_llm_;
  // The view's state and the files server each behind its own lock; never
  // hold one while taking the other.
  mutable std::mutex view_mutex_;
  DshBounds bounds_;
  std::optional<std::string> wanted_session_;
  mutable std::mutex files_server_mutex_;
  std::shared_ptr<files::FilesServer> files_server_;
};

}  // namespace zelqa::agent::launch
