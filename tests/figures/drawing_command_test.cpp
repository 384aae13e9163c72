#include "figures/drawing_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "command/command_test_support.h"
#include "testing/matchers.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;
using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

constexpr std::string_view kAccountText = "UNAUTHORIZED: 请登录";

// Answers every dialog with a cancel and records what it was asked to show.
class CancellingDialogs final : public DrawingDialogs {
 public:
  std::optional<std::filesystem::path> choose_file(shell::FileDialogOptions options) override {
    shown.push_back(std::move(options));
    return std::nullopt;
  }
  std::vector<shell::FileDialogOptions> shown;
};

// Services whose hand-ons answer which side got the action, and whose model
// frame stops at its first step with the access check's text.
DrawingServices recording_services(std::shared_ptr<CancellingDialogs> dialogs) {
  DrawingServices services;
  services.dialogs = std::move(dialogs);
  services.model.signed_in_user = [] { return base::Result<std::string>(base::fail(std::string(kAccountText))); };
  services.model.bridge = [] {
    return base::Result<agent::bridge::CompanyLlm>(base::fail("the bridge must not be reached"));
  };
  services.figure_actions = [](std::string_view action, const json& body) -> base::Result<json> {
    return json{{"figure", action}, {"body", body}};
  };
  // Each hand-on names itself, so that an action routed to the wrong one shows.
  const auto handed_on = [](std::string side) {
    return [side](std::string_view action, const json& body) -> base::Result<json> {
      return json{{side, action}, {"body", body}};
    };
  };
  services.interactions = handed_on("interactions");
  services.stat_rendering = handed_on("rendering");
  services.stat_tasks = handed_on("tasks");
  return services;
}

struct RouteCase {
  std::string action;
  json body;
  // The answer, or the failure text when `fails`.
  json answer;
  bool fails = false;
};

// The thirteen actions reach the code that serves them, every name that
// begins "figure_" goes whole and unread to the figure actions, and every
// other name is refused, whatever its likeness to one of the table.
TEST(DrawingDispatch, RoutesTheActionTableAndHandsOnFigureActions) {
  const json body{{"lang", "en"}, {"x", 1}};
  const std::vector<RouteCase> cases = {
      {"open", body, nullptr},
      {"save", json(nullptr), "绘图内容无效", true},
      {"export", json::array(), "绘图内容无效", true},
      {"generate", body, std::string(kAccountText), true},
      {"molecule_style", body, std::string(kAccountText), true},
      {"save_molecule", json(nullptr), "绘图内容无效", true},
      {"interactions", body, {{"interactions", "interactions"}, {"body", body}}},
      {"stat_plan", body, std::string(kAccountText), true},
      {"stat_render", body, {{"rendering", "stat_render"}, {"body", body}}},
      {"stat_raster", body, {{"rendering", "stat_raster"}, {"body", body}}},
      {"stat_save", body, {{"tasks", "stat_save"}, {"body", body}}},
      {"stat_open", json(nullptr), {{"tasks", "stat_open"}, {"body", nullptr}}},
      {"stat_pdf", body, {{"tasks", "stat_pdf"}, {"body", body}}},
      {"figure_", json(nullptr), {{"figure", "figure_"}, {"body", nullptr}}},
      {"figure_save", body, {{"figure", "figure_save"}, {"body", body}}},
      {"figure_bridge_poll", json::object(), {{"figure", "figure_bridge_poll"}, {"body", json::object()}}},
      {"figure_anything at all", body, {{"figure", "figure_anything at all"}, {"body", body}}},
      {"figure", body, "绘图操作不支持", true},
      {"molecule", body, "绘图操作不支持", true},
      {"Open", body, "绘图操作不支持", true},
      {"open ", body, "绘图操作不支持", true},
      {"", body, "绘图操作不支持", true},
      {"stat_plans", body, "绘图操作不支持", true},
      {"Figure_save", body, "绘图操作不支持", true},
      {std::string("open\0", 5), body, "绘图操作不支持", true},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.action);
    const DrawingServices services = recording_services(std::make_shared<CancellingDialogs>());
    const auto answer = drawing_dispatch(services, c.action, c.body);
    if (c.fails) {
      EXPECT_THAT(answer, FailsWith(Eq(c.answer.get<std::string>())));
    } else {
      EXPECT_THAT(answer, HoldsValue(Eq(c.answer)));
    }
  }
}

