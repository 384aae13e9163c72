// "--figure-command" as two processes: the built program started as the
// agent shell's tool starts it (KAVREL_HOME naming the signed-in profile, one
// JSON request on standard input, one line read back), and this test
// answering through the desktop's bridge actions as the figure editor does,
// both passing the real access check (a real Secret Service and the test hub).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/access_check.h"
#include "account/account_context.h"
#include "figures/figure_bridge.h"
#include "figures/figure_command.h"
#include "os/pipe_io.h"
#include "os/process.h"
#include "peers/signed_in_account.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/wait_limit.h"
#include "testing/zelqa_exe.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::Eq;
using zelqa::testing::HoldsValue;
using zelqa::testing::Succeeds;

// Everything the child wrote to `fd` until it closed it; bounded by a hang.
std::string read_to_end(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
  std::array<char, 4096> buffer{};
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    auto got = os::read_some(fd, buffer);
    if (!got || *got == 0) break;
    text.append(buffer.data(), *got);
  }
  return text;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// One running "--figure-command" process.
struct Requester {
  os::Child child;
  os::UniqueFd out;

  // The line it printed, and how it ended.
  std::pair<std::string, os::ExitStatus> finish() {
    std::string line = read_to_end(out.get());
    auto status = child.wait();
    return {std::move(line), status ? *status : os::ExitStatus{}};
  }
};

class FigureCommandProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto account = peers::SignedInAccount::start();
    ASSERT_TRUE(account) << account.error().message;
    account_ = std::move(*account);
    profile_ = account_->profile();
    user_id_ = account_->session().user.id;
    services_.signed_in_user = [this] {
      return account::ensure_hub_access(context_, profile_, "");
    };
  }

  fs::path bridge() const { return profile_ / "figure-commands"; }
  fs::path file(std::string_view id, std::string_view extension) const {
    return bridge() / (std::string(id) + "." + std::string(extension));
  }

  // The mode, started as the agent's tool starts it; `input` is written whole
  // unless `close_input` is false.
  Requester start_text(std::string_view input, bool close_input = true) {
    auto child = os::spawn({.argv = {testing::zelqa_exe(), "--figure-command"},
                            .env = {{"KAVREL_HOME", profile_.string()}},
                            .stdin_mode = os::StdioMode::piped,
                            .stdout_mode = os::StdioMode::piped,
                            .stderr_mode = os::StdioMode::null});
    EXPECT_TRUE(child) << child.error().message;
    Requester requester{std::move(*child), {}};
    requester.out = requester.child.take_stdout();
    os::UniqueFd in = requester.child.take_stdin();
    EXPECT_THAT(os::write_all(in.get(), input), Succeeds());
    if (!close_input) stdin_held_.push_back(std::move(in));
    return requester;
  }
  Requester start(const json& request) { return start_text(request.dump()); }

  base::Result<json> act(std::string_view action, const json& arguments = json::object()) {
    return figure_bridge_gui(services_, profile_, action, arguments);
  }

  // The figure editor: claims, validates and answers requests until `id` is
  // answered; every other request it meets is answered too.
  void serve_until(std::string_view id) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto claimed = act("figure_bridge_poll");
      ASSERT_THAT(claimed, Succeeds());
      if (claimed->is_null()) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      const std::string claimed_id = (*claimed)["requestId"];
      ASSERT_THAT(act("figure_bridge_validate", {{"requestId", claimed_id}}), Succeeds());
      ASSERT_THAT(
          act("figure_bridge_reply", {{"requestId", claimed_id}, {"response", answer(claimed_id)}}),
          Succeeds());
      if (claimed_id == id) return;
    }
    FAIL() << "the request " << id << " was never filed";
  }
  static json answer(std::string_view id) {
    return json{{"ok", true}, {"result", {{"requestId", id}, {"itemCount", 2}}}};
  }
  static std::string answer_line(std::string_view id) { return answer(id).dump() + "\n"; }

  std::unique_ptr<peers::SignedInAccount> account_;
  fs::path profile_;
  std::string user_id_;
  account::AccountContext context_;
  FigureBridgeServices services_;
  std::vector<os::UniqueFd> stdin_held_;
};

constexpr std::string_view kId = "5D0C6B1E-2F3A-4B4C-8D5E-6F708192A3B4";
constexpr std::string_view kNextId = "a1b2c3d4-e5f6-4789-8abc-def012345678";

