// The local files server over a raw loopback socket: the exact bytes of each
// answer, against real folders with links, hidden and tool folders, and a
// login checked for real against the test hub.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "account/access_check_support.h"
#include "agent/files/files_server.h"
#include "agent/files/loopback_client.h"
#include "agent/rpc/dsh_method_call.h"
#include "agent/rpc/dsh_workspace_state.h"
#include "agent/rpc/project_titles.h"
#include "agent/rpc/session_workspace_ops.h"
#include "agent/files/servable_folder.h"
#include "os/environment.h"
#include "os/unique_fd.h"
#include "testing/files.h"

namespace zelqa::agent::files {
namespace {

namespace fs = std::filesystem;
using zelqa::testing::write_text;

// What the server must send, written out here on its own.
std::string expected(int status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
         "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nConnection: "
         "close\r\n\r\n" +
         std::string(body);
}

std::string error_answer(int status, std::string_view text) {
  return expected(status, "text/plain", text);
}

// Every byte but the unreserved ones as %XX.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

class FilesServerTest : public account::test::HubAccountFixture {
 protected:
  void SetUp() override {
    HubAccountFixture::SetUp();
    root_ = sign_in("lin");
    workspace_ = temp_ / "workspace";
    outside_ = temp_ / "outside";
    write_text(root_ / "pic.png", "PNG-1");
    write_text(root_ / "UPPER.PNG", "PNG-2");
    write_text(root_ / "my pic.png", "PNG-3");
    write_text(root_ / "notes.txt", "text");
    write_text(workspace_ / "report.pdf", "%PDF-1.4");
    write_text(workspace_ / "results" / "a" / "b" / "c" / "d" / "deep.jpg", "JPG-5");
    write_text(workspace_ / "results" / "a" / "b" / "c" / "d" / "e" / "deeper.jpg", "JPG-6");
    write_text(workspace_ / "node_modules" / "pkg" / "logo.gif", "GIF");
    write_text(workspace_ / ".git" / "icon.bmp", "BMP");
    write_text(outside_ / "secret.png", "SECRET");
    fs::create_symlink(outside_ / "secret.png", workspace_ / "linked.png");
    server_ =
        start_files_server({root_.string(), workspace_.string()},
                           [context = context_, root = root_] {
                             return account::ensure_hub_access(*context, root, "").has_value();
                           },
                           {.request_wait = std::chrono::milliseconds(500)});
    ASSERT_NE(server_, nullptr);
    base_ = "/f/" + server_->token();
  }

  std::string fetch(std::string_view target) { return exchange(server_->port(), get(target)); }
  // The slash form of a full path.
  std::string path_form(const fs::path& file) { return base_ + file.string(); }

  zelqa::testing::TempDir temp_;
  fs::path root_;
  fs::path workspace_;
  fs::path outside_;
  std::shared_ptr<FilesServer> server_;
  std::string base_;
};

TEST_F(FilesServerTest, AnswersEveryRowOfItsTable) {
  const std::string pic = (root_ / "pic.png").string();
  std::string backslashed = pic;
  std::ranges::replace(backslashed, '/', '\\');
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"slash form", get(path_form(root_ / "pic.png")), expected(200, "image/png", "PNG-1")},
      {"query form", get(base_ + "?p=" + percent_encoded(pic)),
       expected(200, "image/png", "PNG-1")},
      {"encoded backslashes", get(base_ + "/" + percent_encoded(backslashed)),
       expected(200, "image/png", "PNG-1")},
      {"query cut at &", get(base_ + "?p=" + percent_encoded(pic) + "&v=2"),
       expected(200, "image/png", "PNG-1")},
      {"plus is a space",
       get(base_ + "?p=" + percent_encoded((root_ / "my").string()) + "+pic.png"),
       expected(200, "image/png", "PNG-3")},
      {"capital extension", get(path_form(root_ / "UPPER.PNG")),
       expected(200, "image/png", "PNG-2")},
      {"pdf", get(path_form(workspace_ / "report.pdf")),
       expected(200, "application/pdf", "%PDF-1.4")},
      {"no token", get("/f" + (root_ / "pic.png").string()), error_answer(404, "not found")},
      {"wrong token", get("/f/0123456789abcdef0123456789abcdef" + pic),
       error_answer(404, "not found")},
      {"POST", "POST " + path_form(root_ / "pic.png") + " HTTP/1.1\r\n\r\n",
       error_answer(405, "method")},
      {"lower-case get", "get " + path_form(root_ / "pic.png") + " HTTP/1.1\r\n\r\n",
       error_answer(405, "method")},
      {"missing everywhere", get(path_form(root_ / "none.png")), error_answer(404, "no such file")},
      {"outside every folder", get(path_form(outside_ / "secret.png")),
       error_answer(403, "outside workspace")},
      {"link leading out", get(path_form(workspace_ / "linked.png")),
       error_answer(403, "outside workspace")},
      {"a registered folder", get(path_form(workspace_)), error_answer(415, "not an image")},
      {"a text file", get(path_form(root_ / "notes.txt")), error_answer(415, "not an image")},
      // Not where asked, but found by name below the nearest existing folder.
      {"five levels down", get(path_form(workspace_ / "deep.jpg")),
       expected(200, "image/jpeg", "JPG-5")},
      {"missing folders on the way", get(path_form(workspace_ / "gone" / "also" / "deep.jpg")),
       expected(200, "image/jpeg", "JPG-5")},
      {"six levels down", get(path_form(workspace_ / "deeper.jpg")),
       error_answer(404, "no such file")},
      {"only in node_modules", get(path_form(workspace_ / "logo.gif")),
       error_answer(404, "no such file")},
      {"only in .git", get(path_form(workspace_ / "icon.bmp")), error_answer(404, "no such file")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(server_->port(), c.request), c.answer);
  }
}

