// The agent RPC against the installed stand-in agent shell: its cookie, its
// 401 when the cookie went stale, and the project methods that the program
// completes with the agent's state file and the project titles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "agent/files/files_server.h"
#include "agent/launch/dsh_fixture.h"
#include "agent/rpc/dsh_method_call.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "agent/rpc/dsh_workspace_state.h"
#include "agent/rpc/project_titles.h"
#include "agent/rpc/session_workspace_ops.h"
#include "agent/view/session_commands.h"
#include "base/atomic_file.h"
#include "command/command_test_support.h"
#include "peers/test_hub.h"
#include "shell/blocking_pool.h"
#include "testing/files.h"

namespace zelqa::agent::rpc {
namespace {

using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using nlohmann::json;
using namespace std::chrono_literals;

class DshRpcStandInTest : public testing::DshFixture {
 protected:
  // Starts the stand-in and answers its address.
  std::string start(const std::string& switches = "") {
    // The guard file holds the launch's nonce, as the account guard writes it.
    const auto started = start_stand_in(
        {.switches = switches, .guard_file = [](const std::string& nonce) -> std::optional<std::string> { return nonce; }});
    EXPECT_THAT(started, zelqa::testing::Succeeds());
    EXPECT_EQ(runtime_->state(), "running");
    const auto url = running_dsh_url(*runtime_);
    EXPECT_THAT(url, zelqa::testing::Succeeds());
    return url.value_or("");
  }

  std::filesystem::path storages() const { return paths_.dsh_home / "storages"; }

