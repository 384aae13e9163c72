/*
 * Runs the figure file, project, export image, SVG continuation and request size functions against
 * tables of inputs, expecting either an exact value or an exact error text. The table tests build
 * their inputs first, then walk the rows with a trace naming the row, so one failed expectation
 * points at its input. Project opening is tested on top of the reader and the project check: its
 * rows expect the error texts those two give when called directly. Size limits are probed at the
 * limit and one byte past it, using the functions' own constants, so the tables follow a changed
 * limit.
 */
#include "figures/figure_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

// The smallest document the project check accepts. Other tests pad it with spaces or append to it,
// so it has to stay valid JSON with nothing after the closing brace.
constexpr const char* kMinimalProject = R"({"format":"zelqa-figure","version":1,"items":[]})";

// Creates the file or replaces its content. The length comes from the view, so NUL bytes inside
// `bytes` are written too.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A fatal assertion in a helper returns from the helper only; the calling test records the
  // failure and carries on with its next line.
  ASSERT_TRUE(out.good()) << path;
}

// A file of `size` bytes without writing them (a hole reads as zeros).
void sparse_file(const fs::path& path, std::uintmax_t size) {
  // resize_file works only on a file that exists, so an empty one is created first.
  write_file(path, "");
  fs::resize_file(path, size);
}

// A request id in any of the four usual UUID forms comes back lower-case and
// hyphenated; anything else, wherever it sits, is refused.
TEST(FigureRequestId, Table) {
  // The single expected result of the accepted rows, whatever form the id came in.
  const std::string canonical = "0123abcd-89ab-4def-8123-456789abcdef";
  struct Row {
    json body;
    std::optional<std::string> id;  // nullopt: refused
  };
  // Near misses sit beside the accepted forms: 35 characters instead of 36, 31 hex digits instead
  // of 32, and a "g" as the last digit. The row ending in "-" has the right length and the right
  // number of hyphens, 36 and 4, but one is in the wrong place, so counting alone would let it
  // through. The key is matched by case, and an array or a bare string holding a good id is
  // refused like a missing member.
  const std::vector<Row> rows = {
      {{{"requestId", "0123ABCD89AB4DEF8123456789ABCDEF"}}, canonical},
      {{{"requestId", "0123ABCD-89AB-4DEF-8123-456789ABCDEF"}}, canonical},
      {{{"requestId", "{0123abcd-89ab-4def-8123-456789abcdef}"}}, canonical},
      {{{"requestId", "urn:uuid:0123abcd-89ab-4def-8123-456789abcdef"}}, canonical},
      {{{"requestId", canonical}, {"other", 1}}, canonical},
      {{{"requestId", "0123abcd-89ab-4def-8123-456789abcde"}}, std::nullopt},
      {{{"requestId", "0123ABCD89AB4DEF8123456789ABCDE"}}, std::nullopt},
      {{{"requestId", "0123abcd-89ab-4def-8123-456789abcdeg"}}, std::nullopt},
      {{{"requestId", "0123abcd89ab-4def-8123-456789abcdef-"}}, std::nullopt},
      {{{"requestId", " " + canonical}}, std::nullopt},
      {{{"requestId", ""}}, std::nullopt},
      {{{"requestId", 12345}}, std::nullopt},
      {{{"requestId", nullptr}}, std::nullopt},
      {{{"requestid", canonical}}, std::nullopt},
      {json::object(), std::nullopt},
      {json::array({canonical}), std::nullopt},
      {json(canonical), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body.dump());
    if (row.id) {
      EXPECT_THAT(figure_request_id(row.body), HoldsValue(Eq(*row.id)));
    } else {
      // One text covers a missing member, a wrong type and a malformed id alike.
      EXPECT_THAT(figure_request_id(row.body), FailsWith(Eq("Invalid figure request ID")));
    }
  }
}

