/*
 * Checks and moves figure data between disk, the editor and the model, reporting each expected
 * failure as a short fixed text. Opening a project runs the path check, the bounded read and the
 * document check in turn; saving applies that same document check before it creates a folder. The
 * image, continuation and request helpers work on memory alone and enforce their own size limits.
 * No state is kept between calls; the SVG being continued belongs to the caller, who passes it in
 * again with each piece.
 */
#include "figures/figure_files.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "app/local_path.h"
#include "base/base64.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "figures/drawing_actions.h"
#include "figures/figure_svg.h"

namespace zelqa::figures {
namespace {

using json = nlohmann::json;

constexpr std::string_view kFigureFormat = "zelqa-figure";
constexpr std::string_view kPngPrefix = "data:image/png;base64,";
constexpr std::string_view kJpegPrefix = "data:image/jpeg;base64,";
// The view's length comes from the literal, which holds no NUL, so all eight bytes take part in
// the comparison.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kJpegSignature = "\xFF\xD8\xFF";

}  // namespace

// Returning the parsed UUID's own text rather than the input gives different spellings of one id
// the same result, so they can be compared as strings.
base::Result<std::string> figure_request_id(const json& body) {
  if (body.is_object()) {
    const auto member = body.find("requestId");
    if (member != body.end() && member->is_string()) {
      if (const auto id = base::Uuid::parse(member->get_ref<const std::string&>())) {
        return id->to_string();
      }
    }
  }
  return base::fail("Invalid figure request ID");
}

base::Result<std::string> read_figure_file(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // A NUL would cut the path short and open another file.
  if (native.empty() || native.find('\0') != std::string::npos) {
    return base::fail("Cannot open figure file");
  }
  auto bytes = base::read_file_bounded(path, kFigureFileLimit);
  if (bytes) return std::move(*bytes);
  using Step = base::ReadFailure::Step;
  // There is no default label, so a compiler that checks enum switches can point out a Step added
  // later. Such a value would meanwhile reach the last return.
  switch (bytes.error().step) {
    case Step::too_large:
    case Step::grew:
      return base::fail("Figure file is too large");
    case Step::read:
      return base::fail("Cannot read figure file");
    case Step::kind:
      // A folder opens but cannot be read; a FIFO, socket or device is not
      // a file to open at all.
      if (bytes.error().error == EISDIR) return base::fail("Cannot read figure file");
      return base::fail("Cannot open figure file");
    case Step::open:
      break;
  }
  return base::fail("Cannot open figure file");
}

base::Result<json> check_figure_project(std::string_view bytes) {
  if (bytes.size() > kFigureProjectLimit) return base::fail("Figure project is too large");
  // The editor reads the document back with JSON.parse, so a repeated key
  // counts with its last value here too.
  auto parsed = base::parse_json_strict(bytes, {}, base::RepeatedKeys::Last);
  // "Invalid" means the bytes are not acceptable JSON, as with "{" or an empty file; "Unsupported"
  // below means they parsed but have the wrong shape, as with "[]".
  if (!parsed) return base::fail("Invalid figure project");
  const json& document = *parsed;
  bool supported = document.is_object();
  if (supported) {
    const auto format = document.find("format");
    const auto version = document.find("version");
    const auto items = document.find("items");
    // The order matters: each member is compared with end() before it is dereferenced, and get_ref
    // would throw on a format that is not a string.
    supported = format != document.end() && format->is_string() &&
                format->get_ref<const std::string&>() == kFigureFormat &&
                version != document.end() && base::json_integer<std::int64_t>(*version) == 1 &&
                items != document.end() && items->is_array();
  }
  if (!supported) return base::fail("Unsupported figure project");
  // `document` refers into `parsed`, so it must not be used once this move has happened.
  return std::move(parsed).value();
}

base::Result<json> open_figure_project(std::string_view path) {
  TRY(app::validate_local_path(path));
  if (!path.ends_with(kFigureProjectSuffix)) return base::fail("请选择原生 .zelqa.json 拼图项目");
  const std::filesystem::path file{std::string(path)};
  TRY_ASSIGN(const std::string bytes, read_figure_file(file));
  TRY_ASSIGN(json document, check_figure_project(bytes));
  const std::filesystem::path folder = file.parent_path();
  // A bare name such as "a.zelqa.json" has an empty parent path, which leaves no project folder to
  // report.
  if (folder.empty() || !file.has_filename()) return base::fail("项目目录无效");
  json answer = json::object();
  answer["document"] = std::move(document);
  answer["name"] = app::path_to_text(file.filename());
  answer["project"] = app::path_to_text(folder);
  return answer;
}

base::Result<json> save_figure_version(std::string_view project_folder, std::string_view document,
                                       std::string_view svg, std::optional<std::string_view> png) {
  TRY(app::validate_local_path(project_folder));
  const std::filesystem::path project{std::string(project_folder)};
  std::error_code error;
  if (!std::filesystem::is_directory(project, error))
    return base::fail("Select a local project folder");
  // Both checked before anything is written.
  TRY_ASSIGN(const json checked, check_figure_project(document));
  // Only the verdict is needed. The caller's original bytes are written below, so key order,
  // spacing and number spelling survive as the editor produced them.
  static_cast<void>(checked);
  TRY(sanitize_svg(svg));
  // Resolves links and relative parts, so the answer's path is absolute and may differ from the
  // text the caller gave.
  const std::filesystem::path canonical = std::filesystem::canonical(project, error);
  if (error) return base::fail("Cannot access project folder");
  const std::filesystem::path folder =
      canonical / (std::string(kFigureVersionPrefix) + base::new_uuid_text());
  // Not recursive, and never into a folder that is already there.
  if (!std::filesystem::create_directory(folder, error) || error)
    return base::fail("Cannot create figure version");
  TRY(write_new_file(folder / "figure.zelqa.json", document));
  TRY(write_new_file(folder / "figure.svg", svg));
  if (png) TRY(write_new_file(folder / "figure.png", *png));
  json answer = json::object();
  answer["path"] = app::path_to_text(folder);
  return answer;
}

base::Result<std::string> decode_export_image(std::string_view data_url, std::string_view format) {
  // Bounds the work before decoding. 64,000,000 bytes need 85,333,336 base64 characters, so the
  // largest permitted image still fits with its 22 or 23 character prefix.
  if (data_url.size() > kExportDataUrlLimit) return base::fail("Exported image is too large");
  std::string_view prefix;
  std::string_view signature;
  if (format == "png") {
    prefix = kPngPrefix;
    signature = kPngSignature;
  } else if (format == "jpg") {
    prefix = kJpegPrefix;
    signature = kJpegSignature;
  } else {
    return base::fail("Invalid image format");
  }
  if (!data_url.starts_with(prefix)) return base::fail("Invalid image format");
  auto decoded = base::base64_decode(data_url.substr(prefix.size()));
  if (!decoded) return base::fail("Invalid image format");
  // Still needed after the first gate: 86,000,000 characters can decode to about 64.5 million
  // bytes.
  if (decoded->size() > kExportImageLimit) return base::fail("Exported image is too large");
  // The prefix is only the sender's label; this refuses JPEG bytes sent as "data:image/png", and
  // data shorter than the signature.
  if (!std::string_view(*decoded).starts_with(signature)) return base::fail("Invalid image format");
  return std::move(decoded).value();
}

base::Result<void> check_svg_continuation(std::string& so_far, std::string_view piece) {
  // Repeating the tail counts as no progress: after "<svg><g>", the piece "<g>" is refused. An
  // empty piece fails too.
  if (base::is_blank(piece) || so_far.ends_with(piece)) {
    return base::fail("The model made no further progress; your current figure is unchanged");
  }
  // Only a continuation is tested, since the first piece is expected to open the SVG. Trimming
  // catches a restart that begins with a line break.
  if (!so_far.empty() && base::trim_unicode(piece).starts_with("<svg")) {
    return base::fail(
        "The model restarted its SVG instead of continuing; your current figure is unchanged");
  }
  if (so_far.size() + piece.size() > kGeneratedSvgLimit) {
    return base::fail("The generated figure exceeds the document size limit");
  }
  // Reached only after every check has passed, which is what keeps `so_far` unchanged on failure.
  // A total of exactly kGeneratedSvgLimit is accepted.
  so_far.append(piece);
  return base::ok();
}

base::Result<FigureRequestBody> figure_request_budget(
    json messages, std::optional<std::uint64_t> max_output_tokens, std::size_t max_request_bytes) {
  FigureRequestBody request;
  request.body = json::object();
  // A limit of 0 is treated like no limit at all, and the member is left out.
  if (max_output_tokens && *max_output_tokens > 0) request.body["max_tokens"] = *max_output_tokens;
  request.body["messages"] = std::move(messages);
  request.body["model"] = "zelqa";
  request.body["stream"] = false;
  try {
    // Text that is not UTF-8 cannot be sent as JSON; the strict handler
    // refuses it rather than sending something else.
    request.text = request.body.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return base::fail("Invalid figure request");
  }
  if (request.text.size() > max_request_bytes) {
    return base::fail(
        "This figure exceeds the model's request size; edit a smaller selection or simplify the "
        "figure");
  }
  // `text` is a snapshot of `body`: changing `body` afterwards alters neither the text nor the
  // size that was checked.
  return request;
}

}  // namespace zelqa::figures
