/*
 * Runs PDF jobs in a separate Node process and, independently of that, reads local image files for
 * the figure editor. A PDF job is one JSON request on the helper's input and one JSON reply on its
 * output: the body is checked and extended, the process started, its three pipes served by threads
 * while the caller polls for its end, and the reply parsed last. The import reads a file
 * in-process and answers SVG text or a data URL. Both paths confirm, after their slow work and
 * before handing out a result, that the same user is still signed in.
 */
#include "figures/figure_pdf.h"

#include <unistd.h>

#include <future>
#include <thread>
#include <utility>

#include "app/local_path.h"
#include "app/runtime_locations.h"
#include "base/ascii.h"
#include "base/base64.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "figures/drawing_actions.h"
#include "figures/figure_svg.h"
#include "os/child_output.h"
#include "os/process.h"
#include "os/process_tree.h"

namespace zelqa::figures {
namespace {

constexpr std::string_view kScriptName = "figure-pdf-runtime.mjs";

constexpr std::string_view kPdfTooLargeText = "PDF 超过 50 MB，请先拆分后重试";
constexpr std::string_view kInvalidRequestText = "Invalid figure request";
constexpr std::string_view kRequestTooLargeText = "PDF request is too large";
constexpr std::string_view kCannotStartText = "无法启动 PDF 组件，请检查软件安装是否完整";
constexpr std::string_view kNoStdinText = "Cannot send PDF request";
constexpr std::string_view kNoStdoutText = "Cannot read PDF result";
constexpr std::string_view kNoStderrText = "Cannot read PDF error";
constexpr std::string_view kStatusText = "PDF 组件状态读取失败";
constexpr std::string_view kTimeoutText = "PDF 操作等待超时，请减少页数或稍后重试";
constexpr std::string_view kReadFailedText = "PDF 结果读取失败";
constexpr std::string_view kReplyTooLargeText = "PDF 结果过大，请减少页数后重试";
constexpr std::string_view kReplyInvalidText = "PDF 组件返回内容无效，请重试";
constexpr std::string_view kPdfAccountChangedText = "UNAUTHORIZED: Account changed";

constexpr std::string_view kUnsupportedImageText = "请选择 SVG、PNG、JPG 或 WebP 图片";
constexpr std::string_view kCannotOpenText = "无法打开绘图文件";
constexpr std::string_view kCannotReadText = "无法读取绘图文件";
constexpr std::string_view kFileTooLargeText = "单个文件不能超过 50 MB";
constexpr std::string_view kImportAccountChangedText = "UNAUTHORIZED: 登录账号已变化";
constexpr std::string_view kSvgEncodingText = "SVG 文件编码无效";

// The caller supplies the text for a changed account, as the two users of this check word it
// differently. A failure of the callback itself keeps its own text.
base::Result<void> same_user(const SignedInUser& signed_in_user, std::string_view user_id,
                             std::string_view changed_text) {
  TRY_ASSIGN(auto user, signed_in_user());
  if (user.id != user_id) return base::fail(std::string(changed_text));
  return {};
}

// The helper request: the body with the four members the helper relies on.
base::Result<std::string> helper_request_text(PdfHelperAction action, const nlohmann::json& body,
                                              const std::filesystem::path& state,
                                              const PdfHelperServices& services) {
  // Works on a copy and assigns after copying, so a body that brings its own "action" or "state"
  // has it overwritten. The body must be an object: indexing an array or a string by name throws,
  // and these lines are outside the try.
  nlohmann::json request = body;
  request["action"] = pdf_helper_action_name(action);
  request["state"] = state.string();
  request["uv"] = services.uv.string();
  request["documents"] = services.documents.string();
  try {
    // A path that is not UTF-8 cannot be written as JSON text.
    return request.dump();
  } catch (const nlohmann::json::exception&) {
    return base::fail(std::string(kInvalidRequestText));
  }
}

// The error_code form makes a missing or unreachable path answer false instead of throwing.
bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Only the font listing has a limit of its own; the other three actions share one.
std::chrono::milliseconds time_limit(PdfHelperAction action, const PdfHelperTimes& times) {
  return action == PdfHelperAction::fonts ? times.fonts_limit : times.pdf_limit;
}

// Expects the extension in lower case and without its dot. "svg" has no entry, so the caller has
// to tell it apart from an unsupported type.
std::optional<std::string_view> image_media_type(std::string_view extension) {
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "webp") return "image/webp";
  return std::nullopt;
}

}  // namespace

std::string_view pdf_helper_action_name(PdfHelperAction action) {
  switch (action) {
    case PdfHelperAction::fonts:
      return "fonts";
    case PdfHelperAction::prepare:
      return "prepare";
    case PdfHelperAction::inspect:
      return "inspect";
    case PdfHelperAction::import:
      return "import";
  }
  // Reached only by a value outside the enumerators; the switch above returns for each of them.
  return "fonts";
}