// A name missing at the asked place is looked for in the registered folders
// too, longest first, and found when it is there and nowhere nearer.
TEST_F(FilesServerTest, NameSearchFallsBackToTheRegisteredFolders) {
  write_text(outside_ / "elsewhere" / "plot.svg", "<svg/>");
  // The nearest existing folder of the asked path is the outside folder,
  // which does not hold the name; the workspace does.
  write_text(workspace_ / "figures" / "plot2.svg", "<svg2/>");
  EXPECT_EQ(fetch(path_form(outside_ / "plot2.svg")), expected(200, "image/svg+xml", "<svg2/>"));
  // Never searched for outside the registered folders.
  EXPECT_EQ(fetch(path_form(outside_ / "x" / "plot.svg")), error_answer(403, "outside workspace"));
}

// Only the first line of at most 8,192 bytes is read: the rest of an overlong
// line, and every later line, change nothing, and the answer comes without
// the client ending its side.
TEST_F(FilesServerTest, ReadsOnlyTheFirstLineOfAtMost8192Bytes) {
  const std::string target =
      base_ + "?p=" + percent_encoded((root_ / "pic.png").string()) + "&pad=";
  const std::string overlong = "GET " + target + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n";
  EXPECT_EQ(exchange(server_->port(), overlong), expected(200, "image/png", "PNG-1"));
  const std::string cut_method = std::string(9000, 'G');
  EXPECT_EQ(exchange(server_->port(), cut_method), error_answer(405, "method"));
  EXPECT_EQ(exchange(server_->port(), get(path_form(root_ / "pic.png")) + "POST / HTTP/1.1\r\n"),
            expected(200, "image/png", "PNG-1"));
}

// A client that connects and sends nothing is let go, unanswered, once the
// wait from the settings is over.
TEST_F(FilesServerTest, SilentClientIsClosedUnanswered) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(server_->port(), ""), "");
  // The wait this server was given, not the program's longer default.
  EXPECT_LT(std::chrono::steady_clock::now() - started, FilesServerSettings{}.request_wait);
}

// Clients that connect and say nothing hold up no one and are not closed
// before their wait is over, whichever threads served the requests before.
TEST_F(FilesServerTest, SilentClientsHoldUpNoOne) {
  const auto patient =
      start_files_server({root_.string()},
                         [context = context_, root = root_] {
                           return account::ensure_hub_access(*context, root, "").has_value();
                         },
                         {.request_wait = std::chrono::seconds(20)});
  ASSERT_NE(patient, nullptr);
  const std::string target = "/f/" + patient->token() + (root_ / "pic.png").string();
  std::vector<os::UniqueFd> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(connect_to(patient->port()));
    ASSERT_TRUE(silent.back());
    EXPECT_EQ(exchange(patient->port(), get(target)), expected(200, "image/png", "PNG-1")) << i;
  }
  for (const os::UniqueFd& fd : silent) {
    pollfd entry{fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0) << "a silent connection was answered or closed";
  }
}