// A request filed by the program is claimed with the account's id and a
// 90-second deadline, validated and answered; the program prints the answer
// as one line and ends with status 0, leaving the answered request's record
// and result. Filed again, the same id prints the stored answer at once.
// Another account's request in the folder is never claimed or touched, and
// the waiting program has loaded no window toolkit.
TEST_F(FigureCommandProcess, RequestFiledClaimedValidatedAndAnswered) {
  fs::create_directories(bridge());
  const std::string foreign = "99999999-9999-4999-8999-999999999999";
  const std::string foreign_record = json{
      {"action", "save"},
      {"deadline", unix_millis_now() + 600000},
      {"owner", "someone-else"},
      {"requestId", foreign}}.dump();
  testing::write_text(file(foreign, "pending"), foreign_record);

  const std::uint64_t before = unix_millis_now();
  auto requester =
      start(json{{"action", "inspect"}, {"limit", 5}, {"owner", "agent"}, {"requestId", kId}});
  std::optional<json> claimed;
  ASSERT_TRUE(testing::eventually([&] {
    auto polled = act("figure_bridge_poll");
    if (polled && !polled->is_null()) claimed = *polled;
    return claimed.has_value();
  }));
  // An auxiliary mode starts fast: the window toolkit is never loaded.
  const std::string maps =
      testing::read_text("/proc/" + std::to_string(requester.child.pid()) + "/maps");
  EXPECT_THAT(maps, ::testing::HasSubstr("libc.so"));
  EXPECT_THAT(maps, ::testing::Not(::testing::HasSubstr("libgtk")));
  EXPECT_THAT(maps, ::testing::Not(::testing::HasSubstr("libwebkit")));
  EXPECT_EQ((*claimed)["owner"], user_id_);
  EXPECT_EQ((*claimed)["requestId"], kId);
  EXPECT_EQ((*claimed)["limit"], 5);
  const std::uint64_t deadline = (*claimed)["deadline"];
  EXPECT_GE(deadline, before + 90000);
  EXPECT_LE(deadline, unix_millis_now() + 90000);
  EXPECT_THAT(act("figure_bridge_validate", {{"requestId", kId}}),
              HoldsValue(Eq(json{{"ok", true}})));
  ASSERT_THAT(act("figure_bridge_reply", {{"requestId", kId}, {"response", answer(kId)}}),
              Succeeds());

  auto [line, status] = requester.finish();
  EXPECT_EQ(line, answer_line(kId));
  EXPECT_EQ(status, (os::ExitStatus{.code = 0}));
  EXPECT_EQ(testing::read_text(file(foreign, "pending")), foreign_record);
  EXPECT_THAT(names_in(bridge()),
              ::testing::ElementsAre(std::string(kId) + ".request", std::string(kId) + ".result",
                                     foreign + ".pending"));

  auto again = start(json{{"action", "update"}, {"requestId", kId}}).finish();
  EXPECT_EQ(again.first, answer_line(kId));
  EXPECT_FALSE(fs::exists(file(kId, "pending")));
}

// A cancel from a second process is printed as {"cancelRequested":true}; the
// waiting process ends with the cancelled text, and the poll drops the
// request instead of handing it to the editor.
TEST_F(FigureCommandProcess, CancelMarkEndsTheWait) {
  auto waiting = start(json{{"action", "save"}, {"project", "/p"}, {"requestId", kId}});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(file(kId, "pending")); }));
  auto cancel = start(json{{"action", "cancel"}, {"requestId", kId}}).finish();
  EXPECT_EQ(cancel.first, "{\"cancelRequested\":true}\n");
  EXPECT_EQ(cancel.second, (os::ExitStatus{.code = 0}));

  auto [line, status] = waiting.finish();
  EXPECT_EQ(line, "{\"error\":\"绘图操作已取消，请检查画布或保存记录\",\"ok\":false}\n");
  EXPECT_EQ(status, (os::ExitStatus{.code = 0}));
  EXPECT_THAT(act("figure_bridge_poll"), HoldsValue(Eq(json(nullptr))));
  EXPECT_THAT(names_in(bridge()), ::testing::ElementsAre(std::string(kId) + ".cancel"));
}

// Killed at any step (reading its input, filed, claimed, answered but not
// yet read), the program leaves nothing that stops the next request: a new
// one is filed, claimed and answered, and the killed one is answered or
// dropped like any other.
TEST_F(FigureCommandProcess, KilledAtAnyStepTheNextRequestGoesThrough) {
  struct Stage {
    const char* name;
    // Brings the requester of `id` to the step, then it is killed.
    std::function<void(Requester&, const std::string& id)> reach;
    bool close_input = true;
  };
  const std::vector<Stage> stages = {
      {"reading its input", [](Requester&, const std::string&) {}, false},
      {"filed",
       [&](Requester&, const std::string& id) {
         ASSERT_TRUE(testing::eventually([&] { return fs::exists(file(id, "pending")); }));
       }},
      {"claimed",
       [&](Requester&, const std::string& id) {
         ASSERT_TRUE(testing::eventually([&] {
           auto polled = act("figure_bridge_poll");
           return polled && !polled->is_null();
         }));
         ASSERT_TRUE(fs::exists(file(id, "active")));
       }},
      {"answered, not yet read",
       [&](Requester& requester, const std::string& id) {
         ASSERT_TRUE(testing::eventually([&] { return fs::exists(file(id, "pending")); }));
         ASSERT_EQ(::kill(requester.child.pid(), SIGSTOP), 0);
         serve_until(id);
       }},
  };
  int round = 0;
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    const std::string killed_id = fmt::format("{:08x}-0000-4000-8000-000000000000", ++round);
    const std::string next_id = fmt::format("{:08x}-0000-4000-8000-00000000ffff", round);
    const json request{{"action", "inspect"}, {"requestId", killed_id}};
    auto requester = start_text(stage.close_input ? request.dump() : request.dump().substr(0, 20),
                                stage.close_input);
    stage.reach(requester, killed_id);
    ASSERT_THAT(requester.child.kill(), Succeeds());
    auto [line, status] = requester.finish();
    EXPECT_EQ(status.signal, SIGKILL) << line;
    stdin_held_.clear();

    auto next = start(json{{"action", "inspect"}, {"requestId", next_id}});
    serve_until(next_id);
    EXPECT_EQ(next.finish().first, answer_line(next_id));
    // Whatever the killed request left is a record, not a request in the way.
    for (const auto& name : names_in(bridge())) {
      SCOPED_TRACE(name);
      EXPECT_THAT(name,
                  ::testing::AnyOf(::testing::EndsWith(".request"), ::testing::EndsWith(".result"),
                                   ::testing::EndsWith(".active")));
    }
  }
}

}  // namespace
}  // namespace zelqa::figures