// Maps the editor's action names, which differ from the helper's: "figure_pdf_prepare" gives
// `prepare`, which is sent as "prepare". Any other name gives nothing.
std::optional<PdfHelperAction> pdf_helper_action_for(std::string_view figure_action) {
  if (figure_action == "figure_fonts") return PdfHelperAction::fonts;
  if (figure_action == "figure_pdf_prepare") return PdfHelperAction::prepare;
  if (figure_action == "figure_pdf_inspect") return PdfHelperAction::inspect;
  if (figure_action == "figure_pdf_import") return PdfHelperAction::import;
  return std::nullopt;
}

// Sets the program paths and the account callback; `times` keeps its initial values.
PdfHelperServices PdfHelperServices::of_this_program(SignedInUser signed_in_user) {
  PdfHelperServices services;
  services.node = app::node_exe_path();
  services.script = app::runtime_component_dir("scripts") / kScriptName;
  services.uv = app::uv_exe_path();
  services.documents = app::runtime_component_dir("documents");
  services.signed_in_user = std::move(signed_in_user);
  return services;
}

std::filesystem::path pdf_state_folder(const app::AppPaths& paths, std::string_view user_id) {
  // Hashing gives each id a fixed-length folder name of hex digits, so a slash or dots in an id
  // cannot alter the path. The folder is only named here, not created.
  return paths.root / "figure-import" / base::sha256_hex(user_id);
}

// Blocks the caller until the helper has ended or its time limit has passed. The size and shape
// checks come before the start, so a refused request costs no process.
base::Result<nlohmann::json> run_pdf_helper(PdfHelperAction action, const nlohmann::json& body,
                                            const app::AppPaths& paths, std::string_view user_id,
                                            const PdfHelperServices& services) {
  // Looked at before the request is built, so that an oversized PDF gets its own text rather than
  // the general one, and is not copied and serialized first.
  if (body.is_object()) {
    const auto data_url = body.find("dataUrl");
    if (data_url != body.end() && data_url->is_string() &&
        data_url->get_ref<const std::string&>().size() > kMaxPdfDataUrlBytes) {
      return base::fail(std::string(kPdfTooLargeText));
    }
  }
  const auto state = pdf_state_folder(paths, user_id);
  if (!body.is_object()) return base::fail(std::string(kInvalidRequestText));
  TRY_ASSIGN(auto request, helper_request_text(action, body, state, services));
  // Measures the whole JSON text, including the four added members.
  if (request.size() > kMaxPdfRequestBytes) return base::fail(std::string(kRequestTooLargeText));

  // Node itself reports a missing script only on its error stream, which is
  // dropped; a helper that is not there is a failed start.
  if (!is_file(services.script)) return base::fail(std::string(kCannotStartText));
  os::SpawnOptions options;
  // The request is not an argument; it goes through standard input.
  options.argv = {services.node.string(), services.script.string()};
  // Node reads extra command-line options from this variable; the entry without a value keeps the
  // parent's setting from reaching the helper.
  options.env.emplace("NODE_OPTIONS", std::nullopt);
  options.stdin_mode = os::StdioMode::piped;
  options.stdout_mode = os::StdioMode::piped;
  options.stderr_mode = os::StdioMode::piped;
  // Whatever the helper starts ends with it, so no leftover process keeps
  // its output pipes open once it has answered.
  options.end_descendants_with_it = true;
  auto spawned = os::spawn(options);
  if (!spawned) return base::fail(std::string(kCannotStartText));
  os::Child child = std::move(*spawned);

  auto input = child.take_stdin();
  if (!input.valid()) return base::fail(std::string(kNoStdinText));
  auto output = child.take_stdout();
  if (!output.valid()) return base::fail(std::string(kNoStdoutText));
  auto errors = child.take_stderr();
  if (!errors.valid()) return base::fail(std::string(kNoStderrText));

  // Writing needs its own thread: a request larger than the pipe's buffer blocks the writer until
  // the helper reads, and the helper may itself be blocked on output nobody is reading. Closing
  // the pipe afterwards tells the helper that its input is complete.
  auto writing =
      os::start_on_thread([pipe = std::move(input), bytes = std::move(request)]() mutable {
        return os::write_all_then_close(std::move(pipe), std::move(bytes));
      });
  // One byte beyond the cap is enough to tell a full reply from an oversized one. With a cap of
  // 10, up to 11 bytes are read: 10 pass the size check below and 11 fail it.
  auto reading = os::start_on_thread([pipe = std::move(output)]() mutable {
    return os::read_capped_bytes(std::move(pipe), kMaxPdfReplyBytes + 1, os::report_read_errors);
  });
  // The error stream is read so that the helper does not stall on a full pipe; its content is not
  // used.
  auto error_reading = os::start_on_thread([pipe = std::move(errors)]() mutable {
    return os::read_capped_bytes(std::move(pipe), kMaxPdfErrorBytes);
  });

  const auto limit = time_limit(action, services.times);
  // A steady clock, so setting the system time neither shortens nor extends the limit.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Three outcomes: a failed query, an empty value while the helper still runs, or its end. The
    // exit status is not examined; the reply decides.
    auto ended = child.try_wait();
    if (!ended) return base::fail(std::string(kStatusText));
    if (ended->has_value()) break;
    // Tested after the query above, so a helper that has just ended counts as finished even beyond
    // the limit. A timeout can be noticed about one poll interval late.
    if (std::chrono::steady_clock::now() - start > limit) {
      // The helper with everything it started; the reading threads end when
      // their pipes close.
      (void)os::kill_process_tree(child.pid());
      (void)child.kill();
      (void)child.wait();
      return base::fail(std::string(kTimeoutText));
    }
    std::this_thread::sleep_for(services.times.poll);
  }

  (void)writing.get();
  (void)error_reading.get();
  // Only this result counts. If the helper quits early, the write may fail, but the fault then
  // shows in the reply: empty output, for instance, is not JSON and is refused below.
  auto reply_bytes = reading.get();
  if (!reply_bytes) return base::fail(std::string(kReadFailedText));
  if (reply_bytes->size() > kMaxPdfReplyBytes) return base::fail(std::string(kReplyTooLargeText));

  auto reply = base::parse_json_strict(*reply_bytes, {}, base::RepeatedKeys::Last);
  if (!reply) return base::fail(std::string(kReplyInvalidText));
  // The helper reports its own failures as an object with a text "error", which becomes the
  // failure text here. An "error" of another type, such as null, leaves the reply a success.
  if (reply->is_object()) {
    const auto error = reply->find("error");
    if (error != reply->end() && error->is_string()) return base::fail(error->get<std::string>());
  }
  // Asked last, because the account can change while the helper runs; the reply is then dropped.
  TRY(same_user(services.signed_in_user, user_id, kPdfAccountChangedText));
  return std::move(*reply);
}