// Signed out, every request with the token is answered 401, whatever it
// asks for; one without the token is refused as always, and one that never
// comes is not answered.
TEST_F(FilesServerTest, SignedOutEveryRequestNeedsALogin) {
  EXPECT_EQ(fetch(path_form(root_ / "pic.png")), expected(200, "image/png", "PNG-1"));
  must(account::clear_hub_session(*context_), "signed out");
  EXPECT_EQ(fetch(path_form(root_ / "pic.png")), error_answer(401, "login required"));
  EXPECT_EQ(fetch(path_form(outside_ / "secret.png")), error_answer(401, "login required"));
  EXPECT_EQ(fetch("/f/0123456789abcdef0123456789abcdef" + (root_ / "pic.png").string()),
            error_answer(404, "not found"));
  EXPECT_EQ(exchange(server_->port(), ""), "");
}

// Outside the registered folders a path is never looked at further: whether
// it exists, and what lies near it, changes nothing. Only a name found in a
// registered folder is served; inside, a miss is a miss.
TEST_F(FilesServerTest, EveryPathOutsideTheFoldersIsAnsweredAlike) {
  write_text(outside_ / "a" / "b" / "hidden.png", "HIDDEN");
  write_text(outside_ / "pic.png", "OUTSIDE");
  const std::string outside = error_answer(403, "outside workspace");
  const std::string root_pic = expected(200, "image/png", "PNG-1");
  struct Case {
    std::string name;
    fs::path path;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"inside, existing", root_ / "pic.png", root_pic},
      {"inside, missing", root_ / "none.png", error_answer(404, "no such file")},
      {"inside, missing below missing folders", workspace_ / "no" / "such" / "none.png",
       error_answer(404, "no such file")},
      {"inside, found deeper", workspace_ / "deep.jpg", expected(200, "image/jpeg", "JPG-5")},
      {"outside, existing", outside_ / "secret.png", outside},
      {"outside, missing", outside_ / "none.png", outside},
      {"outside, missing, the name deeper outside", outside_ / "hidden.png", outside},
      {"outside, missing folders, the name deeper outside", outside_ / "no" / "such" / "hidden.png",
       outside},
      {"outside, a folder", outside_, outside},
      {"outside, from the file system's root", "/zelqa-no-such-folder/none.png", outside},
      {"outside, existing, through ..", workspace_ / ".." / "outside" / "secret.png", outside},
      {"outside, missing, through ..", workspace_ / ".." / "outside" / "none.png", outside},
      // The name is what counts: found in a registered folder whatever lies
      // at the asked place.
      {"outside, existing, the name in a folder", outside_ / "pic.png", root_pic},
      {"outside, missing, the name in a folder", outside_ / "gone" / "pic.png", root_pic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetch(path_form(c.path)), c.answer);
    EXPECT_EQ(fetch(base_ + "?p=" + percent_encoded(c.path.string())), c.answer);
  }
}

// Only the whole token lets a request in, and a request without it is
// refused before the login is checked: a wrong token costs the server no
// look into the credential store.
TEST_F(FilesServerTest, OnlyTheWholeTokenGetsPastAndNothingElseReachesTheLoginCheck) {
  const auto checks = std::make_shared<std::atomic<int>>(0);
  const auto counted =
      start_files_server({root_.string()}, [checks, context = context_, root = root_] {
        ++*checks;
        return account::ensure_hub_access(*context, root, "").has_value();
      });
  ASSERT_NE(counted, nullptr);
  const std::string token = counted->token();
  std::string upper = token;
  std::ranges::transform(upper, upper.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string changed = token;
  changed.back() = changed.back() == '0' ? '1' : '0';
  const std::string pic = (root_ / "pic.png").string();
  struct Case {
    std::string name;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"a prefix", "/f/" + token.substr(0, 31) + pic},
      {"a one-character prefix", "/f/" + token.substr(0, 1) + pic},
      {"an extension", "/f/" + token + "0" + pic},
      {"an extension before the query", "/f/" + token + "0?p=" + percent_encoded(pic)},
      {"twice", "/f/" + token + token + pic},
      {"the last character changed", "/f/" + changed + pic},
      {"upper case", "/f/" + upper + pic},
      {"no token", "/f" + pic},
      {"an empty token", "/f/" + pic},
      {"an empty segment first", "/f//" + token + pic},
      {"another prefix", "/F/" + token + pic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(counted->port(), get(c.target)), error_answer(404, "not found"));
  }
  EXPECT_EQ(exchange(counted->port(), "POST /f/" + token + pic + " HTTP/1.1\r\n\r\n"),
            error_answer(405, "method"));
  EXPECT_EQ(*checks, 0);

  EXPECT_EQ(exchange(counted->port(), get("/f/" + token + pic)),
            expected(200, "image/png", "PNG-1"));
  EXPECT_EQ(exchange(counted->port(), get("/f/" + token + "?p=" + percent_encoded(pic))),
            expected(200, "image/png", "PNG-1"));
  EXPECT_EQ(*checks, 2);
}

