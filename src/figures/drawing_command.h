// The `drawing` command: every native action of the "科研绘图" view, routed by
// name. Names beginning "figure_" go whole to the figure actions; the rest are
// looked up in the action table, and a name outside it is refused.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "command/command_table.h"
#include "figures/drawing_actions.h"
#include "figures/drawing_model.h"

namespace zelqa::figures {

inline constexpr std::string_view kActionUnsupportedText = "绘图操作不支持";
inline constexpr std::string_view kDrawingLostText = "绘图操作未完成，请重试";

// An action served elsewhere in the figure code: the action name and the
// body as received.
using DrawingHandOn = std::function<base::Result<nlohmann::json>(std::string_view action, const nlohmann::json& body)>;

// The figure actions' answer while their code does not run: the bridge holds
// no request to poll, and every other figure action is one they do not know.
base::Result<nlohmann::json> figure_actions_not_running(std::string_view action, const nlohmann::json& body);
// The same for the analysis and statistics actions: refused as unknown.
base::Result<nlohmann::json> drawing_actions_not_running(std::string_view action, const nlohmann::json& body);

struct DrawingServices {
  DrawingModelServices model;
  std::shared_ptr<DrawingDialogs> dialogs;
  // Every action whose name begins "figure_".
  DrawingHandOn figure_actions = figure_actions_not_running;
  // "interactions".
  DrawingHandOn interactions = drawing_actions_not_running;
  // "stat_render" and "stat_raster".
  DrawingHandOn stat_rendering = drawing_actions_not_running;
  // "stat_save", "stat_open" and "stat_pdf".
  DrawingHandOn stat_tasks = drawing_actions_not_running;
};

// True when the body asks for English: an object whose "lang" is "en".
bool drawing_in_english(const nlohmann::json& body);

// Routes one call; its own pool thread may block for the whole action.
base::Result<nlohmann::json> drawing_dispatch(const DrawingServices& services, std::string_view action,
                                              const nlohmann::json& body);

// Adds `drawing`; `dialogs` and every function of `services` must be set.
void register_drawing_command(command::CommandTable& table, DrawingServices services);

}  // namespace zelqa::figures
