/*
 * Runs the drawing actions against real temporary folders and checks the answers, the failure
 * texts and the bytes left on disk. Tests go from the parts to the whole: reading a body member,
 * decoding a picture and creating a file come first, then save, export and open, which take a JSON
 * body or a dialog's answer. Most are tables of rows run in a loop, with SCOPED_TRACE naming the
 * row that fails. Failure texts are compared in full, so a row also shows which check refused the
 * input, not merely that something did.
 */
#include "figures/drawing_actions.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "figures/drawing_command.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

// Just the eight signature bytes and a filler, not a picture that could be shown. Rows that expect
// success therefore rely on the code looking no further than the signature.
const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-body";

// `kind` goes in unchecked, so a row can pair a kind with bytes that do not match it.
std::string data_url(std::string_view kind, std::string_view bytes) {
  return "data:image/" + std::string(kind) + ";base64," + base::base64_encode(bytes);
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing file shows up as a mismatch against the non-empty texts expected here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream closes when the function returns, so the content is flushed before the code under
// test opens the file. Unlike write_new_file, it replaces a file that already exists.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The dialog's stand-in: answers with the path it was given (nothing: the
// user cancelled) and records what it was asked to show.
class AnsweringDialogs final : public DrawingDialogs {
 public:
  explicit AnsweringDialogs(std::optional<fs::path> answer) : answer_(std::move(answer)) {}
  std::optional<fs::path> choose_file(shell::FileDialogOptions options) override {
    shown.push_back(std::move(options));
    // Returned as a copy, so a second question would get the same answer; tests that care how
    // often the dialog opened count `shown`.
    return answer_;
  }
  std::vector<shell::FileDialogOptions> shown;

 private:
  std::optional<fs::path> answer_;
};

// Names only, without descending into subfolders. The directory iterator gives no fixed order,
// hence the sort, and expected lists must be written in sorted order too. A stray temporary file
// would be listed as well and fail the comparison.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
  std::sort(found.begin(), found.end());
  return found;
}