  // Project paths of a "workspace.list" answer.
  static std::vector<std::string> listed_paths(const nlohmann::ordered_json& answer) {
    std::vector<std::string> paths;
    for (const auto& item : answer["items"]) paths.push_back(item["path"]);
    return paths;
  }
};

// Without an address in the status there is no agent to call; the address
// stays after the agent stopped answering, until a stop clears it.
TEST_F(DshRpcStandInTest, RunningUrlFollowsTheStatus) {
  EXPECT_THAT(running_dsh_url(*runtime_), FailsWith("dsh 未运行"));
  runtime_->update_status([](records::DshStatus& status) {
    status.state = "error";
    status.url = "http://127.0.0.1:9/";
  });
  EXPECT_THAT(running_dsh_url(*runtime_), HoldsValue(std::string("http://127.0.0.1:9/")));
}

// The agent hands its cookie out only at the address it announced, whose
// path is a secret: the origin alone, a made-up path or one below it get
// none, and a call without the cookie is refused. Through the announced
// address the cookie comes and the calls work.
TEST_F(DshRpcStandInTest, OnlyTheAnnouncedAddressGivesTheCookie) {
  const std::string url = start();
  const std::string origin = url_origin(url);
  ASSERT_TRUE(std::regex_match(url.substr(origin.size()), std::regex("/[0-9a-f]{64}/"))) << url;
  for (const std::string& other :
       {origin, origin + "/", origin + "/" + std::string(64, '0') + "/", url + "x"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(dsh_cookie(other, true), std::nullopt);
  }
  const nlohmann::ordered_json envelope = {{"type", "client-request"},
                                           {"rpcId", "rpc-without-cookie"},
                                           {"method", "session/list"},
                                           {"payload", {{"args", {{"_request", json::object()}}}}}};
  const auto refused = dsh_post_json(origin + "/api/session/list", envelope, std::nullopt);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);

  const auto cookie = dsh_cookie(url, true);
  ASSERT_TRUE(cookie.has_value());
  EXPECT_TRUE(cookie->starts_with("dsh-auth-")) << *cookie;
  EXPECT_EQ(dsh_post_json(origin + "/api/session/list", envelope, cookie)->status, 200);
  const auto listed = dsh_method_call(nullptr, url, "session.list", json::object());
  ASSERT_THAT(listed, zelqa::testing::Succeeds());
  EXPECT_EQ((*listed)["items"], json::array());
}

// The agent refuses a call with 401 although the cookie was good: the call
// renews the cookie and still succeeds; a call to a method the agent does not
// have reports its answer.
TEST_F(DshRpcStandInTest, RenewsTheCookieOnceOn401) {
  const std::string url = start("rpc-401");
  const auto listed = dsh_method_call(nullptr, url, "session.list", json::object());
  ASSERT_THAT(listed, zelqa::testing::Succeeds());
  EXPECT_EQ((*listed)["items"], json::array());
  EXPECT_THAT(dsh_method_call(nullptr, url, "x.y.z", json::object()),
              FailsWith(::testing::AllOf(::testing::StartsWith("HTTP 404: "), ::testing::HasSubstr("x/y.z"))));
}

// "workspace.create" makes the project and keeps a title for its folder
// (an existing title stays); "workspace.list" then answers from the agent's
// state file, and "session.create" with the folder lands in that project.
TEST_F(DshRpcStandInTest, ProjectsThroughTheStateFile) {
  const std::string url = start();
  const rpc::ProjectTitlesFile titles(rpc::project_titles_path_in(paths_.dsh_home));
  // No migration in this test.
  std::filesystem::create_directories(storages());
  ASSERT_THAT(base::write_file_atomically(storages() / kWorkspaceMigrationMarker, "1"), zelqa::testing::Succeeds());
  const auto folder = temp_ / "data" / "alpha";
  const auto other = temp_ / "data" / "beta";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(other);
  titles.save({{other.string(), "Named before"}});

  const auto created = dsh_method_call(&titles, url, "workspace.create", {{"path", folder.string()}, {"x", 1}});
  ASSERT_THAT(created, zelqa::testing::Succeeds());
  EXPECT_EQ((*created)["created"], true);
  const std::string id = (*created)["workspace"]["workspaceId"];
  ASSERT_THAT(dsh_method_call(&titles, url, "workspace.create", {{"path", other.string()}}),
              zelqa::testing::Succeeds());
  EXPECT_EQ(titles.load(), json({{folder.string(), "alpha"}, {other.string(), "Named before"}}));
  // A refusal of the agent is the answer and adds no title.
  EXPECT_THAT(dsh_method_call(&titles, url, "workspace.create", {{"path", (temp_ / "none").string()}}),
              FailsWith("\"path is not a folder\""));
  EXPECT_EQ(titles.load().size(), 2U);

  const auto session = dsh_method_call(&titles, url, "session.create", {{"workspaceId", folder.string()}});
  ASSERT_THAT(session, zelqa::testing::Succeeds());
  EXPECT_EQ((*session)["workspaceId"], id);
  ASSERT_THAT(dsh_method_call(&titles, url, "workspace.archiveSession", {{"sessionId", (*session)["sessionId"]}}),
              zelqa::testing::Succeeds());

  const auto listed = dsh_method_call(&titles, url, "workspace.list", json::object());
  ASSERT_THAT(listed, zelqa::testing::Succeeds());
  EXPECT_EQ(listed_paths(*listed), std::vector<std::string>({folder.string(), other.string()}));
  EXPECT_EQ((*listed)["items"][0]["workspaceId"], id);
  EXPECT_EQ(json((*listed)["items"][0]["sessionIds"]),
            json::array({json((*session)["sessionId"])}));
  EXPECT_EQ(json((*listed)["archivedSessionIds"]), json::array({json((*session)["sessionId"])}));

  EXPECT_THAT(dsh_method_call(&titles, url, "workspace.rename", {{"workspaceId", id}, {"title", "Renamed"}}),
              HoldsValue(json({{"ok", true}})));
  EXPECT_THAT(dsh_method_call(&titles, url, "workspace.rename", {{"workspaceId", "workspace-none"}, {"title", "T"}}),
              FailsWith("\"unknown workspace\""));
  const auto renamed = dsh_method_call(&titles, url, "workspace.list", json::object());
  ASSERT_THAT(renamed, zelqa::testing::Succeeds());
  EXPECT_EQ((*renamed)["items"][0]["title"], "Renamed");
}

// The first "workspace.list" of an agent home moves every titled folder and
// every conversation's folder that exists and is no project yet into the
// agent, then leaves the marker; later lists do not move again.
TEST_F(DshRpcStandInTest, MigratesOldProjectsOnce) {
  const std::string url = start();
  const rpc::ProjectTitlesFile titles(rpc::project_titles_path_in(paths_.dsh_home));
  const auto kept = temp_ / "old" / "kept";
  const auto known = temp_ / "old" / "known";
  const auto from_session = temp_ / "old" / "from-session";
  for (const auto& folder : {kept, known, from_session}) std::filesystem::create_directories(folder);
  ASSERT_THAT(dsh_method_call(&titles, url, "workspace.create", {{"path", known.string()}}),
              zelqa::testing::Succeeds());
  ASSERT_THAT(dsh_method_call(&titles, url, "session.create", {{"workspaceId", from_session.string() + "/"}}),
              zelqa::testing::Succeeds());
  // The session's folder became a project above; forget it so that only the
  // conversation names it.
  auto state = read_dsh_workspace_state(&titles);
  ASSERT_TRUE(state.has_value());
  for (const auto& item : state->items) {
    if (item["path"] != known.string()) {
      ASSERT_THAT(dsh_method_call(&titles, url, "workspace.delete",
                                  {{"workspaceId", json(item["workspaceId"])}}),
                  HoldsValue(json({{"ok", true}})));
    }
  }
  titles.save({{kept.string(), "Kept"}, {(known.string() + "/"), "Known"}, {(temp_ / "gone").string(), "Gone"}});
  ASSERT_FALSE(std::filesystem::exists(storages() / kWorkspaceMigrationMarker));

  const auto listed = dsh_method_call(&titles, url, "workspace.list", json::object());
  ASSERT_THAT(listed, zelqa::testing::Succeeds());
  auto paths = listed_paths(*listed);
  std::ranges::sort(paths);
  EXPECT_EQ(paths, std::vector<std::string>({from_session.string() + "/", kept.string(), known.string()}));
  EXPECT_EQ(testing::read_text(storages() / kWorkspaceMigrationMarker), "1");

  // Forgotten again after the migration, the titled folder stays forgotten.
  for (const auto& item : (*listed)["items"]) {
    if (item["path"] == kept.string()) {
      ASSERT_THAT(dsh_method_call(&titles, url, "workspace.delete",
                                  {{"workspaceId", json(item["workspaceId"])}}),
                  zelqa::testing::Succeeds());
    }
  }
  const auto again = dsh_method_call(&titles, url, "workspace.list", json::object());
  ASSERT_THAT(again, zelqa::testing::Succeeds());
  EXPECT_EQ(again->at("items").size(), 2U) << again->dump();
}

// The default project is made once with its title; when the folder's project
// exists already, its title is left alone. Every project's folder is then
// offered to the files server.
TEST_F(DshRpcStandInTest, DefaultProjectAndFolderRegistration) {
  const std::string url = start();
  const rpc::ProjectTitlesFile titles(rpc::project_titles_path_in(paths_.dsh_home));
  std::filesystem::create_directories(storages());
  ASSERT_THAT(base::write_file_atomically(storages() / kWorkspaceMigrationMarker, "1"), zelqa::testing::Succeeds());
  const std::string workspace = paths_.workspace.string();
  create_or_rename_workspace(&titles, url, workspace);
  auto state = read_dsh_workspace_state(&titles);
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->items.size(), 1U);
  EXPECT_EQ(state->items[0]["path"], workspace);
  EXPECT_EQ(state->items[0]["title"], "我的分析");
  const json id = state->items[0]["workspaceId"];
  ASSERT_THAT(dsh_method_call(&titles, url, "workspace.rename", {{"workspaceId", id}, {"title", "Mine"}}),
              zelqa::testing::Succeeds());
  create_or_rename_workspace(&titles, url, workspace);
  state = read_dsh_workspace_state(&titles);
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->items.size(), 1U);
  EXPECT_EQ(state->items[0]["title"], "Mine");
  // A folder the agent refuses ends the step without a project.
  create_or_rename_workspace(&titles, url, (temp_ / "missing").string());
  EXPECT_EQ(read_dsh_workspace_state(&titles)->items.size(), 1U);