// A figure file is read whole up to the limit and refused one byte beyond;
// what cannot be opened or read gives its own text, and a FIFO or device is
// refused without waiting on it.
TEST(ReadFigureFile, Table) {
  testing::TempDir dir;
  // The explicit length of 8 keeps the NUL after "PNG"; built from the bare literal, the string
  // would end after 4 bytes and the test would no longer show that reading goes past a NUL.
  const std::string binary("\x89PNG\0\r\n\xff", 8);
  write_file(dir / "binary.png", binary);
  write_file(dir / "empty", "");
  sparse_file(dir / "at-limit", kFigureFileLimit);
  sparse_file(dir / "over-limit", kFigureFileLimit + 1);
  fs::create_directory(dir / "folder");
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "binary.png", dir / "link");

  // Exactly one of `size` and `error` is set in a row; the loop picks its branch by `error` and
  // then dereferences `size`.
  struct Row {
    fs::path path;
    std::optional<std::size_t> size;  // the bytes read, or:
    const char* error;
  };
  // The path with a NUL inside would name the existing binary.png if it were cut at the NUL, so
  // its refusal shows that the whole path counts. A folder can be opened for reading on Linux and
  // fails only at the read, hence its different text. /dev/zero never reaches an end, so it has to
  // be turned away before reading.
  const std::vector<Row> rows = {
      {dir / "binary.png", binary.size(), nullptr},
      {dir / "link", binary.size(), nullptr},
      {dir / "empty", 0, nullptr},
      {dir / "at-limit", kFigureFileLimit, nullptr},
      {dir / "over-limit", std::nullopt, "Figure file is too large"},
      {dir / "missing", std::nullopt, "Cannot open figure file"},
      {dir / "binary.png" / "below", std::nullopt, "Cannot open figure file"},
      {fs::path(), std::nullopt, "Cannot open figure file"},
      {fs::path((dir / "binary.png").string() + std::string(1, '\0') + "x"), std::nullopt,
       "Cannot open figure file"},
      {dir / "folder", std::nullopt, "Cannot read figure file"},
      {dir / "fifo", std::nullopt, "Cannot open figure file"},
      {"/dev/zero", std::nullopt, "Cannot open figure file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.string());
    const auto result = read_figure_file(row.path);
    if (row.error == nullptr) {
      // Fatal, because the next check dereferences the result.
      ASSERT_THAT(result, HoldsValue(::testing::SizeIs(*row.size)));
      // The at-limit file holds kFigureFileLimit zeros, which match neither expected content
      // below; for it only the size is checked.
      if (row.path.filename() != "at-limit") {
        // The row's size selects the content: 8 bytes mean binary.png, directly or through the
        // link, and 0 means the empty file.
        EXPECT_EQ(*result, *row.size == binary.size() ? binary : std::string());
      }
    } else {
      EXPECT_THAT(result, FailsWith(Eq(row.error)));
    }
  }
}