// The reader of body members: the type and presence checks, and the byte
// limit, with a text of exactly the limit accepted.
TEST(BodyTextField, ChecksTypeAndByteLimit) {
  struct Case {
    json body;
    // Decides which branch the row takes: a value means the member is accepted, and `failure` is
    // then not looked at.
    std::optional<std::string> text;
    std::string failure;
  };
  // An empty text is accepted and whitespace is kept, while a null, a number, an absent member and
  // a body that is no object share one failure text.
  const std::vector<Case> cases = {
      {json{{"m", "abcd"}}, "abcd", ""},
      {json{{"m", ""}}, "", ""},
      {json{{"m", " a\n"}}, " a\n", ""},
      {json{{"m", "中中"}}, std::nullopt, "绘图内容过大"},  // six bytes
      {json{{"m", "abcde"}}, std::nullopt, "绘图内容过大"},
      {json{{"m", 5}}, std::nullopt, "绘图内容无效"},
      {json{{"m", nullptr}}, std::nullopt, "绘图内容无效"},
      {json{{"other", "x"}}, std::nullopt, "绘图内容无效"},
      {json::array({"m", "x"}), std::nullopt, "绘图内容无效"},
      {json("m"), std::nullopt, "绘图内容无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // With a limit of 4, "abcd" just fits and "abcde" is one byte over. Two Chinese characters
    // take three UTF-8 bytes each, so they are refused as six bytes although they are only two
    // characters.
    const auto text = body_text_field(c.body, "m", 4);
    if (c.text) {
      EXPECT_THAT(text, HoldsValue(Eq(*c.text)));
    } else {
      EXPECT_THAT(text, FailsWith(Eq(c.failure)));
    }
  }
}

// Only a PNG data URL whose bytes carry the PNG signature decodes; the
// decoder's own texts for other kinds, bad Base64 and sizes pass through.
TEST(DecodePngDataUrl, AcceptsOnlyPngBytes) {
  struct Case {
    std::string name;
    // Held as JSON rather than a string so that a row can also send a number.
    json png;
    std::string failure;  // empty: decodes to kPngBytes
  };
  // The two size rows meet different limits. "too large" is 12,582,929 bytes, which Base64 turns
  // into 16,777,240 characters, 16,777,262 with the prefix: short enough for the member, so the
  // decoder refuses the picture. "member too long" has 17,000,001 characters and is stopped by the
  // member's own limit, before its content matters.
  const std::vector<Case> cases = {
      {"png", data_url("png", kPngBytes), ""},
      {"jpeg kind", data_url("jpeg", kPngBytes), "图片格式无效"},
      {"webp kind", data_url("webp", kPngBytes), "图片格式无效"},
      {"no signature", data_url("png", "GIF89a not a png"), "图片格式无效"},
      {"signature cut", data_url("png", kPngBytes.substr(0, 7)), "图片格式无效"},
      {"bmp kind", data_url("bmp", kPngBytes), "图片格式不支持"},
      {"upper case kind", "data:image/PNG;base64," + base::base64_encode(kPngBytes), "图片格式不支持"},
      {"no base64 mark", "data:image/png," + base::base64_encode(kPngBytes), "图片格式不支持"},
      {"no comma", "data:image/png;base64", "图片格式无效"},
      {"bad base64", "data:image/png;base64,@@@@", "图片格式无效"},
      {"empty", "data:image/png;base64,", "图片为空或超过大小限制"},
      {"too large", data_url("png", kPngBytes + std::string(12'582'912, 'x')), "图片为空或超过大小限制"},
      {"member too long", std::string(17'000'001, 'a'), "绘图内容过大"},
      {"not text", 12, "绘图内容无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = decode_png_data_url(json{{"png", c.png}});
    if (c.failure.empty()) {
      EXPECT_THAT(bytes, HoldsValue(Eq(kPngBytes)));
    } else {
      EXPECT_THAT(bytes, FailsWith(Eq(c.failure)));
    }
  }
}

// A file is only ever created: an existing file, or a link standing where
// the file would go, is refused and left as it was.
TEST(WriteNewFile, NeverOverwrites) {
  testing::TempDir temp;
  const fs::path fresh = temp.path() / "fresh.svg";
  EXPECT_THAT(write_new_file(fresh, "<svg/>"), testing::Succeeds());
  EXPECT_EQ(read_file(fresh), "<svg/>");
  // The second text differs from the first, so reading the file again shows that it was neither
  // replaced nor emptied.
  EXPECT_THAT(write_new_file(fresh, "other"), FailsWith(Eq("无法新建绘图文件")));
  EXPECT_EQ(read_file(fresh), "<svg/>");

  // The link points at an existing file, so a write that followed it would change "kept". Reading
  // the target afterwards proves that the link was not followed.
  const fs::path target = temp.path() / "target.txt";
  write_file(target, "kept");
  fs::create_symlink(target, temp.path() / "link.svg");
  EXPECT_THAT(write_new_file(temp.path() / "link.svg", "other"), FailsWith(Eq("无法新建绘图文件")));
  EXPECT_EQ(read_file(target), "kept");
  // Missing parent folders are not created; the failure text is the same as for a name already
  // taken.
  EXPECT_THAT(write_new_file(temp.path() / "missing" / "a.svg", "x"), FailsWith(Eq("无法新建绘图文件")));
}

// The shape of a random (version 4) UUID in lower case: the third group starts with 4 and the
// fourth with 8, 9, a or b.
const std::regex kUuidName(
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// "save" makes a new folder named by its prefix and a random UUID for every
// call, holding the three files as sent (the document not rewritten).
TEST(DrawingSave, EachSaveMakesItsOwnFolder) {
  testing::TempDir project;
  // The uneven spaces are deliberate: parsing and writing the JSON again would drop them, so the
  // byte comparison below would notice.
  const std::string document = "{ \"format\" : \"zelqa-drawing\", \"version\": 2 }";
  const json body{{"project", project.path().string()},
                  {"document", document},
                  {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
                  {"png", data_url("png", kPngBytes)}};
  std::vector<fs::path> folders;
  // The same body is saved twice into the same project, so the second call meets the first one's
  // folder.
  for (int i = 0; i < 2; ++i) {
    const auto answer = drawing_save(body);
    ASSERT_THAT(answer, testing::Succeeds());
    const fs::path folder = answer->at("path").get<std::string>();
    EXPECT_EQ(folder.parent_path(), project.path());
    const std::string name = folder.filename().string();
    // An assertion that ends the test, because the substr below would throw on a name shorter than
    // the prefix.
    ASSERT_TRUE(name.starts_with("Zelqa-绘图-")) << name;
    EXPECT_TRUE(std::regex_match(name.substr(std::string("Zelqa-绘图-").size()), kUuidName)) << name;
    EXPECT_EQ(entries(folder), (std::vector<fs::path>{"drawing.png", "drawing.svg", "drawing.zelqa.json"}));
    EXPECT_EQ(read_file(folder / "drawing.zelqa.json"), document);
    EXPECT_EQ(read_file(folder / "drawing.svg"), body["svg"].get<std::string>());
    EXPECT_EQ(read_file(folder / "drawing.png"), kPngBytes);
    folders.push_back(folder);
  }
  EXPECT_NE(folders[0], folders[1]);
}

// Every refusal of "save" and "save_molecule" comes before a folder is made.
TEST(DrawingSave, RefusalsCreateNothing) {
  testing::TempDir project;
  // Serves twice: as the project path of one row, and as the sole entry the folder may hold after
  // each refusal.
  write_file(project.path() / "plain-file", "x");
  const json good{{"project", project.path().string()},
                  {"document", "{}"},
                  {"svg", "<svg/>"},
                  {"png", data_url("png", kPngBytes)}};
  struct Case {
    std::string name;
    bool molecule;
    // Merged over the good body, so a row breaks a single member. A null here is stored as a null
    // member; it does not remove the key.
    json change;
    std::string failure;
  };
  // The 1,000 nested arrays are well-formed JSON, so it is their depth that is refused. The
  // 2,000,001-byte interaction picture is one byte over a size that the next test saves.
  const std::vector<Case> cases = {
      {"document not JSON", false, {{"document", "{"}}, "绘图文件无效"},
      {"structure not JSON", true, {{"document", "{"}}, "结构文件无效"},
      {"document that could not open again", false,
       {{"document", std::string(1000, '[') + std::string(1000, ']')}}, "绘图文件无效"},
      {"relative project", false, {{"project", "projects/p"}}, "请选择完整的本机文件或文件夹路径"},
      {"missing project", false, {{"project", (project.path() / "gone").string()}}, "所选路径不存在或无法访问"},
      {"project is a file", true, {{"project", (project.path() / "plain-file").string()}}, "请选择有效的本地项目文件夹"},
      {"project too long", false, {{"project", "/" + std::string(8192, 'p')}}, "绘图内容过大"},
      {"svg missing", false, {{"svg", nullptr}}, "绘图内容无效"},
      {"jpeg picture", true, {{"png", data_url("jpeg", "\xff\xd8\xff")}}, "图片格式无效"},
      {"interaction picture too large", true, {{"svg", std::string(2'000'001, 's')}}, "相互作用图过大"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json body = good;
    body.update(c.change);
    const auto answer = c.molecule ? drawing_save_molecule(body) : drawing_save(body);
    EXPECT_THAT(answer, FailsWith(Eq(c.failure)));
    // Checked after each row, because the rows share one project folder and a leftover would
    // otherwise be blamed on a later row.
    EXPECT_EQ(entries(project.path()), std::vector<fs::path>{"plain-file"});
  }
}

// "save_molecule" writes the interaction picture only when "svg" is text.
TEST(DrawingSaveMolecule, InteractionPictureOnlyWhenText) {
  testing::TempDir project;
  const json base{{"project", project.path().string()},
                  {"document", "{\"format\":\"zelqa-molecule\"}"},
                  {"png", data_url("png", kPngBytes)}};
  // A number counts as no picture, just like null, and the save still succeeds. The last row is a
  // picture of exactly the accepted size.
  const std::vector<std::pair<json, std::vector<fs::path>>> cases = {
      {json(7), {"structure.png", "structure.zelqa.json"}},
      {json(nullptr), {"structure.png", "structure.zelqa.json"}},
      {json("<svg/>"), {"interactions.svg", "structure.png", "structure.zelqa.json"}},
      {json(std::string(2'000'000, 's')), {"interactions.svg", "structure.png", "structure.zelqa.json"}},
  };
  for (const auto& [svg, files] : cases) {
    // Cut short because one row's text is two million characters long.
    SCOPED_TRACE(svg.dump().substr(0, 20));
    json body = base;
    body["svg"] = svg;
    const auto answer = drawing_save_molecule(body);
    ASSERT_THAT(answer, testing::Succeeds());
    const fs::path folder = answer->at("path").get<std::string>();
    EXPECT_TRUE(folder.filename().string().starts_with("Zelqa-分子绘图-"));
    EXPECT_EQ(entries(folder), files);
    if (svg.is_string()) {
      EXPECT_EQ(read_file(folder / "interactions.svg"), svg.get<std::string>());
    }
  }
}

// "export" writes the chosen file in the chosen format, names the suggestion
// and filter in the request's language, and a cancel writes nothing.
TEST(DrawingExport, WritesTheChosenFile) {
  testing::TempDir temp;
  struct Case {
    std::string name;
    json body;
    std::optional<fs::path> chosen;
    std::string default_name;
    std::string filter;
    std::optional<std::string> written;  // nothing: the answer is null
  };
  const std::vector<Case> cases = {
      {"svg in English", {{"format", "svg"}, {"svg", "<svg/>"}, {"lang", "en"}}, temp.path() / "a.svg",
       "Research-drawing.svg", "Images", "<svg/>"},
      {"png in Chinese", {{"format", "png"}, {"png", data_url("png", kPngBytes)}}, temp.path() / "b.png",
       "科研绘图.png", "图片", kPngBytes},
      {"cancelled", {{"format", "svg"}, {"svg", "<svg/>"}}, std::nullopt, "科研绘图.svg", "图片", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnsweringDialogs dialogs(c.chosen);
    // The language flag is worked out from the same body, so the row without "lang" expects the
    // Chinese names.
    const auto answer = drawing_export(dialogs, c.body, drawing_in_english(c.body));
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, shell::FileDialogKind::SaveFile);
    EXPECT_EQ(dialogs.shown[0].default_name, c.default_name);
    ASSERT_EQ(dialogs.shown[0].filters.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].filters[0].name, c.filter);
    EXPECT_EQ(dialogs.shown[0].filters[0].extensions,
              std::vector<std::string>{c.body["format"].get<std::string>()});
    if (!c.written) {
      // A cancel is a success holding null, not a failure.
      EXPECT_THAT(answer, HoldsValue(Eq(json(nullptr))));
      // Must skip the checks below, since `chosen` is empty in this row and they read through it.
      continue;
    }
    EXPECT_THAT(answer, HoldsValue(Eq(json{{"path", c.chosen->string()}})));
    EXPECT_EQ(read_file(*c.chosen), *c.written);
  }
}

// Formats other than exactly "svg" and "png", and a chosen file whose folder
// does not exist, are refused; no dialog opens for a refused format.
TEST(DrawingExport, RefusesOtherFormatsAndBadPlaces) {
  testing::TempDir temp;
  // "SVG" is refused because the comparison is case-sensitive. The dialog has an answer ready, so
  // an empty `shown` means it was not asked.
  for (const std::string format : {"SVG", "pdf", "", "jpg"}) {
    SCOPED_TRACE(format);
    AnsweringDialogs dialogs(temp.path() / "x");
    EXPECT_THAT(drawing_export(dialogs, json{{"format", format}, {"svg", "<svg/>"}}, false),
                FailsWith(Eq("不支持此导出格式")));
    EXPECT_TRUE(dialogs.shown.empty());
  }
  AnsweringDialogs too_long(temp.path() / "x");
  // Nine bytes exceed the limit on the format member itself, so the size text comes back instead
  // of the unsupported-format one that "jpg" gets.
  EXPECT_THAT(drawing_export(too_long, json{{"format", "svgsvgsvg"}}, false), FailsWith(Eq("绘图内容过大")));
  AnsweringDialogs nowhere(temp.path() / "missing" / "a.svg");
  EXPECT_THAT(drawing_export(nowhere, json{{"format", "svg"}, {"svg", "<svg/>"}}, false),
              FailsWith(Eq("所选路径不存在或无法访问")));
  // A bare file name has no folder part and gets its own failure text, different from that of a
  // folder that does not exist.
  AnsweringDialogs bare(fs::path("a.svg"));
  EXPECT_THAT(drawing_export(bare, json{{"format", "svg"}, {"svg", "<svg/>"}}, false),
              FailsWith(Eq("保存位置无效")));
}

// "open" answers the chosen file's JSON, up to exactly 20,000,000 bytes, with
// the last value of a key given twice.
TEST(DrawingOpen, ReadsTheChosenFileWithinItsLimit) {
  testing::TempDir temp;
  const fs::path at_limit = temp.path() / "limit.json";
  // The two quotes count towards the limit: 19,999,998 letters plus 2 make exactly 20,000,000
  // bytes. The next file has one letter more and is still valid JSON, so size alone refuses it.
  write_file(at_limit, "\"" + std::string(20'000'000 - 2, 'a') + "\"");
  const fs::path over = temp.path() / "over.json";
  write_file(over, "\"" + std::string(20'000'000 - 1, 'a') + "\"");
  const fs::path broken = temp.path() / "broken.json";
  write_file(broken, "{\"format\":");
  const fs::path doc = temp.path() / "doc.json";
  write_file(doc, "{\"format\":\"zelqa-drawing\",\"version\":0,\"version\":1}");
  // Written back to the page level by level, a value this deep would exhaust the stack.
  const fs::path deep = temp.path() / "deep.json";
  // 10,000,000 bytes in all, well under the size limit, so the depth must be what refuses it.
  write_file(deep, std::string(5'000'000, '[') + std::string(5'000'000, ']'));
  // A pipe is refused without a read instead of holding the thread.
  const fs::path pipe = temp.path() / "pipe.json";
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  AnsweringDialogs limit_dialogs(at_limit);
  const auto opened = drawing_open(limit_dialogs, false);
  ASSERT_THAT(opened, testing::Succeeds());
  // Two bytes fewer than the file, as the quotes are not part of the value. The reference avoids
  // copying the large text.
  EXPECT_EQ(opened->get_ref<const std::string&>().size(), 20'000'000u - 2);

  // The bare "doc.json" is refused for being relative, before the question of whether such a file
  // exists; the absent file, given in full, gets a different text.
  const std::vector<std::pair<fs::path, std::string>> failures = {
      {over, "绘图文件过大"},
      {broken, "不是有效的绘图文件"},
      {fs::path("doc.json"), "请选择完整的本机文件或文件夹路径"},
      {temp.path() / "absent.json", "所选路径不存在或无法访问"},
      {deep, "不是有效的绘图文件"},
      {pipe, "绘图文件无法读取"},
  };
  for (const auto& [path, failure] : failures) {
    SCOPED_TRACE(path.string());
    AnsweringDialogs dialogs(path);
    EXPECT_THAT(drawing_open(dialogs, false), FailsWith(Eq(failure)));
  }
  AnsweringDialogs doc_dialogs(doc);
  EXPECT_THAT(drawing_open(doc_dialogs, true),
              HoldsValue(Eq(json{{"format", "zelqa-drawing"}, {"version", 1}})));
  // Opening asks for an existing file, where export asks with the SaveFile kind.
  EXPECT_EQ(doc_dialogs.shown.at(0).kind, shell::FileDialogKind::PickFile);
}

}  // namespace
}  // namespace zelqa::figures
