// Which web views may widen what the files server gives out: the commands
// that register folders, called from the front end's "ui" view and from the
// agent's own page ("dsh"), against a real files server on the loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/files/files_server.h"
#include "agent/files/loopback_client.h"
#include "agent/launch/agent_host.h"
#include "agent/view/dsh_view_commands.h"
#include "app/account_session.h"
#include "app/paths.h"
#include "app/workspace_commands.h"
#include "command/command_test_support.h"
#include "shell/headless_backend.h"
#include "shell/shell_harness.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::agent::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zelqa::testing::write_text;

// The fixture wires one command table, one agent host and one files server to a headless shell, so
// that a test can dispatch a command as a named view and then check both the server's list of
// roots and its raw answer over a socket. The agent host is the link between commands and server:
// a test that replaces server_ must also hand the new one to agent_, or folders would be offered
// to the old server while fetch_file asks the new one.
class FilesServerViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<zelqa::testing::ShellHarness>(
        zelqa::testing::headless_backend(backend_), [](shell::WindowShell&) {});
    ASSERT_EQ(harness_->error(), "");
    // Both views exist, so that only the caller decides.
    ASSERT_TRUE(harness_->on_main([&] {
      auto& shell = harness_->shell();
      return shell.create_window({.label = "main", .title = "Zelqa", .inner_size = {1240, 720}})
                 .has_value() &&
             shell.add_web_view("main", {.label = "ui", .url = ""}).has_value() &&
             shell.add_web_view("main", {.label = "dsh", .url = ""}).has_value();
    }));

    server_ = start_files_server({}, [] { return true; });
    ASSERT_NE(server_, nullptr);
    agent_->set_files_server(server_);
    view::register_dsh_view_commands(
        table_, [this] { return &harness_->shell(); }, agent_, temp_.path() / "logs");

    session_->paths = app::derive_app_paths(temp_ / "account");
    app::create_app_folders(session_->paths);
    app::WorkspaceCommandServices workspace;
    workspace.session = session_;
    // Looks the server up at each call instead of capturing it, so a server set on the agent host
    // later gets the folders without registering the commands again.
    workspace.offer_to_files_server = [agent = agent_](std::string_view folder) {
      files_server_roots(agent->files_server(), folder);
    };
    app::register_workspace_commands(table_, std::move(workspace));

    // The two folders are siblings, so serving one does not cover the other.
    project_ = temp_ / "project";
    outside_ = temp_ / "outside";
    write_text(project_ / "plot.png", "PLOT");
    write_text(outside_ / "other.png", "OTHER");
  }

  // Ends the shell while the command table, agent host and server still exist; by member order
  // alone they would be destroyed before harness_.
  void TearDown() override { harness_.reset(); }

  // Runs the command as if `view` had called it. A command that never answers comes back as the
  // error "<no answer>", so the caller's own check fails.
  command::CommandAnswer call(std::string view, std::string name, json args) {
    command::testing::Answers answers;
    table_.dispatch(command::CommandCall{std::move(view), std::move(name), std::move(args),
                                         answers.responder()},
                    command::testing::inline_runner());
    if (!answers.wait_for(1)) return base::fail("<no answer>");
    // What the command posted to the window thread has run once this returns.
    harness_->on_main([] { return true; });
    return answers.only();
  }

  std::string fetch_file(const fs::path& file) {
    // The file's path must be absolute: its leading slash is what separates the token from the
    // path.
    return exchange(server_->port(),
                    "GET /f/" + server_->token() + file.string() + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }

  zelqa::testing::TempDir temp_;
  shell::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<zelqa::testing::ShellHarness> harness_;
  std::shared_ptr<launch::AgentHost> agent_ = std::make_shared<launch::AgentHost>();
  std::shared_ptr<app::AccountSession> session_ = std::make_shared<app::AccountSession>();
  std::shared_ptr<FilesServer> server_;
  command::CommandTable table_;
  fs::path project_;
  fs::path outside_;
};

// Neither road that registers a folder does so for the agent's page: the
// folder it names stays as outside as any other, until the "ui" view names
// it.
TEST_F(FilesServerViewsTest, OnlyTheUiViewRegistersFolders) {
  // Taken before anything is registered and kept as the reference: the project's refusal below
  // must equal it byte for byte.
  const std::string outside_answer = fetch_file(outside_ / "other.png");
  ASSERT_THAT(outside_answer, ::testing::StartsWith("HTTP/1.1 403 Error\r\n"));

  // The nested braces make an object, {"Project": "<path>"}, not an array.
  const json workspaces = {{"Project", project_.string()}};
  EXPECT_THAT(call("dsh", "dsh_set_context", {{"workspaces", workspaces}}),
              zelqa::testing::FailsWith(::testing::HasSubstr("仅主界面")));
  // Here the agent's page does get its listing; only the registration is withheld, so success and
  // empty roots are checked together.
  const auto listed = call("dsh", "workspace_files", {{"path", project_.string()}});
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_THAT(server_->roots(), ::testing::IsEmpty());
  EXPECT_EQ(fetch_file(project_ / "plot.png"), outside_answer);

  const std::string served =
      "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: "
      "4\r\nAccess-Control-Allow-Origin: *\r\n"
      "Cache-Control: no-cache\r\nConnection: close\r\n\r\nPLOT";
  struct Road {
    std::string name;
    std::string command;
    json args;
  };
  const std::vector<Road> roads = {
      {"page context", "dsh_set_context", {{"workspaces", workspaces}}},
      {"workspace listing", "workspace_files", {{"path", project_.string()}}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // Each road gets a fresh server, since a root left by the first would let the second pass
    // without registering anything.
    server_ = start_files_server({}, [] { return true; });
    ASSERT_NE(server_, nullptr);
    agent_->set_files_server(server_);
    EXPECT_TRUE(call("ui", road.command, road.args).has_value());
    // Exactly one root, so a duplicate or an extra folder fails too.
    EXPECT_THAT(server_->roots(), ::testing::ElementsAre(project_.string()));
    EXPECT_EQ(fetch_file(project_ / "plot.png"), served);
  }
}

}  // namespace
}  // namespace zelqa::agent::files