// Raises this process's limit of open files as far as its hard limit allows
// and puts the old one back at the end.
class ScopedOpenFilesLimit {
 public:
  ScopedOpenFilesLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = raised.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      current_ = raised.rlim_cur;
    else
      current_ = saved_.rlim_cur;
  }
  ~ScopedOpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedOpenFilesLimit(const ScopedOpenFilesLimit&) = delete;
  ScopedOpenFilesLimit& operator=(const ScopedOpenFilesLimit&) = delete;

  rlim_t current() const { return current_; }

 private:
  rlimit saved_{};
  rlim_t current_ = 0;
};

// Thousands of connections that send nothing neither keep a normal request
// out nor use up the program's open files: the server holds only a bounded
// number of them, closing those that waited longest.
TEST_F(FilesServerTest, IdleConnectionsLeaveANormalRequestAnswered) {
  const ScopedOpenFilesLimit limit;
  const FilesServerSettings defaults;
  // Each idle connection costs this process one descriptor on the client's
  // side; some are kept for the server's own and for the test.
  constexpr rlim_t kWanted = 5000;
  const rlim_t spare = defaults.most_waiting + defaults.most_serving + 256;
  const rlim_t idle_count =
      std::min(kWanted, limit.current() > spare ? limit.current() - spare : 0);
  if (idle_count < kWanted) {
    std::cout << "open files limited to " << limit.current() << ": " << idle_count
              << " idle connections\n";
  }
  RecordProperty("idle_connections", static_cast<int>(idle_count));
  ASSERT_GT(idle_count, defaults.most_waiting * 2)
      << "too few open files for the test to mean anything";

  const auto server = start_files_server({root_.string()}, [context = context_, root = root_] {
    return account::ensure_hub_access(*context, root, "").has_value();
  });
  ASSERT_NE(server, nullptr);
  std::vector<os::UniqueFd> idle;
  idle.reserve(idle_count);
  for (rlim_t i = 0; i < idle_count; ++i) {
    idle.push_back(connect_to(server->port()));
    ASSERT_TRUE(idle.back()) << "connection " << i;
  }
  const std::string target = "/f/" + server->token() + (root_ / "pic.png").string();
  EXPECT_EQ(exchange(server->port(), get(target)), expected(200, "image/png", "PNG-1"));

  // Every idle connection came before the request, so each has been taken
  // by now: all but the bounded few the server still holds are closed.
  std::vector<pollfd> entries;
  for (const os::UniqueFd& fd : idle) entries.push_back({fd.get(), POLLIN, 0});
  ASSERT_GE(::poll(entries.data(), entries.size(), 0), 0);
  const auto still_open =
      std::ranges::count_if(entries, [](const pollfd& entry) { return entry.revents == 0; });
  EXPECT_LE(static_cast<std::size_t>(still_open), defaults.most_waiting);
}