// The native check of a project document: its size, JSON, and the three
// members it looks at; the last of a repeated key counts, other members are
// not looked at.
TEST(CheckFigureProject, Table) {
  std::string at_limit = kMinimalProject;
  // Trailing spaces are legal JSON whitespace, so this text and the one a byte longer are both
  // well formed, and only their size can decide the result.
  at_limit.resize(kFigureProjectLimit, ' ');
  std::string over_limit = at_limit + " ";
  std::string deep = R"({"format":"zelqa-figure","version":1,"items":[],"x":)";
  // The brackets balance and the object is closed, so the text is valid JSON by grammar. It is
  // expected to be refused for its depth of 100,000 arrays, with an error rather than an exhausted
  // stack.
  deep += std::string(100'000, '[') + std::string(100'000, ']') + "}";
  struct Row {
    std::string bytes;
    const char* error;  // nullptr: passes
  };
  // "Invalid" means the bytes did not parse, "Unsupported" that they parsed but the members are
  // not as required. The version must be the integer 1: 1.0 and 1e0 equal it in value but are
  // floating-point numbers, and true and "1" are other types. For a repeated key, 2 then 1 passes
  // while 1 then 2 fails. Text after the document, a trailing comma and a byte that is not UTF-8
  // count as parse failures.
  const std::vector<Row> rows = {
      {kMinimalProject, nullptr},
      {R"({"items":[{"id":"a","kind":"svg"}],"title":5,"version":1,"format":"zelqa-figure","x":null})", nullptr},
      {R"({"format":"zelqa-figure","version":2,"version":1,"items":[]})", nullptr},
      {at_limit, nullptr},
      {over_limit, "Figure project is too large"},
      {R"({"format":"zelqa-figure","version":2,"items":[]})", "Unsupported figure project"},
      {R"({"format":"zelqa-figure","version":1.0,"items":[]})", "Unsupported figure project"},
      {R"({"format":"zelqa-figure","version":1e0,"items":[]})", "Unsupported figure project"},
      {R"({"format":"zelqa-figure","version":"1","items":[]})", "Unsupported figure project"},
      {R"({"format":"zelqa-figure","version":true,"items":[]})", "Unsupported figure project"},
      {R"({"format":"zelqa-figure","version":1,"version":2,"items":[]})", "Unsupported figure project"},
      {R"({"format":"zelqa-figure","version":1,"items":{}})", "Unsupported figure project"},
      {R"({"format":"zelqa-figure","version":1})", "Unsupported figure project"},
      {R"({"format":"Zelqa-Figure","version":1,"items":[]})", "Unsupported figure project"},
      {R"({"version":1,"items":[]})", "Unsupported figure project"},
      {R"([{"format":"zelqa-figure","version":1,"items":[]}])", "Unsupported figure project"},
      {R"("zelqa-figure")", "Unsupported figure project"},
      {"", "Invalid figure project"},
      {"not json", "Invalid figure project"},
      {std::string(kMinimalProject) + "{}", "Invalid figure project"},
      {R"({"format":"zelqa-figure","version":1,"items":[],})", "Invalid figure project"},
      {"{\"format\":\"zelqa-figure\",\"version\":1,\"items\":[\"\xff\"]}", "Invalid figure project"},
      {deep, "Invalid figure project"},
  };
  for (const Row& row : rows) {
    // Some rows run to the size limit or to 200,000 brackets; the first 100 bytes are enough to
    // recognise them.
    SCOPED_TRACE(row.bytes.substr(0, 100));
    if (row.error == nullptr) {
      // Accepts any document, so this loop proves only that the row passes; the content is
      // compared once, after the loop.
      EXPECT_THAT(check_figure_project(row.bytes), HoldsValue(::testing::_));
    } else {
      EXPECT_THAT(check_figure_project(row.bytes), FailsWith(Eq(row.error)));
    }
  }
  // The parsed document is the whole of it.
  EXPECT_THAT(check_figure_project(R"({"format":"zelqa-figure","version":1,"items":[1],"w":2})"),
              HoldsValue(Eq(json{{"format", "zelqa-figure"}, {"version", 1}, {"items", {1}}, {"w", 2}})));
}

// Opening a project: the path check first, then the exact extension, then the
// file's read and check; the answer names the file and the folder as given.
TEST(OpenFigureProject, Table) {
  testing::TempDir dir;
  fs::create_directories(dir / "proj" / "sub");
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "proj" / "a.zelqa.json", kMinimalProject);
  write_file(dir / "proj" / "B.ZELQA.JSON", kMinimalProject);
  write_file(dir / "proj" / "c.json", kMinimalProject);
  write_file(dir / "proj" / "damaged.zelqa.json", R"({"format":"zelqa-figure","version":1,"items":[)");
  write_file(dir / "proj" / "v2.zelqa.json", R"({"format":"zelqa-figure","version":2,"items":[]})");
  // The item 7 sets this document apart from the minimal one, so the link's row can tell which
  // file was really read.
  write_file(dir / "elsewhere" / "out.zelqa.json", R"({"format":"zelqa-figure","version":1,"items":[7]})");
  fs::create_symlink(dir / "elsewhere" / "out.zelqa.json", dir / "proj" / "link.zelqa.json");
  // A folder with the right extension gets through the path and extension checks and fails only at
  // the read.
  fs::create_directory(dir / "proj" / "dir.zelqa.json");
  ASSERT_EQ(::mkfifo((dir / "proj" / "fifo.zelqa.json").c_str(), 0600), 0);
  sparse_file(dir / "proj" / "huge.zelqa.json", kFigureFileLimit + 1);
  const std::string proj = (dir / "proj").string();
  const json minimal = json::parse(kMinimalProject);

  struct Row {
    std::string path;
    json answer;        // null: refused with
    const char* error;
  };
  // The rows pin the order of the checks. "relative.txt" has a wrong extension too, yet gets the
  // path error; the folder itself exists, so it gets the extension error. A slash after a regular
  // file's name makes the path unresolvable, so that row counts as not existing. The project
  // folder is the text before the file name, not normalised: "sub/../a.zelqa.json" gives a project
  // ending in "/sub/..".
  const std::vector<Row> rows = {
      {proj + "/a.zelqa.json", {{"document", minimal}, {"name", "a.zelqa.json"}, {"project", proj}}, nullptr},
      {proj + "/sub/../a.zelqa.json",
       {{"document", minimal}, {"name", "a.zelqa.json"}, {"project", proj + "/sub/.."}}, nullptr},
      // A link is read where it points; the project stays the folder the path names.
      {proj + "/link.zelqa.json",
       {{"document", json::parse(R"({"format":"zelqa-figure","version":1,"items":[7]})")},
        {"name", "link.zelqa.json"},
        {"project", proj}},
       nullptr},
      {"proj/a.zelqa.json", nullptr, "请选择完整的本机文件或文件夹路径"},
      {"relative.txt", nullptr, "请选择完整的本机文件或文件夹路径"},
      {proj + "/missing.zelqa.json", nullptr, "所选路径不存在或无法访问"},
      {proj + "/B.ZELQA.JSON", nullptr, "请选择原生 .zelqa.json 拼图项目"},
      {proj + "/c.json", nullptr, "请选择原生 .zelqa.json 拼图项目"},
      {proj + "/a.zelqa.json/", nullptr, "所选路径不存在或无法访问"},
      {proj, nullptr, "请选择原生 .zelqa.json 拼图项目"},
      {proj + "/damaged.zelqa.json", nullptr, "Invalid figure project"},
      {proj + "/v2.zelqa.json", nullptr, "Unsupported figure project"},
      {proj + "/dir.zelqa.json", nullptr, "Cannot read figure file"},
      {proj + "/fifo.zelqa.json", nullptr, "Cannot open figure file"},
      {proj + "/huge.zelqa.json", nullptr, "Figure file is too large"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    if (row.error == nullptr) {
      // The whole answer is compared, so an added or missing member fails the row as well.
      EXPECT_THAT(open_figure_project(row.path), HoldsValue(Eq(row.answer)));
    } else {
      EXPECT_THAT(open_figure_project(row.path), FailsWith(Eq(row.error)));
    }
  }
}

// The prefix is joined on unchecked, which lets rows pair a prefix with bytes of another format.
std::string data_url(std::string_view prefix, std::string_view bytes) {
  return std::string(prefix) + base::base64_encode(bytes);
}

// An exported image's data URL: the exact prefix of its format, strict Base64
// and the format's signature; the size bounds on the text and on the bytes.
TEST(DecodeExportImage, Table) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";
  const std::string jpeg = "\xFF\xD8\xFF\xE0JFIF";
  const std::string png_url = data_url("data:image/png;base64,", png);
  const std::string jpeg_url = data_url("data:image/jpeg;base64,", jpeg);
  // `png` is 12 bytes and encodes without padding. The extra byte makes 13, which needs two "="
  // signs; removing them leaves a text whose only flaw is the missing padding.
  std::string png_unpadded = data_url("data:image/png;base64,", png + "x");
  ASSERT_TRUE(png_unpadded.ends_with("="));
  while (png_unpadded.ends_with("=")) png_unpadded.pop_back();

  struct Row {
    std::string url;
    std::string format;
    std::optional<std::string> bytes;  // nullopt: refused with
    const char* error;
  };
  // The format names are exactly "png" and "jpg"; "jpeg" and "PNG" are refused even with a fitting
  // URL. The name, the prefix and the decoded signature must all agree, so a JPEG behind a PNG
  // prefix fails. The row ending in "_" has a valid length of 12 characters but uses the URL-safe
  // alphabet. The last two rows decode cleanly and stop short of a full signature: 7 of the 8 PNG
  // bytes, and 2 bytes for JPEG.
  const std::vector<Row> rows = {
      {png_url, "png", png, nullptr},
      {jpeg_url, "jpg", jpeg, nullptr},
      {data_url("data:image/png;base64,", jpeg), "png", std::nullopt, "Invalid image format"},
      {png_url, "jpg", std::nullopt, "Invalid image format"},
      {data_url("data:image/jpeg;base64,", png), "jpg", std::nullopt, "Invalid image format"},
      {jpeg_url, "jpeg", std::nullopt, "Invalid image format"},
      {png_url, "PNG", std::nullopt, "Invalid image format"},
      {png_url, "gif", std::nullopt, "Invalid image format"},
      {data_url("data:image/PNG;base64,", png), "png", std::nullopt, "Invalid image format"},
      {data_url("data:image/png;charset=x;base64,", png), "png", std::nullopt, "Invalid image format"},
      {" " + png_url, "png", std::nullopt, "Invalid image format"},
      {png_unpadded, "png", std::nullopt, "Invalid image format"},
      {png_url + "\n", "png", std::nullopt, "Invalid image format"},
      {"data:image/png;base64,iVBO Rw0K", "png", std::nullopt, "Invalid image format"},
      {"data:image/png;base64,iVBORw0KGgo_", "png", std::nullopt, "Invalid image format"},
      {"data:image/png;base64,", "png", std::nullopt, "Invalid image format"},
      {data_url("data:image/png;base64,", "\x89PNG\r\n\x1a"), "png", std::nullopt, "Invalid image format"},
      {data_url("data:image/jpeg;base64,", "\xFF\xD8"), "jpg", std::nullopt, "Invalid image format"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url.substr(0, 60) + " as " + row.format);
    if (row.bytes) {
      EXPECT_THAT(decode_export_image(row.url, row.format), HoldsValue(Eq(*row.bytes)));
    } else {
      EXPECT_THAT(decode_export_image(row.url, row.format), FailsWith(Eq(row.error)));
    }
  }
}

