/*
 * Keeps a folder list in order of registration behind one lock; folders offered from outside pass
 * a path check first.
 */
#include "agent/files_server.h"

#include <algorithm>

#include "app/local_path.h"

namespace zelqa::agent {

std::vector<std::string> FilesServer::roots() const {
  std::lock_guard lock(mutex_);
  return roots_;
}

bool FilesServer::add_root(std::string folder) {
  std::lock_guard lock(mutex_);
  // Search and append share one lock, so two threads offering the same text cannot both add it.
  if (std::find(roots_.begin(), roots_.end(), folder) != roots_.end()) return false;
  roots_.push_back(std::move(folder));
  return true;
}

void files_server_roots(const std::shared_ptr<FilesServer>& server, std::string_view folder) {
  if (!server) return;
  if (!app::validate_local_path(folder)) return;
  server->add_root(std::string(folder));
}

}  // namespace zelqa::agent