  const auto other = temp_ / "other";
  std::filesystem::create_directories(other);
  ASSERT_THAT(dsh_method_call(&titles, url, "workspace.create", {{"path", other.string()}}),
              zelqa::testing::Succeeds());
  const auto files = files::start_files_server({}, [] { return true; });
  ASSERT_NE(files, nullptr);
  list_workspaces(&titles, url, files, {workspace});
  auto roots = files->roots();
  std::ranges::sort(roots);
  EXPECT_EQ(roots, std::vector<std::string>({other.string(), workspace}));
}

// A new conversation answers its id; deletion for good archives it in the
// agent and removes its stored files, also with the agent stopped; a
// malformed id touches nothing.
TEST_F(DshRpcStandInTest, NewConversationAndDeletionForGood) {
  const std::string url = start();
  const rpc::ProjectTitlesFile titles(rpc::project_titles_path_in(paths_.dsh_home));
  const auto project = dsh_method_call(&titles, url, "workspace.create", {{"path", paths_.workspace.string()}});
  ASSERT_THAT(project, zelqa::testing::Succeeds());
  const auto id = new_dsh_session(url, (*project)["workspace"]["workspaceId"]);
  ASSERT_THAT(id, zelqa::testing::Succeeds());
  EXPECT_TRUE(is_deletable_session_id(*id)) << *id;
  EXPECT_THAT(new_dsh_session(url, "workspace-none"), FailsWith("\"unknown workspace\""));

  const auto sessions = paths_.dsh_home / "sessions";
  std::filesystem::create_directories(sessions / "loose" / *id);
  std::ofstream(sessions / "loose" / (*id + ".jsonl")) << "{}\n";
  for (const std::string bad : {"../x", "session-../x", "session-a.b", "session-a\\b", "other-1", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(delete_session_for_good(url, sessions, bad), FailsWith("非法会话 id"));
  }
  // Two stored items in the loose folder and the conversation's own log.
  EXPECT_THAT(delete_session_for_good(url, sessions, *id), HoldsValue(3U));
  EXPECT_FALSE(std::filesystem::exists(sessions / "loose" / *id));
  auto state = read_dsh_workspace_state(&titles);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->archivedSessionIds, json::array({*id}));

  std::filesystem::create_directories(sessions / "elsewhere" / "session-old");
  EXPECT_THAT(delete_session_for_good(std::nullopt, sessions, "session-old"), HoldsValue(1U));
  EXPECT_FALSE(std::filesystem::exists(sessions / "elsewhere" / "session-old"));
}

