// The object-level model edit: the properties of the vector objects the user
// selected and the user's request go to the company model through the
// company-model bridge, which answers property patches for exactly those
// objects as JSON. The native side answers that JSON as it came; the drawing
// view checks the patches and applies them to its own copy of the layer.
#pragma once

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/bridge/company_llm.h"
#include "base/result.h"
#include "figures/figure_model_client.h"

namespace zelqa::figures {

inline constexpr std::string_view kFigurePatchInstruction =
    "Return only JSON {patches:[{id,patch}]}. Edit ONLY supplied object IDs and ONLY requested "
    "attributes. "
    "Allowed patch keys: "
    "text,fill,stroke,strokeWidth,fontFamily,fontSize,fontWeight,fontStyle,textAnchor,"
    "letterSpacing,opacity,transform. Do not change unrequested attributes, scientific values, "
    "paths, IDs, locks, "
    "group structure or create/delete objects. Transform must be a valid SVG transform. Never "
    "invent data. If the "
    "request cannot be expressed with these properties, return {patches:[]}.";

// The object-level client: 240 s per request and no connect time-out of its
// own, a cancel seen within 50 ms.
struct FigurePatchSettings {
  FigureClientSettings client{std::chrono::milliseconds(0), std::chrono::seconds(240),
                              std::chrono::milliseconds(50)};
};

// One "figure_patch" request, blocking its caller until the model answered:
// the JSON value parsed from the model's content (its code fence removed),
// whatever its shape, or one failure text. Reads the body's "prompt" and
// "objects". Makes no account check: the caller checks after a success.
base::Result<nlohmann::json> figure_patch_task(const agent::bridge::CompanyLlm& bridge,
                                               const nlohmann::json& body,
                                               FigureCancelFlag cancelled,
                                               const FigurePatchSettings& settings = {});

// The one chat completion with the two messages; the model's answer as JSON.
base::Result<nlohmann::json> post_figure_patch_chat(const FigureModelClient& client,
                                                    const agent::bridge::CompanyLlm& bridge,
                                                    const nlohmann::json& messages,
                                                    const std::atomic<bool>& cancelled);

// The content with its code fence removed (a leading fence, with "json" after
// it, and every fence at its end), trimmed.
std::string_view strip_patch_fence(std::string_view content);

}  // namespace zelqa::figures