// The two size bounds: the text is measured before anything else, the bytes
// after decoding; each passes at its limit and fails one past it.
TEST(DecodeExportImage, SizeBounds) {
  // Neither text of "A"s has a data URL prefix, so the format check would refuse both; the change
  // of error text between them shows which check ran and that the limit itself is allowed.
  EXPECT_THAT(decode_export_image(std::string(kExportDataUrlLimit + 1, 'A'), "png"),
              FailsWith(Eq("Exported image is too large")));
  EXPECT_THAT(decode_export_image(std::string(kExportDataUrlLimit, 'A'), "png"),
              FailsWith(Eq("Invalid image format")));

  std::string bytes(kExportImageLimit, '\0');
  // Only the 8 signature bytes are real; the zeros after them pass, so the decoder is not expected
  // to look at the rest of the image.
  bytes.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
  const auto at_limit = decode_export_image(data_url("data:image/png;base64,", bytes), "png");
  ASSERT_THAT(at_limit, HoldsValue(::testing::SizeIs(kExportImageLimit)));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both images whole.
  EXPECT_TRUE(*at_limit == bytes);
  bytes.push_back('\0');
  const std::string over = data_url("data:image/png;base64,", bytes);
  // Base64 turns 3 bytes into 4 characters, so the text grows with the image. This guards the next
  // check: were the text over its own limit, the same error would appear without the byte bound
  // being reached.
  ASSERT_LE(over.size(), kExportDataUrlLimit);
  EXPECT_THAT(decode_export_image(over, "png"), FailsWith(Eq("Exported image is too large")));
}

