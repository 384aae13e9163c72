// The local files server: a minimal HTTP server on the loopback that lets the
// agent's page show the pictures and PDF files of the user's folders. It
// answers only requests that carry its secret token, only while the hub login
// is valid, and only for files inside the registered folders. One thread
// accepts, one plain thread serves each connection; a finished one waits a
// while to serve the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/files/file_request.h"
#include "os/unique_fd.h"

namespace zelqa::agent::files {

struct FilesServerSettings {
  // A connection that sends no complete request line for this long is closed
  // without an answer, and an answer the client does not take for this long
  // is given up, so that no client can hold a thread for ever.
  std::chrono::milliseconds request_wait{10000};
};

// What the accepting and the serving threads share with the server.
struct FilesServerShared;

class FilesServer {
 public:
  // Stops accepting; connections being served finish on their own.
  ~FilesServer();
  FilesServer(const FilesServer&) = delete;
  FilesServer& operator=(const FilesServer&) = delete;

  // 32 lower-case hexadecimal digits, fixed for the life of the server.
  const std::string& token() const;
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/f/<token>", what the agent is given.
  std::string base_url() const;

  // A copy of the folders it may serve, in the order they were added.
  std::vector<std::string> roots() const;
  // Adds a folder unless it is already listed; true when it was added.
  bool add_root(std::string folder);

 private:
  friend std::shared_ptr<FilesServer> start_files_server(std::vector<std::string>, std::function<bool()>,
                                                         FilesServerSettings);
  FilesServer(std::shared_ptr<FilesServerShared> shared, os::UniqueFd listener, std::uint16_t port);

  std::shared_ptr<FilesServerShared> shared_;
  os::UniqueFd listener_;
  std::uint16_t port_;
  std::thread accept_thread_;
};

// Binds 127.0.0.1 on a port the system chooses, makes the token and starts
// accepting, with `initial_roots` (the account folder, then the workspace
// setting) registered. `login_valid` is asked for every connection before its
// request is read. Nothing when the socket cannot be bound; the program then
// runs without the server.
std::shared_ptr<FilesServer> start_files_server(std::vector<std::string> initial_roots,
                                                std::function<bool()> login_valid,
                                                FilesServerSettings settings = {});

// Offers a folder, as the caller received it, to the running server: it is
// added when it passes the local path check and is not listed yet. With no
// server (not started, or it could not start) nothing happens. No answer, no
// failure.
void files_server_roots(const std::shared_ptr<FilesServer>& server, std::string_view folder);

}  // namespace zelqa::agent::files