// Only a body object whose "lang" is exactly "en" makes the dialogs English;
// "open" works for a body that is no object at all.
TEST(DrawingDispatch, LanguageFlagChoosesTheDialogNames) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"lang", "en"}}, "Zelqa Drawing"},
      {json{{"lang", "EN"}}, "Zelqa 绘图"},
      {json{{"lang", "en-US"}}, "Zelqa 绘图"},
      {json{{"lang", 5}}, "Zelqa 绘图"},
      {json{{"lang", json::array({"en"})}}, "Zelqa 绘图"},
      {json::object(), "Zelqa 绘图"},
      {json(nullptr), "Zelqa 绘图"},
      {json::array({json{{"lang", "en"}}}), "Zelqa 绘图"},
  };
  for (const auto& [body, filter] : cases) {
    SCOPED_TRACE(body.dump());
    const auto dialogs = std::make_shared<CancellingDialogs>();
    EXPECT_THAT(drawing_dispatch(recording_services(dialogs), "open", body), HoldsValue(Eq(json(nullptr))));
    ASSERT_EQ(dialogs->shown.size(), 1u);
    ASSERT_EQ(dialogs->shown[0].filters.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].filters[0].name, filter);
    EXPECT_EQ(dialogs->shown[0].filters[0].extensions, std::vector<std::string>{"json"});
  }
}

// While the figure and statistics code does not run, the bridge poll finds
// nothing waiting, the other figure actions are ones the figure code does not
// know (in the request's language), and the rest are unknown actions.
TEST(DrawingDispatch, ActionsOfCodeNotRunningAnswerAsItsAbsence) {
  DrawingServices services;
  services.dialogs = std::make_shared<CancellingDialogs>();
  const std::vector<RouteCase> cases = {
      {"figure_bridge_poll", json::object(), nullptr},
      {"figure_save", json{{"lang", "en"}}, "Unsupported figure action", true},
      {"figure_open", json::object(), "不支持此拼图操作", true},
      {"interactions", json::object(), "绘图操作不支持", true},
      {"stat_render", json::object(), "绘图操作不支持", true},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.action);
    const auto answer = drawing_dispatch(services, c.action, c.body);
    if (c.fails) {
      EXPECT_THAT(answer, FailsWith(Eq(c.answer.get<std::string>())));
    } else {
      EXPECT_THAT(answer, HoldsValue(Eq(c.answer)));
    }
  }
}

class DrawingCommandTest : public ::testing::Test {
 protected:
  void call(std::string view, std::string action, json body) {
    table.dispatch(command::CommandCall{std::move(view), "drawing", json{{"action", action}, {"body", body}},
                                       answers.responder()},
                   blocking.runner());
  }

  command::testing::Answers answers;
  command::CommandTable table;
  command::testing::HeldTasks blocking;
};

// A call whose work ends abnormally is answered with the text of a lost
// drawing task, not with the exception's own words.
TEST_F(DrawingCommandTest, AnAbnormalEndAnswersTheLostTaskText) {
  DrawingServices services = recording_services(std::make_shared<CancellingDialogs>());
  services.stat_tasks = [](std::string_view, const json&) -> base::Result<json> {
    throw std::runtime_error("worker gone");
  };
  register_drawing_command(table, std::move(services));
  call("ui", "stat_save", json::object());
  EXPECT_THAT(answers.only(), FailsWith(Eq(std::string(kDrawingLostText))));
}

// Only the application's own view may draw: the command writes into folders
// that a body names and reaches the model, so the agent's page, which shows
// outside content, is refused before anything runs.
TEST_F(DrawingCommandTest, RefusesEveryViewButTheApplicationsOwn) {
  int reached = 0;
  DrawingServices services = recording_services(std::make_shared<CancellingDialogs>());
  services.stat_tasks = [&reached](std::string_view, const json&) -> base::Result<json> {
    ++reached;
    return json(nullptr);
  };
  register_drawing_command(table, std::move(services));
  for (const std::string view : {"dsh", "main", "UI", ""}) {
    call(view, "stat_open", json::object());
  }
  call("ui", "stat_open", json::object());
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_THAT(all[i].second, FailsWith(Eq(std::string(command::find_command_spec("drawing")->other_view_text))));
  }
  EXPECT_THAT(all[4].second, HoldsValue(Eq(json(nullptr))));
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace zelqa::figures
