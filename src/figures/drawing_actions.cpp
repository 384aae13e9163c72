/*
 * Opens, saves and exports drawings and molecule pictures as local files, working from the JSON
 * body of a page's request. The saving and exporting actions first pull their members out of the
 * body through body_text_field, which checks type and length, and only then create a folder or
 * show a dialog. A save goes into a freshly named folder, file by file through write_new_file,
 * while an export writes to the path the user picked. Texts travel as views into the body or into
 * a decoded local string, so these must outlive the writing.
 */
#include "figures/drawing_actions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <system_error>
#include <utility>

#include "app/local_path.h"
#include "app/main_window.h"
#include "base/base64.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "base/thread_role.h"
#include "base/uuid.h"
#include "knowledge/qa_images.h"
#include "os/unique_fd.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;

// Limits count bytes, not characters, and a text of exactly the limit still passes. kPngLimit
// applies to the data URL as received, before it is decoded. Lowering kOpenLimit below
// kDocumentLimit would make drawing_open refuse files that drawing_save still writes.
constexpr std::size_t kProjectLimit = 8192;
constexpr std::size_t kDocumentLimit = 20'000'000;
constexpr std::size_t kSvgLimit = 20'000'000;
constexpr std::size_t kFormatLimit = 8;
constexpr std::size_t kPngLimit = 17'000'000;
constexpr std::size_t kMoleculeSvgLimit = 2'000'000;
constexpr std::size_t kOpenLimit = 20'000'000;

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// A drawing or structure document. The depth is bounded because the value
// goes back to the page, and writing it out recurses once per level.
base::Result<json> read_document(std::string_view text) {
  // Of a key given twice the last value counts, so {"a":1,"a":2} reads as a = 2 instead of
  // failing.
  return base::parse_json_strict(text, {}, base::RepeatedKeys::Last);
}

// Parsed only to be checked: the text is stored as received, and must open again.
bool is_json(std::string_view text) { return read_document(text).has_value(); }

// The project folder of a save: an existing local folder.
base::Result<std::filesystem::path> project_folder(const json& body) {
  TRY_ASSIGN(const std::string_view project, body_text_field(body, "project", kProjectLimit));
  // The path is validated before the first file system call touches it.
  TRY(app::validate_local_path(project));
  std::error_code error;
  std::filesystem::path folder(project);
  if (!std::filesystem::is_directory(folder, error)) return base::fail("请选择有效的本地项目文件夹");
  return folder;
}

// A folder of `prefix` and a fresh UUID that did not exist before.
base::Result<std::filesystem::path> new_version_folder(const std::filesystem::path& project,
                                                       std::string_view prefix, std::string_view failure) {
  const std::filesystem::path folder = project / (std::string(prefix) + base::new_uuid_text());
  std::error_code error;
  std::filesystem::create_directories(project, error);
  // create_directory returns false without an error when the folder is already there, so the
  // result is tested as well as the error; that is what keeps a save out of an existing folder.
  // For create_directories above, false only means that nothing had to be made, so there the error
  // alone decides.
  if (error || !std::filesystem::create_directory(folder, error) || error) return base::fail(std::string(failure));
  return folder;
}

base::Result<void> write_all(int fd, std::string_view bytes) {
  // One write may take only part of the bytes: if 4 of 10 are taken, the view shrinks to the last
  // 6 and the loop goes on. An interrupted call wrote nothing and is simply repeated. A return of
  // 0 counts as failure, since otherwise the loop could spin without progress.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return base::fail("文件保存未完成");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return base::ok();
}

}  // namespace