// A client that takes the start of a large answer and then stops reading
// holds its serving thread only for the server's own wait: the answer is
// given up and the connection closed, short of its end.
TEST_F(FilesServerTest, ClientThatStopsReadingIsGivenUp) {
  const auto server = start_files_server({root_.string()}, [] { return true; },
                                         {.send_wait = std::chrono::milliseconds(200)});
  ASSERT_NE(server, nullptr);
  // Sparse: large on paper, nothing on the disk.
  const fs::path huge = root_ / "huge.pdf";
  write_text(huge, "");
  constexpr std::uintmax_t kSize = 256ULL * 1024 * 1024;
  fs::resize_file(huge, kSize);

  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  const int small = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server->port());
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string request = get("/f/" + server->token() + huge.string());
  ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));

  // Only a hang reaches these bounds.
  const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string received;
  char buffer[65536];
  while (received.find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < hang) {
    pollfd entry{fd.get(), POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_THAT(
      received.substr(0, head_end),
      ::testing::HasSubstr("HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: " +
                           std::to_string(kSize)));

  // Now the client reads nothing more, and the server gives up.
  while (server->serving() != 0 && std::chrono::steady_clock::now() < hang) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server->serving(), 0U) << "the serving thread still sends";

  // What was under way arrives, then the end: far short of the file.
  std::uintmax_t body = received.size() - head_end - 4;
  while (std::chrono::steady_clock::now() < hang) {
    pollfd entry{fd.get(), POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    body += static_cast<std::uintmax_t>(n);
  }
  EXPECT_LT(body, kSize);
}

// Registration takes absolute, existing paths once each, as given; a folder
// it added serves its pictures in both request forms, and one deleted since
// is passed over.
TEST_F(FilesServerTest, RegisteredFoldersServeAndDeletedOnesAreIgnored) {
  const fs::path project = temp_ / "project";
  const fs::path gone = temp_ / "gone";
  write_text(project / "fig.webp", "WEBP");
  write_text(gone / "old.png", "OLD");
  EXPECT_EQ(fetch(path_form(project / "fig.webp")), error_answer(403, "outside workspace"));

  for (const std::string& offered :
       {project.string(), project.string(), std::string("relative/folder"),
        (temp_ / "missing").string(), gone.string(), std::string()}) {
    files_server_roots(server_, offered);
  }
  EXPECT_THAT(server_->roots(), ::testing::ElementsAre(root_.string(), workspace_.string(),
                                                       project.string(), gone.string()));

  const std::string url_base = server_->base_url();
  ASSERT_EQ(url_base, "http://127.0.0.1:" + std::to_string(server_->port()) + base_);
  EXPECT_EQ(fetch(path_form(project / "fig.webp")), expected(200, "image/webp", "WEBP"));
  EXPECT_EQ(fetch(base_ + "?p=" + percent_encoded((project / "fig.webp").string())),
            expected(200, "image/webp", "WEBP"));

  EXPECT_EQ(fetch(path_form(gone / "old.png")), expected(200, "image/png", "OLD"));
  fs::remove_all(gone);
  EXPECT_EQ(fetch(path_form(gone / "old.png")), error_answer(403, "outside workspace"));
  EXPECT_EQ(fetch(path_form(project / "fig.webp")), expected(200, "image/webp", "WEBP"));
  files_server_roots(nullptr, project.string());  // no server: nothing happens
}

// An empty workspace setting is an initial folder that holds nothing; the
// account folder still serves, and a path that is in neither is outside.
TEST_F(FilesServerTest, EmptyWorkspaceSettingServesOnlyTheAccountFolder) {
  auto server = start_files_server({root_.string(), ""}, [] { return true; });
  ASSERT_NE(server, nullptr);
  EXPECT_NE(server->token(), server_->token());
  EXPECT_THAT(server->token(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  const std::string base = "/f/" + server->token();
  EXPECT_EQ(exchange(server->port(), get(base + (root_ / "pic.png").string())),
            expected(200, "image/png", "PNG-1"));
  EXPECT_EQ(exchange(server->port(), get(base + (workspace_ / "report.pdf").string())),
            error_answer(403, "outside workspace"));
  EXPECT_EQ(exchange(server->port(), get(base + "/nothing-here.png")),
            error_answer(403, "outside workspace"));
}

// A large file arrives whole, byte for byte.
TEST_F(FilesServerTest, LargeFileArrivesWhole) {
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
  write_text(workspace_ / "big.png", bytes);
  EXPECT_EQ(fetch(path_form(workspace_ / "big.png")), expected(200, "image/png", bytes));
}

// Works in another folder for one test and goes back to the old one.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const fs::path& folder) : saved_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~ScopedWorkingFolder() { fs::current_path(saved_); }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  fs::path saved_;
};

// The projects of the agent's state file reach the server through the path
// check: a relative project path (which the server would otherwise resolve
// against the program's working folder) and a missing one are passed over,
// the others are added once each, as given.
TEST_F(FilesServerTest, AgentProjectsAreRegisteredOnlyWhenAbsoluteAndExisting) {
  const fs::path agent_home = temp_ / "agent-home";
  const rpc::ProjectTitlesFile titles(rpc::project_titles_path_in(agent_home));
  const fs::path storages = titles.path().parent_path();
  const fs::path project = temp_ / "project";
  const fs::path cwd = temp_ / "cwd";
  write_text(project / "fig.png", "FIG");
  write_text(cwd / "relative" / "project" / "leak.png", "LEAK");
  // Migrated already, and the state file readable: the agent is never asked.
  write_text(storages / rpc::kWorkspaceMigrationMarker, "1");
  const nlohmann::json state = {
      {"tables",
       {{"workspaces",
         {{"w-rel", {{"path", "relative/project"}}},
          {"w-missing", {{"path", (temp_ / "missing").string()}}},
          {"w-ok", {{"path", project.string()}}},
          {"w-again", {{"path", project.string()}}},
          {"w-number", {{"path", 5}}},
          {"w-empty", {{"path", ""}}}}}}},
      {"global",
       {{"workspaceIds", {"w-rel", "w-missing", "w-ok", "w-again", "w-number", "w-empty"}}}},
  };
  write_text(storages / rpc::kDshStateFileName, state.dump());

  const ScopedWorkingFolder in_cwd(cwd);
  rpc::list_workspaces(&titles, "http://127.0.0.1:9/", server_, {temp_.path().string()});
  EXPECT_THAT(server_->roots(),
              ::testing::ElementsAre(root_.string(), workspace_.string(), project.string()));
  EXPECT_EQ(fetch(path_form(project / "fig.png")), expected(200, "image/png", "FIG"));
  EXPECT_EQ(fetch(path_form(cwd / "relative" / "project" / "leak.png")),
            error_answer(403, "outside workspace"));
}

// Sets HOME for one test and puts the old value back.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) : saved_(os::get_env("HOME")) {
    os::set_env("HOME", home.string());
  }
  ~ScopedHome() {
    if (saved_) os::set_env("HOME", *saved_); else os::unset_env("HOME");
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> saved_;
};

// At an agent start a project's folder is offered only when it is one the
// user chose (this start's workspace folder, the agent's own projects
// folder, a project the user made through the program) or lies inside one,
// and never when it is the root, the home or a folder above it, or a system
// folder: the agent names its projects itself.
TEST_F(FilesServerTest, AgentStartRegistersOnlyChosenFoldersThatMayBeServed) {
  const fs::path home = temp_ / "home";
  const fs::path chosen = home / "analyses";
  const fs::path made = temp_ / "made";
  const fs::path elsewhere = temp_ / "elsewhere";
  for (const fs::path& folder : {chosen / "sub", made, elsewhere}) fs::create_directories(folder);
  const ScopedHome in_home(home);
  const fs::path agent_home = temp_ / "agent-home";
  const rpc::ProjectTitlesFile titles(rpc::project_titles_path_in(agent_home));
  titles.update([&](nlohmann::json& names) { names[made.string()] = "made"; });
  write_text(titles.path().parent_path() / rpc::kWorkspaceMigrationMarker, "1");
  struct Row {
    std::string path;
    bool registered;
  };
  const Row rows[] = {
      {"/", false},
      {"/etc", false},
      {"/usr/share", false},
      {"/var", false},
      {"/proc", false},
      {"/root", false},
      {home.string(), false},
      {temp_.path().string(), false},
      {elsewhere.string(), false},
      {chosen.string(), true},
      {(chosen / "sub").string(), true},
      {made.string(), true},
  };
  nlohmann::json workspaces = nlohmann::json::object();
  nlohmann::json ids = nlohmann::json::array();
  std::vector<std::string> expected = {root_.string(), workspace_.string()};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::string id = "w-" + std::to_string(i);
    workspaces[id] = {{"path", rows[i].path}};
    ids.push_back(id);
    if (rows[i].registered) expected.push_back(rows[i].path);
  }
  write_text(titles.path().parent_path() / rpc::kDshStateFileName,
             nlohmann::json({{"tables", {{"workspaces", workspaces}}}, {"global", {{"workspaceIds", ids}}}})
                 .dump());
  // The root, the home and the folder above it as chosen folders change nothing.
  rpc::list_workspaces(&titles, "http://127.0.0.1:9/", server_,
                       {chosen.string(), "/", home.string(), temp_.path().string()});
  EXPECT_EQ(server_->roots(), expected);
}

