// The whole-figure model edit: the figure (an SVG text), the editor's earlier
// turns and the user's new request go to the company model through the
// company-model bridge; cut-off answers are continued; the SVG that comes back
// is checked and answered with its embedded images put back. Raster images
// never travel to the model. The task writes nothing, so every failure leaves
// the user's figure as it was.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/bridge/company_llm.h"
#include "base/result.h"
#include "figures/figure_model_client.h"
#include "records/hub_account.h"

namespace zelqa::figures {

inline constexpr std::string_view kFigureEditorSystemPrompt =
    "You are the Zelqa scientific figure editor. Return only one complete static SVG, without "
    "prose or code "
    "fences. Preserve source scientific values, axes, labels and plot contents unless the user "
    "explicitly "
    "supplies a correction. Never invent measurements or results. Keep existing panels, vector "
    "paths, editable "
    "text, original element IDs and grouping unless asked to change them. Embedded raster href "
    "values beginning "
    "#zelqa-embedded- are opaque original images: preserve each token exactly; never redraw or "
    "fabricate their "
    "contents. Perform layout, typography, colour, panel-label and annotation edits. Use only "
    "static SVG "
    "elements, embedded raster data or local #references: no scripts, event handlers, HTML, "
    "animation, external "
    "links or fonts. Set an explicit viewBox. On continuation return only the missing suffix, "
    "without repeating "
    "completed XML.";
inline constexpr std::string_view kFigureContinuationPrompt =
    "Continue exactly where the SVG was truncated. Return only the remaining suffix; do not repeat "
    "existing XML "
    "or restart the SVG.";

inline constexpr std::string_view kFigureAccountChangedText =
    "UNAUTHORIZED: Account changed; generate again";

// The signed-in user as the hub-access check of the account folder (with no
// named authorization) answers it, or the check's own failure text.
using FigureSignedInUser = std::function<base::Result<records::User>()>;

// The whole-figure client: 15 s to connect, 660 s per request, a cancel seen
// within 50 ms.
struct FigureGenerateSettings {
  FigureClientSettings client{std::chrono::seconds(15), std::chrono::seconds(660),
                              std::chrono::milliseconds(50)};
};

// What the bridge's "/modes" answer allows.
struct FigureModelLimits {
  std::optional<std::uint64_t> max_output_tokens;  // none: no output limit
  std::size_t max_request_bytes = 1'048'576;

  // Reads "maxOutputTokens" and "maxRequestBytes"; anything unusable (or an
  // answer that is no object) keeps the default.
  static FigureModelLimits from_modes(const nlohmann::json& modes);
};

// One "figure_generate" request, blocking its caller until the model's SVG is
// in: {"svg": S, "text": S}, or one failure text ("FIGURE_CANCELLED" once
// `cancelled` is seen set). Reads the body's "svg", "history" and "prompt".
// `signed_in_user` is asked before every chat request, after every answer and
// before the answer; its user must keep `started_by`'s id.
base::Result<nlohmann::json> figure_generate_task(const agent::bridge::CompanyLlm& bridge,
                                                  const nlohmann::json& body,
                                                  FigureCancelFlag cancelled,
                                                  const FigureSignedInUser& signed_in_user,
                                                  const records::User& started_by,
                                                  const FigureGenerateSettings& settings = {});

// The bridge's "/modes" answer as JSON.
base::Result<nlohmann::json> read_figure_capabilities(const FigureModelClient& client,
                                                      const agent::bridge::CompanyLlm& bridge,
                                                      const std::atomic<bool>& cancelled);

// One chat completion with the body `figure_request_budget` made; the model's
// answer as JSON.
base::Result<nlohmann::json> post_figure_chat(const FigureModelClient& client,
                                              const agent::bridge::CompanyLlm& bridge,
                                              const std::string& request_text,
                                              const std::atomic<bool>& cancelled);

// Succeeds when the signed-in user is still the one with `started_by_id`.
base::Result<void> ensure_same_account(const FigureSignedInUser& signed_in_user,
                                       std::string_view started_by_id);

}  // namespace zelqa::figures
