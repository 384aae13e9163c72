// The figure editor's files and the operations its actions and model tasks
// share: the request id of a figure request, reading a figure file under its
// size gate, the project document's check, opening a project, saving a new
// version folder, decoding an exported image, the continuation check of an SVG
// the model is still writing, and the model request body with its size
// budget. Every operation is synchronous and meant for the blocking pool; only
// `save_figure_version` writes, and it never overwrites anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::figures {

// A figure file read whole, and a project document: a file of one byte more
// is refused.
inline constexpr std::size_t kFigureFileLimit = 64'000'000;
inline constexpr std::size_t kFigureProjectLimit = 64'000'000;
// An exported image's data-URL text, and its decoded bytes.
inline constexpr std::size_t kExportDataUrlLimit = 86'000'000;
inline constexpr std::size_t kExportImageLimit = 64'000'000;
// The SVG the model writes, with all its continuations.
inline constexpr std::size_t kGeneratedSvgLimit = 64'000'000;

// The prefix of each version folder; a fresh UUID follows it.
inline constexpr std::string_view kFigureVersionPrefix = "Zelqa-Figure-";
// The file name a project document must end with.
inline constexpr std::string_view kFigureProjectSuffix = ".zelqa.json";

// The body's "requestId" in lower-case hyphenated form. It must be text in one
// of the four usual UUID forms; anything else (a body that is no object
// included) fails with "Invalid figure request ID".
base::Result<std::string> figure_request_id(const nlohmann::json& body);

// The bytes of the file, which need not be text. Reads at most one byte past
// kFigureFileLimit, so an oversized file is refused without being read to its
// end; something that is not a regular file (a FIFO, a device) is refused
// without waiting on it.
base::Result<std::string> read_figure_file(const std::filesystem::path& path);

// The parsed project document: one JSON object whose "format" is
// "zelqa-figure", whose "version" is the integer 1 and whose "items" is an
// array. Nothing else of it is looked at.
base::Result<nlohmann::json> check_figure_project(std::string_view bytes);

// Reads and checks the project file the user chose (its name ends in
// ".zelqa.json"). The answer has "document" (the parsed document), "name" (the
// file name) and "project" (the folder holding the file, as given).
base::Result<nlohmann::json> open_figure_project(std::string_view path);

// Saves one figure as a new version folder directly inside the project folder
// ("Zelqa-Figure-" and a fresh UUID): "figure.zelqa.json" (the document bytes
// unchanged), "figure.svg" and, with PNG bytes, "figure.png", each created new.
// The document and the SVG are checked before anything is written. The answer
// has "path": the new folder's full path.
base::Result<nlohmann::json> save_figure_version(std::string_view project_folder,
                                                 std::string_view document,
                                                 std::string_view svg,
                                                 std::optional<std::string_view> png);

// The image bytes of an exported PNG ("png") or JPEG ("jpg") data URL, checked
// against the format's signature.
base::Result<std::string> decode_export_image(std::string_view data_url, std::string_view format);

// Appends the model's next piece to the SVG written so far, after the model
// stopped at its output limit. A piece that makes no progress, starts the SVG
// over, or takes the whole past kGeneratedSvgLimit fails and leaves `so_far`
// as it was.
base::Result<void> check_svg_continuation(std::string& so_far, std::string_view piece);

// A figure model request: the body and its compact JSON text, the bytes that
// were measured and are to be sent.
struct FigureRequestBody {
  nlohmann::json body;
  std::string text;
};

// The chat-completion body for the model bridge: "max_tokens" (only with a
// limit above 0), "messages", "model" ("zelqa") and "stream" (false). Fails
// when the compact text is longer than `max_request_bytes`.
base::Result<FigureRequestBody> figure_request_budget(nlohmann::json messages,
                                                      std::optional<std::uint64_t> max_output_tokens,
                                                      std::size_t max_request_bytes);

}  // namespace zelqa::figures