// Each continuation piece either extends the SVG or is refused, leaving the
// text so far as it was.
TEST(CheckSvgContinuation, Table) {
  const char* no_progress = "The model made no further progress; your current figure is unchanged";
  const char* restarted = "The model restarted its SVG instead of continuing; your current figure is unchanged";
  struct Row {
    std::string so_far;
    std::string piece;
    std::optional<std::string> joined;  // nullopt: refused with
    const char* error;
  };
  // A piece makes no progress when it is empty, only whitespace (Unicode spaces included), or
  // repeats what the text already ends with. Repetition wins over restarting: "<svg><rect/>" sent
  // twice is reported as no progress. A restart is "<svg" at the start of the piece after any
  // whitespace, even as part of "<svgx", and applies only once there is some text; the first piece
  // may open the document and keeps its leading spaces.
  const std::vector<Row> rows = {
      {"<svg a", "bc>", "<svg abc>", nullptr},
      {"", "<svg>", "<svg>", nullptr},
      {"", "  <svg>", "  <svg>", nullptr},
      {"<svg><g>", "</g></svg>", "<svg><g></g></svg>", nullptr},
      {"<svg>", "<rect/>svg", "<svg><rect/>svg", nullptr},
      {"<svg>x", "", std::nullopt, no_progress},
      {"<svg>x", " \n\t", std::nullopt, no_progress},
      {"<svg>x", "\xE3\x80\x80\xC2\xA0", std::nullopt, no_progress},  // U+3000, U+00A0
      {"", "", std::nullopt, no_progress},
      {"<svg><rect/>", "<rect/>", std::nullopt, no_progress},
      {"<svg><rect/>", "<svg><rect/>", std::nullopt, no_progress},
      {"<svg>", "<svg width='1'>", std::nullopt, restarted},
      {"<svg>", "\n  <svg>", std::nullopt, restarted},
      {"<svg>", "\xC2\xA0<svg>", std::nullopt, restarted},
      {"<svg>", "<svgx", std::nullopt, restarted},
  };
  for (const Row& row : rows) {
    // PrintToString escapes newlines and non-ASCII bytes, so whitespace pieces stay visible in the
    // trace.
    SCOPED_TRACE(::testing::PrintToString(row.so_far) + " + " + ::testing::PrintToString(row.piece));
    // The function extends its argument in place, so each row works on a copy and keeps `so_far`
    // for the comparison after a refusal.
    std::string text = row.so_far;
    if (row.joined) {
      EXPECT_THAT(check_svg_continuation(text, row.piece), zelqa::testing::Succeeds());
      EXPECT_EQ(text, *row.joined);
    } else {
      EXPECT_THAT(check_svg_continuation(text, row.piece), FailsWith(Eq(row.error)));
      EXPECT_EQ(text, row.so_far);
    }
  }
}