std::optional<std::filesystem::path> ShellDrawingDialogs::choose_file(shell::FileDialogOptions options) {
  // The answer comes on the window thread, which must not be the one waiting.
  base::assert_not_window_thread();
  shell::WindowShell* shell = window_shell_();
  if (shell == nullptr) return std::nullopt;
  options.parent_window = app::kMainWindowLabel;
  // The callback owns the promise. If it is destroyed without having run, the promise breaks and
  // get() throws future_error, which ends the wait below; a promise kept in this function would
  // leave the thread waiting forever.
  std::promise<std::optional<std::filesystem::path>> chosen;
  auto answer = chosen.get_future();
  shell->show_file_dialog(std::move(options), [chosen = std::move(chosen)](
                                                   std::optional<std::vector<std::filesystem::path>> paths) mutable {
    // An answer with an empty list is treated like no answer at all, and of several paths only the
    // first is used.
    if (paths && !paths->empty()) {
      chosen.set_value(std::move(paths->front()));
    } else {
      chosen.set_value(std::nullopt);
    }
  });
  // A dialog the shell dropped unanswered (it closed) counts as cancelled.
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

// The view points into the string stored in the body, so it is valid only while the body lives
// unchanged. An empty string is accepted here; callers that need content check for it themselves.
base::Result<std::string_view> body_text_field(const json& body, std::string_view name, std::size_t limit) {
  if (!body.is_object()) return base::fail(std::string(kBodyInvalidText));
  const auto member = body.find(name);
  if (member == body.end() || !member->is_string()) return base::fail(std::string(kBodyInvalidText));
  const std::string& text = member->get_ref<const std::string&>();
  if (text.size() > limit) return base::fail(std::string(kBodyTooLargeText));
  return std::string_view(text);
}

base::Result<std::string> decode_png_data_url(const json& body) {
  TRY_ASSIGN(const std::string_view text, body_text_field(body, "png", kPngLimit));
  TRY_ASSIGN(knowledge::QaDecodedImage image, knowledge::qa_decode_image_data(text));
  // Both the declared type and the first eight decoded bytes must say PNG, so a different format
  // labelled as PNG is refused before it is stored under a .png name.
  if (image.extension != "png" || !std::string_view(image.bytes).starts_with(kPngSignature)) {
    return base::fail("图片格式无效");
  }
  return std::move(image.bytes);
}

base::Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes the open fail if anything already has this name, a link included, so an existing
  // file is never overwritten.
  const os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return base::fail("无法新建绘图文件");
  TRY(write_all(fd.get(), bytes));
  // Success is reported only after the system has been asked to put the data on disk; a write
  // error that shows up this late still fails the save.
  if (::fsync(fd.get()) != 0) return base::fail("文件保存未完成");
  return base::ok();
}

base::Result<std::filesystem::path> save_drawing_folder(const std::filesystem::path& project,
                                                        const DrawingFiles& files) {
  TRY_ASSIGN(const std::filesystem::path folder,
             new_version_folder(project, "Zelqa-绘图-", "无法在项目中新建绘图文件夹"));
  // The first write that fails ends the save with its error. Trying again starts over in a folder
  // with a new UUID, so it can't collide with files from the earlier attempt.
  TRY(write_new_file(folder / "drawing.zelqa.json", files.document));
  TRY(write_new_file(folder / "drawing.svg", files.svg));
  TRY(write_new_file(folder / "drawing.png", files.png));
  return folder;
}

base::Result<std::filesystem::path> save_molecule_folder(const std::filesystem::path& project,
                                                         const MoleculeFiles& files) {
  TRY_ASSIGN(const std::filesystem::path folder, new_version_folder(project, "Zelqa-分子绘图-", "无法创建结果文件夹"));
  TRY(write_new_file(folder / "structure.zelqa.json", files.document));
  TRY(write_new_file(folder / "structure.png", files.png));
  if (files.svg) TRY(write_new_file(folder / "interactions.svg", *files.svg));
  return folder;
}

base::Result<json> drawing_open(DrawingDialogs& dialogs, bool english) {
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::PickFile;
  options.filters = {{english ? "Zelqa Drawing" : "Zelqa 绘图", {"json"}}};
  const auto chosen = dialogs.choose_file(std::move(options));
  // Cancelling is a successful call whose value is JSON null, which lets the page tell it from an
  // error.
  if (!chosen) return json(nullptr);
  TRY(app::validate_local_path(chosen->native()));
  // A pipe chosen in the dialog must not hold the pool thread until a writer comes.
  auto text = base::read_file_bounded(*chosen, kOpenLimit);
  if (!text) {
    // A file over the limit at the start and one that grew past it while being read give the same
    // text; remaining steps fall under the general read failure.
    switch (text.error().step) {
      case base::ReadFailure::Step::open:
        return base::fail("无法打开绘图文件");
      case base::ReadFailure::Step::too_large:
      case base::ReadFailure::Step::grew:
        return base::fail("绘图文件过大");
      default:
        return base::fail("绘图文件无法读取");
    }
  }
  auto value = read_document(*text);
  // Only the JSON syntax is checked, not whether the value has the shape of a drawing.
  if (!value) return base::fail("不是有效的绘图文件");
  return std::move(*value);
}