// Which folders may be served at all, whoever offers them: never the root,
// a home or a folder above one, nor a system folder or one inside it.
TEST(ServableFolder, RefusesTheRootTheHomesAndSystemFolders) {
  const std::vector<fs::path> homes = {"/home/lin", "/srv/lin"};
  struct Row {
    const char* folder;
    bool servable;
  };
  const Row rows[] = {
      {"/", false},           {"/etc", false},          {"/etc/ssl", false},
      {"/usr", false},        {"/usr/share/doc", false}, {"/bin", false},
      {"/sbin", false},       {"/lib", false},          {"/var", false},
      {"/var/lib/data", false}, {"/proc", false},       {"/proc/self/root", false},
      {"/sys", false},        {"/dev", false},          {"/boot", false},
      {"/root", false},       {"/root/data", false},    {"/run", false},
      {"/home", false},       {"/home/lin", false},     {"/srv", false},
      {"/srv/lin", false},    {"", false},              {"relative/folder", false},
      {"/home/lin/data", true}, {"/srv/lin/x", true},   {"/home/other", true},
      {"/etcetera", true},    {"/usr2/data", true},     {"/data/project", true},
      {"/tmp/analysis", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    EXPECT_EQ(is_servable_folder(row.folder, homes), row.servable);
  }
  EXPECT_FALSE(is_servable_folder("/", {}));
  EXPECT_TRUE(is_servable_folder("/home/lin", {}));
}

// A folder registered through a link is judged again where the link leads
// at each request: pointed at the root afterwards, it serves nothing; the
// root itself is never registered, from whatever caller.
TEST_F(FilesServerTest, ARootRepointedAtTheWholeDiskServesNothing) {
  const fs::path data = temp_ / "data";
  const fs::path link = temp_ / "link";
  write_text(data / "fig.png", "FIG");
  fs::create_directory_symlink(data, link);
  files_server_roots(server_, "/");
  files_server_roots(server_, link.string());
  EXPECT_THAT(server_->roots(), ::testing::ElementsAre(root_.string(), workspace_.string(), link.string()));
  EXPECT_EQ(fetch(path_form(data / "fig.png")), expected(200, "image/png", "FIG"));
  EXPECT_EQ(fetch(path_form(outside_ / "secret.png")), error_answer(403, "outside workspace"));
  fs::remove(link);
  fs::create_directory_symlink("/", link);
  EXPECT_EQ(fetch(path_form(outside_ / "secret.png")), error_answer(403, "outside workspace"));
  EXPECT_EQ(fetch(path_form(data / "fig.png")), error_answer(403, "outside workspace"));
  EXPECT_EQ(fetch(path_form(root_ / "pic.png")), expected(200, "image/png", "PNG-1"));
}

// The name search: a folder's files before its sub-folders; the entry budget
// of 4,001 ends it.
TEST(WalkWorkspaceDir, FilesFirstAndBoundedByEntries) {
  zelqa::testing::TempDir temp;
  write_text(temp / "a" / "sub" / "x.png", "deep");
  write_text(temp / "a" / "x.png", "near");
  int count = 0;
  EXPECT_EQ(walk_workspace_dir(temp.path(), "x.png", 0, count),
            fs::canonical(temp / "a" / "x.png"));
  count = 0;
  EXPECT_EQ(walk_workspace_dir(temp.path(), "X.png", 0, count), std::nullopt);

  for (const int files : {3990, 4001}) {
    SCOPED_TRACE(files);
    zelqa::testing::TempDir crowded;
    for (int i = 0; i < files; ++i) write_text(crowded / ("f" + std::to_string(i)), "");
    write_text(crowded / "sub" / "target.png", "t");
    int entries = 0;
    const auto found = walk_workspace_dir(crowded.path(), "target.png", 0, entries);
    EXPECT_EQ(found.has_value(), files + 1 < 4001);
  }
}

}  // namespace
}  // namespace zelqa::agent::files