// The joined SVG may reach the limit exactly, never pass it.
TEST(CheckSvgContinuation, SizeBound) {
  // 5 characters plus the limit less 6 leave room for exactly one more. The filler is "x", so the
  // pieces "a" and "b" are not taken for a repeated ending.
  std::string text = "<svg>" + std::string(kGeneratedSvgLimit - 6, 'x');
  EXPECT_THAT(check_svg_continuation(text, "ab"),
              FailsWith(Eq("The generated figure exceeds the document size limit")));
  // Two characters would have ended one past the limit; nothing of the piece is kept, not even the
  // part that fits. The next steps go on from this same text, so their order matters.
  EXPECT_EQ(text.size(), kGeneratedSvgLimit - 1);
  EXPECT_THAT(check_svg_continuation(text, "a"), zelqa::testing::Succeeds());
  EXPECT_EQ(text.size(), kGeneratedSvgLimit);
  EXPECT_THAT(check_svg_continuation(text, "b"),
              FailsWith(Eq("The generated figure exceeds the document size limit")));
}

// The model request body: members in byte order, "max_tokens" only for a
// limit above 0, the compact text it is measured by, and the size bound at
// the byte.
TEST(FigureRequestBudget, BodyAndBounds) {
  const json messages = json::array({{{"content", "画一只猫"}, {"role", "user"}}});
  const std::string without = R"({"messages":[{"content":"画一只猫","role":"user"}],"model":"zelqa","stream":false})";
  const std::string with = R"({"max_tokens":4096,"messages":[{"content":"画一只猫","role":"user"}],"model":"zelqa","stream":false})";
  const char* too_big =
      "This figure exceeds the model's request size; edit a smaller selection or simplify the figure";
  struct Row {
    std::optional<std::uint64_t> limit;
    std::size_t max_bytes;
    std::optional<std::string> text;  // nullopt: too big
  };
  // Absent and 0 limits give the same body. The member "max_tokens":4096 with its comma adds 18
  // bytes, so in the last row the bound that fits the shorter body is 18 too small; the added
  // member has to be part of what is measured.
  const std::vector<Row> rows = {
      {std::nullopt, without.size(), without},
      {0, without.size(), without},
      {4096, with.size(), with},
      {std::nullopt, without.size() - 1, std::nullopt},
      {4096, with.size() - 1, std::nullopt},
      {4096, without.size(), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << (row.limit ? std::to_string(*row.limit) : "none") << " / "
                                      << row.max_bytes);
    const auto request = figure_request_budget(messages, row.limit, row.max_bytes);
    if (row.text) {
      ASSERT_THAT(request, zelqa::testing::Succeeds());
      EXPECT_EQ(request->text, *row.text);
      // The body and the text must describe the same request, since the size is judged on the
      // text.
      EXPECT_EQ(request->body, json::parse(*row.text));
    } else {
      EXPECT_THAT(request, FailsWith(Eq(too_big)));
    }
  }
  // Text that is not UTF-8 cannot be sent as JSON.
  EXPECT_THAT(figure_request_budget(json::array({{{"content", "\xff"}, {"role", "user"}}}), 1, 1'000'000),
              FailsWith(Eq("Invalid figure request")));
}

}  // namespace
}  // namespace zelqa::figures