// The export writes the agent's zip to the chosen path; an unknown
// conversation (404) fails and leaves an earlier file as it was.
TEST_F(DshRpcStandInTest, ExportWritesTheZip) {
  const std::string url = start();
  const auto project = dsh_method_call(nullptr, url, "workspace.create", {{"path", paths_.workspace.string()}});
  ASSERT_THAT(project, zelqa::testing::Succeeds());
  const auto id = new_dsh_session(url, (*project)["workspace"]["workspaceId"]);
  ASSERT_THAT(id, zelqa::testing::Succeeds());
  const auto target = temp_ / "out.zip";
  ASSERT_THAT(export_session_zip(url, *id, target), zelqa::testing::Succeeds());
  EXPECT_TRUE(testing::read_text(target).starts_with("PK\x03\x04"));

  std::ofstream(target, std::ios::trunc) << "earlier";
  EXPECT_THAT(export_session_zip(url, "session-none", target), FailsWith(::testing::HasSubstr("404")));
  EXPECT_EQ(testing::read_text(target), "earlier");
}

// The two commands as the page calls them: `dsh_new_session` needs a running
// agent; `session_delete` checks the id first and removes the files also with
// the agent stopped.
TEST_F(DshRpcStandInTest, ConversationCommands) {
  command::CommandTable table;
  view::register_session_commands(
      table, {.agent = std::make_shared<launch::AgentHost>(bridge::CompanyLlmSettings{}, runtime_),
              .dsh_home = [this] { return std::optional(paths_.dsh_home); },
              .window_shell = [this] { return &shell(); },
              .language = [] { return std::string("zh"); }});
  const auto call = [&](std::string name, json args) {
    command::testing::Answers answers;
    table.dispatch(command::CommandCall{"ui", std::move(name), std::move(args), answers.responder()},
                   command::testing::inline_runner());
    return answers.only();
  };
  EXPECT_THAT(call("dsh_new_session", {{"workspaceId", "w"}}), FailsWith("dsh 未运行"));
  const std::string url = start();
  const auto project = dsh_method_call(nullptr, url, "workspace.create", {{"path", paths_.workspace.string()}});
  ASSERT_THAT(project, zelqa::testing::Succeeds());
  const auto created = call("dsh_new_session", {{"workspaceId", (*project)["workspace"]["workspaceId"]}});
  ASSERT_THAT(created, zelqa::testing::Succeeds());
  const std::string id = created->get<std::string>();
  EXPECT_THAT(call("session_delete", {{"sessionId", "../" + id}}), FailsWith("非法会话 id"));
  EXPECT_THAT(call("session_delete", {{"sessionId", id}}), HoldsValue(json(1)));
  launch::dsh_shutdown(runtime_, shell());
  std::filesystem::create_directories(paths_.dsh_home / "sessions" / "loose" / id);
  EXPECT_THAT(call("session_delete", {{"sessionId", id}}), HoldsValue(json(1)));
}