base::Result<json> drawing_save(const json& body) {
  TRY_ASSIGN(const std::filesystem::path project, project_folder(body));
  TRY_ASSIGN(const std::string_view document, body_text_field(body, "document", kDocumentLimit));
  if (!is_json(document)) return base::fail("绘图文件无效");
  TRY_ASSIGN(const std::string_view svg, body_text_field(body, "svg", kSvgLimit));
  // The picture is decoded before the folder is made, so a body with a bad member leaves nothing
  // behind in the project. The decoded string is held here because DrawingFiles only carries
  // views.
  TRY_ASSIGN(const std::string png, decode_png_data_url(body));
  TRY_ASSIGN(const std::filesystem::path folder, save_drawing_folder(project, {document, svg, png}));
  return json{{"path", app::path_to_text(folder)}};
}

base::Result<json> drawing_export(DrawingDialogs& dialogs, const json& body, bool english) {
  TRY_ASSIGN(const std::string_view format, body_text_field(body, "format", kFormatLimit));
  std::string bytes;
  // The content is made ready before the dialog opens, so the user isn't asked for a place to
  // store something that can't be exported.
  if (format == "svg") {
    TRY_ASSIGN(const std::string_view svg, body_text_field(body, "svg", kSvgLimit));
    bytes = svg;
  } else if (format == "png") {
    TRY_ASSIGN(bytes, decode_png_data_url(body));
  } else {
    return base::fail("不支持此导出格式");
  }
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::SaveFile;
  // The format doubles as the file extension, giving "Research-drawing.svg" for "svg"; the
  // branches above have already narrowed it to svg or png.
  options.default_name = std::string(english ? "Research-drawing." : "科研绘图.") + std::string(format);
  options.filters = {{english ? "Images" : "图片", {std::string(format)}}};
  const auto chosen = dialogs.choose_file(std::move(options));
  if (!chosen) return json(nullptr);
  // A bare name such as "a.png" has no parent folder and is refused, as it would otherwise land in
  // the process's working directory.
  if (!chosen->has_parent_path() || chosen->parent_path().empty()) return base::fail("保存位置无效");
  TRY(app::validate_local_path(chosen->parent_path().native()));
  // The dialog asked the user before an existing file is replaced.
  const os::UniqueFd fd(::open(chosen->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0 || !write_all(fd.get(), bytes)) return base::fail("图片保存失败");
  return json{{"path", app::path_to_text(*chosen)}};
}

base::Result<json> drawing_save_molecule(const json& body) {
  TRY_ASSIGN(const std::filesystem::path project, project_folder(body));
  TRY_ASSIGN(const std::string_view document, body_text_field(body, "document", kDocumentLimit));
  if (!is_json(document)) return base::fail("结构文件无效");
  TRY_ASSIGN(const std::string png, decode_png_data_url(body));
  std::optional<std::string_view> svg;
  // The picture of interactions is optional: a missing member, or one that isn't a string, just
  // means no interactions.svg. It is therefore read directly, since body_text_field would turn
  // both cases into errors.
  if (const auto member = body.find("svg"); member != body.end() && member->is_string()) {
    svg = member->get_ref<const std::string&>();
    // Checked before anything is created.
    if (svg->size() > kMoleculeSvgLimit) return base::fail("相互作用图过大");
  }
  TRY_ASSIGN(const std::filesystem::path folder, save_molecule_folder(project, {document, png, svg}));
  return json{{"path", app::path_to_text(folder)}};
}

}  // namespace zelqa::figures
