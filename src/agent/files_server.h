// The local files server's list of folders it may serve. The server that
// listens on the loopback comes with the agent shell host; until it runs there
// is no handle, and offering a folder does nothing.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelqa::agent {

class FilesServer {
 public:
  // The account root, then the settings' workspace folder.
  explicit FilesServer(std::vector<std::string> roots) : roots_(std::move(roots)) {}

  // A copy of the folders it may serve, in the order they were added.
  std::vector<std::string> roots() const;
  // Adds a folder unless it is already listed; true when it was added.
  bool add_root(std::string folder);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> roots_;
};

// Offers a folder, as the caller received it, to the running server: it is
// added when it passes the local path check and is not listed yet. With no
// server (not started, or it could not start) nothing happens. No answer, no
// failure.
void files_server_roots(const std::shared_ptr<FilesServer>& server, std::string_view folder);

}  // namespace zelqa::agent