// The suggested file name takes the id's first 12 characters and the
// language's word; the filter is the language's zip archive; the title says
// what is exported and the buttons speak the same language; the dialog opens
// in the folder it is given.
TEST(SessionExportDialogTest, NameAndFilterPerLanguage) {
  struct Case {
    std::string id;
    bool english;
    std::string name;
    std::string filter;
    std::string title;
    std::string save;
  };
  for (const Case& c :
       {Case{"session-0123456789", true, "Zelqa-conversation-session-0123.zip",
             "Conversation archive", "Export conversation", "_Save"},
        Case{"session-0123456789", false, "Zelqa-对话-session-0123.zip", "对话记录", "导出对话",
             "保存(_S)"},
        Case{"s-1", true, "Zelqa-conversation-s-1.zip", "Conversation archive",
             "Export conversation", "_Save"},
        Case{"会话一二三四五六七八九十壹贰", false, "Zelqa-对话-会话一二三四五六七八九十.zip",
             "对话记录", "导出对话", "保存(_S)"}}) {
    SCOPED_TRACE(c.id);
    const shell::FileDialogOptions options =
        view::session_export_dialog(c.id, c.english, std::filesystem::path("/srv/exports"));
    EXPECT_EQ(options.kind, shell::FileDialogKind::SaveFile);
    EXPECT_EQ(options.default_name, c.name);
    EXPECT_EQ(options.title, c.title);
    EXPECT_EQ(options.accept_label, c.save);
    EXPECT_EQ(options.starting_dir, std::filesystem::path("/srv/exports"));
    ASSERT_EQ(options.filters.size(), 1U);
    EXPECT_EQ(options.filters[0].name, c.filter);
    EXPECT_EQ(options.filters[0].extensions, std::vector<std::string>{"zip"});
  }
}

