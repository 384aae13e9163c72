// Figure import: the PDF helper ("figure-pdf-runtime.mjs", run with Node once
// per action, which lists fonts, prepares its components, inspects a PDF and
// turns chosen pages into SVG or images) and the chat import of one SVG or
// raster image file named by a local path.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/paths.h"
#include "base/result.h"
#include "records/hub_account.h"

namespace zelqa::figures {

// The access check for any signed-in account (`ensure_hub_access` with the
// account folder and no named authorization): the signed-in user, or the
// check's own text.
using SignedInUser = std::function<base::Result<records::User>()>;

// What the helper is asked to do; one per figure action.
enum class PdfHelperAction { fonts, prepare, inspect, import };

// The helper's name of the action: "fonts", "prepare", "inspect", "import".
std::string_view pdf_helper_action_name(PdfHelperAction action);
// The helper action of a figure action ("figure_fonts", "figure_pdf_prepare",
// "figure_pdf_inspect", "figure_pdf_import"), or nothing for any other.
std::optional<PdfHelperAction> pdf_helper_action_for(std::string_view figure_action);

// The limits of one helper run.
inline constexpr std::size_t kMaxPdfDataUrlBytes = 67'000'000;
inline constexpr std::size_t kMaxPdfRequestBytes = 68'000'000;
inline constexpr std::size_t kMaxPdfReplyBytes = 65'000'000;
inline constexpr std::size_t kMaxPdfErrorBytes = 16'000;

// The waits of one helper run; tests shorten them.
struct PdfHelperTimes {
  std::chrono::milliseconds poll{80};
  std::chrono::milliseconds fonts_limit{30'000};
  // "prepare", "inspect" and "import".
  std::chrono::milliseconds pdf_limit{1'000'000};
};

// Where the helper and what it is handed lie, and the access check made after
// it answered. `of_this_program` fills the paths from the runtime locations.
struct PdfHelperServices {
  std::filesystem::path node;       // the Node runtime
  std::filesystem::path script;     // "figure-pdf-runtime.mjs" of the component "scripts"
  std::filesystem::path uv;         // handed on as `uv`
  std::filesystem::path documents;  // handed on as `documents`
  SignedInUser signed_in_user;
  PdfHelperTimes times;

  static PdfHelperServices of_this_program(SignedInUser signed_in_user);
};

// The helper's state folder of one user: "figure-import" in the account
// folder, then the SHA-256 of the user id in lower-case hexadecimal.
std::filesystem::path pdf_state_folder(const app::AppPaths& paths, std::string_view user_id);

// Runs the helper for one action with the action's body and answers its
// reply unchanged, or one error text (the helper's own `error` included).
// Blocks the calling pool thread for at most the action's time limit (plus
// the ending of the helper's process tree).
base::Result<nlohmann::json> run_pdf_helper(PdfHelperAction action, const nlohmann::json& body,
                                            const app::AppPaths& paths, std::string_view user_id,
                                            const PdfHelperServices& services);

// The largest file the chat import reads, and the longest path it takes.
inline constexpr std::size_t kMaxChatImportBytes = 50'000'000;
inline constexpr std::size_t kMaxChatImportPathBytes = 8'192;

// "figure_chat_import": the file named by the body's `path` as {name, svg}
// (an SVG file, checked and without its document type) or {dataUrl, name} (a
// PNG, JPEG or WebP image). `user_id` is the user who started the action; the
// access check after the read must answer the same user.
base::Result<nlohmann::json> figure_chat_import(const nlohmann::json& body,
                                                std::string_view user_id,
                                                const SignedInUser& signed_in_user);

}  // namespace zelqa::figures