// Answers {"name", "svg"} for an SVG and {"dataUrl", "name"} for a raster image.
base::Result<nlohmann::json> figure_chat_import(const nlohmann::json& body,
                                                std::string_view user_id,
                                                const SignedInUser& signed_in_user) {
  TRY_ASSIGN(const auto path_text, body_text_field(body, "path", kMaxChatImportPathBytes));
  TRY(app::validate_local_path(path_text));
  const std::filesystem::path path{std::string(path_text)};
  // For display and the JSON answer, which needs UTF-8; the file itself is opened through `path`,
  // with its original bytes.
  const std::string name = app::lossy_utf8(path.filename().native());
  std::string extension = app::lossy_utf8(path.filename().extension().native());
  // The extension comes with its dot: "Plot.PNG" gives ".PNG", then "PNG", then "png". A file
  // named just ".svg" has no extension by the library's rules and is refused.
  if (!extension.empty()) extension.erase(0, 1);
  extension = base::ascii_lowercase(extension);
  const auto media_type = image_media_type(extension);
  // The type is chosen by name alone, before the file is opened. From here on, an empty
  // `media_type` means SVG.
  if (extension != "svg" && !media_type) return base::fail(std::string(kUnsupportedImageText));

  auto read = base::read_file_bounded(path, kMaxChatImportBytes);
  if (!read) {
    using Step = base::ReadFailure::Step;
    // A file found too large and one that grew share the size text; `kind` and `read` leave the
    // switch for the general read failure.
    switch (read.error().step) {
      case Step::open:
        return base::fail(std::string(kCannotOpenText));
      case Step::too_large:
      case Step::grew:
        return base::fail(std::string(kFileTooLargeText));
      case Step::kind:
      case Step::read:
        break;
    }
    return base::fail(std::string(kCannotReadText));
  }
  std::string bytes = std::move(*read);
  TRY(same_user(signed_in_user, user_id, kImportAccountChangedText));

  if (!media_type) {
    // Checked before the SVG is prepared, as both that step and the JSON answer handle it as text.
    if (!base::is_valid_utf8(bytes)) return base::fail(std::string(kSvgEncodingText));
    TRY_ASSIGN(auto svg, prepare_imported_svg(bytes));
    return nlohmann::json{{"name", name}, {"svg", std::move(svg)}};
  }
  // The image is not decoded here. Base64 writes 4 characters for every 3 bytes, so a file of
  // 3'000'000 bytes becomes 4'000'000 characters after the prefix.
  return nlohmann::json{
      {"dataUrl", "data:" + std::string(*media_type) + ";base64," + base::base64_encode(bytes)},
      {"name", name}};
}

}  // namespace zelqa::figures
