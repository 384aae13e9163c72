// The PDF helper run with real Node: a misbehaving stand-in helper for the
// limits, time-outs and replies, and the real "figure-pdf-runtime.mjs" on a
// small hand-written PDF.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "figures/figure_pdf.h"
#include "figures/figure_svg.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/processes.h"
#include "testing/run_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::kHangLimit;

constexpr std::string_view kUserId = "0d6f6c5e-6a51-4f0e-9d53-2a7c8f0f4a11";
constexpr std::string_view kTimeoutText = "PDF 操作等待超时，请减少页数或稍后重试";
constexpr std::string_view kCannotStartText = "无法启动 PDF 组件，请检查软件安装是否完整";

records::User user_with(std::string_view id) {
  records::User user;
  user.id = std::string(id);
  return user;
}

// A PDF written by hand: each page's content stream as given, Helvetica as
// font F1, the cross-reference table with the true offsets.
std::string make_pdf(const std::vector<std::tuple<int, int, std::string>>& pages) {
  std::vector<std::string> objects(3);
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  std::string kids;
  for (const auto& [width, height, content] : pages) {
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
    const auto stream = objects.size();
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
                      std::to_string(height) +
                      "] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                      std::to_string(stream) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const auto xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const auto offset : offsets) {
    std::string number = std::to_string(offset);
    out += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

class PdfHelperTest : public ::testing::Test {
 protected:
  PdfHelperServices services(std::string_view script) {
    PdfHelperServices services;
    services.node = zelqa::testing::node_on_path();
    services.script = script;
    services.uv = "/opt/zelqa/bin/uv";
    services.documents = "/opt/zelqa/documents";
    services.signed_in_user = [this] { return signed_in_; };
    services.times.fonts_limit = kHangLimit;
    services.times.pdf_limit = kHangLimit;
    return services;
  }
  PdfHelperServices fake() {
    return services(zelqa::testing::source_path("tests/figures/pdf_helper/fake-pdf-helper.mjs"));
  }
  // The helper as the build installed it beside the executable, with its
  // node_modules.
  PdfHelperServices real() {
    auto installed = services(zelqa::testing::runtime_dir() + "/scripts/figure-pdf-runtime.mjs");
    installed.node = zelqa::testing::runtime_dir() + "/node/node";
    return installed;
  }

  base::Result<json> run(PdfHelperAction action, const json& body, const PdfHelperServices& with) {
    return run_pdf_helper(action, body, paths_, kUserId, with);
  }

  zelqa::testing::TempDir home_;
  app::AppPaths paths_ = app::derive_app_paths(home_.path());
  base::Result<records::User> signed_in_ = user_with(kUserId);
};

// The helper reads the body as one compact JSON object in key order, with
// the program's own action, state folder, uv and documents in place of the
// body's, and runs without NODE_OPTIONS.
TEST_F(PdfHelperTest, RequestIsTheBodyWithTheProgramsMembers) {
  zelqa::testing::ScopedEnv env({{"NODE_OPTIONS", "--max-old-space-size=64"}});
  const json body = {{"fake", "echo"}, {"action", "fonts"}, {"state", "/elsewhere"}, {"uv", "uv"},
                     {"lang", "en"},   {"name", "图.pdf"},  {"zeta", {1, 2}}};
  const auto reply = run(PdfHelperAction::inspect, body, fake());
  ASSERT_THAT(reply, HoldsValue(::testing::_));
  EXPECT_EQ((*reply)["nodeOptions"], nullptr);
  const json expected = {{"action", "inspect"},
                         {"documents", "/opt/zelqa/documents"},
                         {"fake", "echo"},
                         {"lang", "en"},
                         {"name", "图.pdf"},
                         {"state", pdf_state_folder(paths_, kUserId).string()},
                         {"uv", "/opt/zelqa/bin/uv"},
                         {"zeta", {1, 2}}};
  EXPECT_EQ((*reply)["raw"], expected.dump());
}

// Bodies that cannot make a request are refused before any process starts
// (the helper here does not exist, so a start would fail with its own text).
TEST_F(PdfHelperTest, RequestLimits) {
  auto absent = services((home_ / "absent.mjs").string());
  const std::string largest(kMaxPdfDataUrlBytes, 'A');
  struct Case {
    const char* what;
    json body;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"a data URL of the largest size", {{"dataUrl", largest}}, kCannotStartText},
      {"one byte more", {{"dataUrl", largest + "A"}}, "PDF 超过 50 MB，请先拆分后重试"},
      {"a data URL that is no text", {{"dataUrl", 5}}, kCannotStartText},
      {"an array", json::array({1}), "Invalid figure request"},
      {"a string", json("body"), "Invalid figure request"},
      {"a request above 68,000,000 bytes",
       {{"dataUrl", largest}, {"name", std::string(1'000'000, 'n')}},
       "PDF request is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(run(PdfHelperAction::inspect, c.body, absent), FailsWith(Eq(c.error)));
  }
  auto no_node = fake();
  no_node.node = home_ / "no-node";
  EXPECT_THAT(run(PdfHelperAction::fonts, json::object(), no_node),
              FailsWith(Eq(kCannotStartText)));
}

// What the helper prints decides the answer, whatever its exit status: an
// object with a text `error` is that failure, any other JSON value is the
// answer, anything else is an invalid reply.
TEST_F(PdfHelperTest, Replies) {
  struct Case {
    const char* what;
    json body;
    base::Result<json> expected;
  };
  const auto text = [](std::string printed, int exit_code = 0) {
    return json{{"fake", "text"}, {"text", std::move(printed)}, {"exitCode", exit_code}};
  };
  const std::string invalid = "PDF 组件返回内容无效，请重试";
  const std::vector<Case> cases = {
      {"no output", {{"fake", "silent"}}, base::fail(invalid)},
      {"not JSON", text("families: none"), base::fail(invalid)},
      {"two values", text("{} {}"), base::fail(invalid)},
      {"an error text", text(R"({"error":"PDF 已加密","token":"t"})"), base::fail("PDF 已加密")},
      {"an empty error text", text(R"({"error":""})"), base::fail("")},
      {"an error number", text(R"({"error":5})"), json{{"error", 5}}},
      {"a reply with a failing exit status", text(R"({"families":["A"]})", 3),
       json{{"families", {"A"}}}},
      {"a key given twice", text(R"({"ready":false,"ready":true})"), json{{"ready", true}}},
      {"a bare value", text(" [1,\"a\"]\n"), json{1, "a"}},
      {"much on the error stream", {{"fake", "stderr"}}, json{{"ok", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = run(PdfHelperAction::prepare, c.body, fake());
    if (c.expected) {
      EXPECT_THAT(reply, HoldsValue(Eq(*c.expected)));
    } else {
      EXPECT_THAT(reply, FailsWith(Eq(c.expected.error().message)));
    }
  }
}

// A helper that answers without reading its input still answers: the
// request's writer fails on its own.
TEST_F(PdfHelperTest, HelperThatLeavesItsInputUnread) {
  const auto reply =
      run(PdfHelperAction::inspect, {{"dataUrl", std::string(8'000'000, 'A')}},
          services(zelqa::testing::source_path("tests/figures/pdf_helper/unread-input.mjs")));
  EXPECT_THAT(reply, HoldsValue(Eq(json{{"ok", true}})));
}

// A reply of 65,000,000 bytes is read; one byte more is refused.
TEST_F(PdfHelperTest, ReplySizeLimit) {
  const auto exact =
      run(PdfHelperAction::import, {{"fake", "bytes"}, {"count", kMaxPdfReplyBytes}}, fake());
  ASSERT_THAT(exact, HoldsValue(::testing::_));
  EXPECT_EQ(exact->get_ref<const std::string&>().size(), kMaxPdfReplyBytes - 2);
  EXPECT_THAT(
      run(PdfHelperAction::import, {{"fake", "bytes"}, {"count", kMaxPdfReplyBytes + 1}}, fake()),
      FailsWith(Eq("PDF 结果过大，请减少页数后重试")));
}

// After the helper has answered, the account is checked again: another user
// signed in meanwhile gets nothing, the check's own failure passes through,
// and a helper's failure is answered before the check.
TEST_F(PdfHelperTest, AccountCheckedAfterTheReply) {
  signed_in_ = user_with("9b3c1d2e-1f4a-4b5c-8d6e-7f8091a2b3c4");
  EXPECT_THAT(run(PdfHelperAction::fonts, {{"fake", "text"}, {"text", "{}"}}, fake()),
              FailsWith(Eq("UNAUTHORIZED: Account changed")));
  signed_in_ = base::fail("UNAUTHORIZED: 登录已过期");
  EXPECT_THAT(run(PdfHelperAction::fonts, {{"fake", "text"}, {"text", "{}"}}, fake()),
              FailsWith(Eq("UNAUTHORIZED: 登录已过期")));
  EXPECT_THAT(
      run(PdfHelperAction::fonts, {{"fake", "text"}, {"text", R"({"error":"坏"})"}}, fake()),
      FailsWith(Eq("坏")));
}

// "fonts" has the short limit and the PDF actions the long one: a helper
// slower than the fonts limit is ended there, while "prepare" waits for it.
TEST_F(PdfHelperTest, EachActionHasItsTimeLimit) {
  auto with = fake();
  with.times.fonts_limit = std::chrono::milliseconds(300);
  EXPECT_THAT(run(PdfHelperAction::fonts, {{"fake", "sleep"}}, with), FailsWith(Eq(kTimeoutText)));
  EXPECT_THAT(run(PdfHelperAction::prepare, {{"fake", "slow"}, {"ms", 1500}}, with),
              HoldsValue(Eq(json{{"ok", true}})));
}

// At the time limit the helper's whole tree is ended: the helper and a
// grandchild that left for a session of its own are both gone afterwards.
TEST_F(PdfHelperTest, TimeOutEndsTheWholeTree) {
  const auto pid_file = home_ / "pids";
  // The limit must let Node start and spawn the grandchild; on a busy
  // machine that may take longer, so a run that ended first is tried again
  // with a longer limit.
  auto with = fake();
  for (std::chrono::milliseconds limit{1000}; limit <= kHangLimit; limit *= 2) {
    with.times.pdf_limit = limit;
    const auto reply = run(PdfHelperAction::import,
                           {{"fake", "grandchild"}, {"pidFile", pid_file.string()}}, with);
    ASSERT_THAT(reply, FailsWith(Eq(kTimeoutText)));
    if (fs::exists(pid_file)) break;
  }
  std::istringstream pids(zelqa::testing::read_text(pid_file));
  pid_t helper = 0;
  pid_t grandchild = 0;
  pids >> helper >> grandchild;
  ASSERT_GT(helper, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(zelqa::testing::process_ends_within(helper));
  EXPECT_TRUE(zelqa::testing::process_ends_within(grandchild));
  if (!zelqa::testing::process_ended(grandchild)) ::kill(grandchild, SIGKILL);
}

// The real helper inspects a hand-written two-page PDF and imports its pages
// as SVG that passes the figure SVG check (text kept as text, the inline
// image embedded) and as whole-page pictures.
TEST_F(PdfHelperTest, RealHelperInspectsAndImportsAPdf) {
  const std::string pdf = make_pdf({
      {200, 100,
       "1 0 0 rg 10 10 80 40 re f\n0 0 1 RG 2 w 10 80 m 190 80 l S\nBT /F1 12 Tf 100 30 Td (Hello "
       "PDF) Tj ET\n"
       "q 20 0 0 20 150 50 cm BI /W 2 /H 2 /CS /RGB /BPC 8 /F /AHx ID FF000000FF000000FFFFFFFF> EI "
       "Q"},
      {100, 150,
       "BT /F1 10 Tf 10 100 Td (Page <two>) Tj ET 0 0.5 0 rg 50 50 m 70 50 70 70 50 70 c h f"},
  });
  const auto helper = real();
  const auto inspected =
      run(PdfHelperAction::inspect,
          {{"dataUrl", "data:application/pdf;base64," + base::base64_encode(pdf)},
           {"lang", "en"},
           {"name", "fig.pdf"}},
          helper);
  ASSERT_THAT(inspected, HoldsValue(::testing::_));
  const auto& pages = (*inspected)["pages"];
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]["page"], 1);
  EXPECT_EQ(pages[0]["width"], 200);
  EXPECT_EQ(pages[0]["height"], 100);
  EXPECT_EQ(pages[1]["page"], 2);
  EXPECT_EQ(pages[1]["height"], 150);
  for (const auto& page : pages) {
    EXPECT_THAT(page["preview"].get<std::string>(), StartsWith("data:image/png;base64,iVBOR"));
  }
  const auto token = (*inspected)["token"].get<std::string>();
  EXPECT_TRUE(fs::is_directory(pdf_state_folder(paths_, kUserId) / token));

  const auto imported =
      run(PdfHelperAction::import,
          {{"token", token}, {"pages", {2, 1}}, {"mode", "editable"}, {"lang", "en"}}, helper);
  ASSERT_THAT(imported, HoldsValue(::testing::_));
  const auto& items = (*imported)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["page"], 2);
  EXPECT_EQ(items[0]["name"], "fig-2");
  EXPECT_EQ(items[1]["page"], 1);
  EXPECT_EQ(items[1]["warnings"], json::array());
  for (const auto& item : items) {
    const auto svg = item["svg"].get<std::string>();
    EXPECT_THAT(sanitize_svg(svg), HoldsValue(::testing::_)) << svg;
  }
  EXPECT_THAT(items[0]["svg"].get<std::string>(), HasSubstr(">Page &lt;two&gt;</text>"));
  EXPECT_THAT(
      items[1]["svg"].get<std::string>(),
      AllOf(HasSubstr(">Hello PDF</text>"), HasSubstr(R"(fill="#ff0000")"),
            HasSubstr(R"(stroke="#0000ff")"), HasSubstr(R"(href="data:image/png;base64,)")));

  const auto pictures =
      run(PdfHelperAction::import,
          {{"token", token}, {"pages", json::array({1})}, {"mode", "page"}}, helper);
  ASSERT_THAT(pictures, HoldsValue(::testing::_));
  EXPECT_THAT((*pictures)["items"][0]["dataUrl"].get<std::string>(),
              StartsWith("data:image/png;base64,iVBOR"));
  EXPECT_EQ((*pictures)["items"][0]["width"], 200);

  EXPECT_THAT(run(PdfHelperAction::import,
                  {{"token", token}, {"pages", json::array({3})}, {"mode", "page"}, {"lang", "en"}},
                  helper),
              FailsWith(Eq("Choose 1 to 20 valid pages")));
  EXPECT_THAT(
      run(PdfHelperAction::inspect, {{"dataUrl", "data:application/pdf;base64,SGVsbG8="}}, helper),
      FailsWith(Eq("所选文件不是有效的 PDF")));
}

// The real helper lists the system's font families.
TEST_F(PdfHelperTest, RealHelperListsFonts) {
  const auto fonts = run(PdfHelperAction::fonts, json::object(), real());
  ASSERT_THAT(fonts, HoldsValue(::testing::_));
  ASSERT_TRUE((*fonts)["families"].is_array());
  ASSERT_FALSE((*fonts)["families"].empty()) << "fontconfig knows no fonts";
  for (const auto& family : (*fonts)["families"]) EXPECT_TRUE(family.is_string());
}

}  // namespace
}  // namespace zelqa::figures
