// The local files server: a minimal HTTP server on the loopback that lets the
// agent's page show the pictures and PDF files of the user's folders. It
// answers only requests that carry its secret token, only while the hub login
// is valid, and only for files inside the registered folders. Every local
// account can reach it: one thread accepts connections and reads their
// requests, holding a bounded number at once and refusing a wrong token
// itself; only a request with the token gets a thread of its own (a bounded
// number at once), which checks the login and answers.
#pragma once

#include <chrono>
#include <cstddef>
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
  // without an answer (or answered from what it sent), so that no client can
  // hold a place for ever.
  std::chrono::milliseconds request_wait{10000};
  // An answer the client takes nothing of for this long is given up.
  std::chrono::milliseconds send_wait{10000};
  // Connections whose request is awaited (or whose refusal is on its way) at
  // once; a new one beyond closes the one that has waited longest, so that
  // idle connections can neither use up the program's open files nor keep
  // the next client out.
  std::size_t most_waiting = 256;
  // Requests with the token served at once; one beyond is closed unanswered.
  std::size_t most_serving = 32;
};

// What the accepting and the serving threads share with the server.
struct FilesServerShared;

class FilesServer {
 public:
  // Stops accepting and closes the connections still waiting; those being
  // served finish on their own.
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

  // Requests with the token whose answer is under way now.
  std::size_t serving() const;

 private:
  friend std::shared_ptr<FilesServer> start_files_server(std::vector<std::string>,
                                                         std::function<bool()>,
                                                         FilesServerSettings);
  FilesServer(std::shared_ptr<FilesServerShared> shared, os::UniqueFd listener, os::UniqueFd stop,
              std::uint16_t port);

  std::shared_ptr<FilesServerShared> shared_;
  os::UniqueFd listener_;
  // Readable once the server is being destroyed: ends the accepting thread.
  os::UniqueFd stop_;
  std::uint16_t port_;
  std::thread accept_thread_;
};

// Binds 127.0.0.1 on a port the system chooses, makes the token and starts
// accepting, with `initial_roots` (the account folder, then the workspace
// setting) registered. `login_valid` is asked for every request that carries
// the token, before anything else is done for it. Nothing when the socket
// cannot be bound; the program then runs without the server.
std::shared_ptr<FilesServer> start_files_server(std::vector<std::string> initial_roots,
                                                std::function<bool()> login_valid,
                                                FilesServerSettings settings = {});

// Offers a folder, as the caller received it, to the running server: it is
// added when it passes the local path check, its canonical form is a folder
// that may be served at all (is_servable_folder with the user's homes) and it
// is not listed yet. With no server (not started, or it could not start)
// nothing happens. No answer, no failure.
void files_server_roots(const std::shared_ptr<FilesServer>& server, std::string_view folder);

}  // namespace zelqa::agent::files