// `session_export` as the page calls it: no dialog without a running agent;
// the dialog in the user's language; the zip written to the chosen path and
// the path answered; a cancelled dialog answers null and sends nothing.
TEST_F(DshRpcStandInTest, ExportCommand) {
  command::CommandTable table;
  std::string language = "en";
  view::register_session_commands(
      table, {.agent = std::make_shared<launch::AgentHost>(bridge::CompanyLlmSettings{}, runtime_),
              .dsh_home = [this] { return std::optional(paths_.dsh_home); },
              .window_shell = [this] { return &shell(); },
              .language = [&] { return language; }});
  // As on the desktop, the body and the download run on a pool: the dialog
  // answers on the window thread, which must not wait for the download.
  shell::BlockingPool pool;
  const command::TaskRunner blocking = [&pool](std::move_only_function<void()> task) {
    pool.spawn(std::move(task));
  };
  const auto export_call = [&](const std::string& id, command::testing::Answers& answers) {
    table.dispatch(
        command::CommandCall{"ui", "session_export", {{"sessionId", id}}, answers.responder()},
        blocking);
  };
  const auto dialogs_shown = [&] { return harness_->on_main([&] { return backend_->file_dialogs_shown().size(); }); };
  const auto answer_dialog = [&](std::optional<std::vector<std::filesystem::path>> chosen) {
    return harness_->on_main([&] { return backend_->answer_file_dialog(std::move(chosen)); });
  };

  {
    command::testing::Answers answers;
    export_call("session-x", answers);
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_THAT(answers.only(), FailsWith("dsh 未运行"));
    EXPECT_EQ(dialogs_shown(), 0U);
  }

  const std::string url = start();
  const auto project = dsh_method_call(nullptr, url, "workspace.create", {{"path", paths_.workspace.string()}});
  ASSERT_THAT(project, zelqa::testing::Succeeds());
  const auto id = new_dsh_session(url, (*project)["workspace"]["workspaceId"]);
  ASSERT_THAT(id, zelqa::testing::Succeeds());
  const auto target = temp_ / "exports" / "mine.zip";
  std::filesystem::create_directories(target.parent_path());
  {
    command::testing::Answers answers;
    export_call(*id, answers);
    ASSERT_TRUE(zelqa::testing::eventually([&] { return dialogs_shown() == 1; }));
    const auto shown = harness_->on_main([&] { return backend_->file_dialogs_shown().back(); });
    EXPECT_EQ(shown.default_name, "Zelqa-conversation-" + id->substr(0, 12) + ".zip");
    EXPECT_EQ(shown.parent_window, "main");
    EXPECT_EQ(answers.count(), 0U);
    ASSERT_TRUE(answer_dialog(std::vector{target}));
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_THAT(answers.only(), HoldsValue(json(target.string())));
    EXPECT_TRUE(testing::read_text(target).starts_with("PK\x03\x04"));
  }

  // Cancelled, against a recording server as the agent: null, no request.
  auto recorder = peers::TestHub::start();
  ASSERT_TRUE(recorder) << recorder.error().message;
  runtime_->update_status([&](records::DshStatus& status) { status.url = (*recorder)->address() + "/"; });
  language = "zh";
  {
    command::testing::Answers answers;
    export_call(*id, answers);
    ASSERT_TRUE(zelqa::testing::eventually([&] { return dialogs_shown() == 2; }));
    const auto shown = harness_->on_main([&] { return backend_->file_dialogs_shown().back(); });
    EXPECT_EQ(shown.default_name, "Zelqa-对话-" + id->substr(0, 12) + ".zip");
    EXPECT_EQ(shown.title, "导出对话");
    // The next export opens where the last one went.
    EXPECT_EQ(shown.starting_dir, target.parent_path());
    ASSERT_TRUE(answer_dialog(std::nullopt));
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_THAT(answers.only(), HoldsValue(json(nullptr)));
  }
  EXPECT_EQ((*recorder)->requests().size(), 0U);
  // A refused download (the recorder answers no export) writes nothing.
  {
    command::testing::Answers answers;
    export_call(*id, answers);
    ASSERT_TRUE(zelqa::testing::eventually([&] { return dialogs_shown() == 3; }));
    ASSERT_TRUE(answer_dialog(std::vector{temp_ / "exports" / "refused.zip"}));
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_THAT(answers.only(), FailsWith(::testing::HasSubstr("HTTP status")));
  }
  EXPECT_FALSE(std::filesystem::exists(temp_ / "exports" / "refused.zip"));
}

}  // namespace
}  // namespace zelqa::agent::rpc
