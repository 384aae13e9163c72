// The model frame of the drawing command's model actions: one chat completion
// through the company-model bridge, with the account checked before and after
// it, so that an answer meant for one sign-in never reaches another.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/bridge/company_llm.h"
#include "base/result.h"

namespace zelqa::figures {

inline constexpr std::string_view kSignInChangedText = "登录已变化，请重新生成";

// What the frame reaches outside itself; every member must be set.
struct DrawingModelServices {
  // The access check for any signed-in account: the signed-in user's id, or
  // the check's own text.
  std::function<base::Result<std::string>()> signed_in_user;
  // The running bridge (`ensure_company_llm`), or its text.
  std::function<base::Result<agent::bridge::CompanyLlm>()> bridge;
  // The whole exchange with the bridge: connecting, sending and reading.
  std::chrono::milliseconds timeout{240000};
};

// How an action fills the frame: the context text it sends, and what it makes
// of the model's content. The diagram and style actions read "context" and
// answer the content unchanged.
struct ModelFrameSteps {
  std::function<base::Result<std::string>(const nlohmann::json& body)> context;
  std::function<base::Result<std::string>(std::string content)> finish;

  static ModelFrameSteps plain_context();
};

// One model action: {"text": ...} or the first failure's text.
base::Result<nlohmann::json> drawing_model_request(const DrawingModelServices& services, const nlohmann::json& body,
                                                   std::string_view system_prompt, const ModelFrameSteps& steps);

}  // namespace zelqa::figures
