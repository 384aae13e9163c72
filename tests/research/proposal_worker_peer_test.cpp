/*
 * Runs the proposal worker, a Node script started as a child process, and checks the request it
 * gets, the answer taken from it and how it is ended. The first fixture uses a fake worker whose
 * mode member selects its behaviour: echoing the request, answering a given text, flooding or
 * hanging. Its run() helper adds the project to the body and calls run_proposal_worker, which
 * makes its own checks before it starts anything. The second fixture swaps in the shipped worker
 * and feeds it real files and a small local site. What that worker returns is then put through
 * parse_proposal, so both sides have to agree on the shape of a material.
 */
#include "research/proposal_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "app/runtime_locations.h"
#include "base/sha256.h"
#include "os/child_output.h"
#include "os/pipe_io.h"
#include "os/memory_credential_store.h"
#include "os/process.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "research/beginner_guide.h"
#include "research/proposal_document.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/processes.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::research {
namespace {

using nlohmann::json;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::Succeeds;
namespace fs = std::filesystem;

// Holds what a worker run needs: an account folder with one document folder, a credential store in
// memory and the setup. Tests change single members of setup_ before calling run().
class ProposalWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The document folder gets the plain name key and not a hash, as these tests hand the folder
    // to the worker call directly.
    fs::create_directories(root() / "proposal-drafts" / "key");
    setup_.node = zelqa::testing::node_on_path();
    setup_.worker_script = zelqa::testing::source_path("tests/research/fake_worker.mjs");
    // The two runtime paths are never created. They only have to arrive in the request unchanged,
    // so their text is enough.
    setup_.browser_runtime = temp_ / "browser";
    setup_.ssh_runtime = temp_ / "ssh";
    setup_.store = &store_;
  }
  fs::path root() const { return temp_ / "account"; }
  fs::path folder() const { return root() / "proposal-drafts" / "key"; }
  // Takes the body by value because it adds the project to it. A test that passes the same body
  // twice therefore starts from an unchanged one.
  base::Result<json> run(std::string_view action, json body) {
    body["project"] = temp_.path().string();
    return run_proposal_worker(setup_, root(), folder(), action, body);
  }

  zelqa::testing::TempDir temp_;
  os::MemoryCredentialStore store_;
  // Holds a pointer to store_, so it is declared after it and destroyed first.
  ProposalWorkerSetup setup_;
};

// The worker's whole output decides the answer; its exit code never does.
TEST_F(ProposalWorkerTest, AnswerRules) {
  // An answer must be a single JSON value. An error counts only when it is a text: 5 is ignored
  // and the result 2 is returned. An object without a result, or an array, answers null. The size
  // rows count the whole output: {"result":""} takes 13 bytes, so 2000000 bytes leave 1999987 for
  // the text, and one byte more is refused for its size.
  struct Case {
    const char* name;
    json body;
    const char* error;  // nullptr: succeeds with `result`
    json result;
  } const cases[] = {
      {"result with exit 3", {{"mode", "answer"}, {"answer", R"({"result":{"id":"m"}})"}, {"exit", 3}}, nullptr, {{"id", "m"}}},
      {"error text", {{"mode", "answer"}, {"answer", R"({"error":"网页无法访问","result":1})"}}, "网页无法访问", {}},
      {"error not a text", {{"mode", "answer"}, {"answer", R"({"error":5,"result":2})"}}, nullptr, 2},
      {"no result", {{"mode", "answer"}, {"answer", R"({"other":1})"}}, nullptr, nullptr},
      {"an array", {{"mode", "answer"}, {"answer", "[1,2]"}}, nullptr, nullptr},
      {"nothing", {{"mode", "answer"}, {"answer", ""}}, kWorkerInvalidText.data(), {}},
      {"two values", {{"mode", "answer"}, {"answer", "{} {}"}}, kWorkerInvalidText.data(), {}},
      {"exactly the limit", {{"mode", "bytes"}, {"size", 2'000'000}}, nullptr, std::string(2'000'000 - 13, 'x')},
      {"one byte over", {{"mode", "bytes"}, {"size", 2'000'001}}, kWorkerTooMuchText.data(), {}},
      {"a flood", {{"mode", "flood"}}, kWorkerTooMuchText.data(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result member is looked at only for rows without an error text; in the others it stays
    // at its default.
    if (c.error == nullptr) {
      EXPECT_THAT(run("collect", c.body), HoldsValue(c.result));
    } else {
      EXPECT_THAT(run("collect", c.body), FailsWith(::testing::Eq(c.error)));
    }
  }
  // The same kind of answer at four times the size passes for portal, so the output limit belongs
  // to the action and is not one number for all.
  EXPECT_THAT(run("portal", {{"mode", "bytes"}, {"size", 8'000'000}}),
              HoldsValue(json(std::string(8'000'000 - 13, 'x'))));
}

// A worker past its time limit is ended with everything it started; so is
// what a worker that answered left running.
TEST_F(ProposalWorkerTest, TimeLimitAndLeftoversEndTheWholeTree) {
  // Long enough for the worker to start its grandchild and note it on a
  // loaded machine before the limit ends it.
  setup_.time_limit = std::chrono::seconds(8);
  // In the first round the worker starts a grandchild and then hangs; in the second it answers
  // "done" while the grandchild is still running. The grandchild has to end in both.
  for (const char* then : {"hang", "answer"}) {
    SCOPED_TRACE(then);
    // One file per round, so the second round cannot read the process number left by the first.
    const fs::path pid_file = temp_ / (std::string(then) + ".pid");
    const auto started = std::chrono::steady_clock::now();
    auto answer = run("collect", {{"mode", "grandchild"}, {"pidFile", pid_file.string()}, {"then", then}});
    if (std::string_view(then) == "hang") {
      EXPECT_THAT(answer, FailsWith(::testing::Eq(std::string(kWorkerTimeoutText))));
      // At least the full limit must have passed, which rules out a worker that failed early and
      // was reported with the same text.
      EXPECT_GE(std::chrono::steady_clock::now() - started, *setup_.time_limit);
    } else {
      EXPECT_THAT(answer, HoldsValue(json("done")));
    }
    // The number was written by the worker itself; stoi throws if the file holds no number, which
    // fails the test instead of checking some other process.
    const pid_t grandchild = std::stoi(zelqa::testing::read_text(pid_file));
    // Waits for a while and does not look just once, since a process told to end may still be
    // visible for a moment.
    EXPECT_TRUE(zelqa::testing::process_ends_within(grandchild));
  }
  // Asks for the built-in limits, not the eight seconds put in setup_, which replace the time only
  // for runs made with this setup.
  EXPECT_EQ(proposal_worker_limits("collect").time, std::chrono::seconds(200));
  EXPECT_EQ(proposal_worker_limits("portal").time, std::chrono::seconds(1200));
  EXPECT_EQ(proposal_worker_limits("preview").output_bytes, 4'200'000u);
}

// The request: the body unchanged, the sources folder, the document
// environment's Python, and each action's own members.
TEST_F(ProposalWorkerTest, RequestCarriesWhatEachActionNeeds) {
  // The fake worker sends the request back as its result, so the members checked below are what
  // really crossed the pipe.
  auto echoed = run("collect", {{"mode", "echo"}, {"depth", 1}});
  ASSERT_THAT(echoed, Succeeds());
  EXPECT_EQ((*echoed)["action"], "collect");
  EXPECT_EQ((*echoed)["directory"], (folder() / "sources").string());
  // No document-env folder exists yet. The member is still sent, as null, and the run goes on
  // without Python.
  EXPECT_EQ((*echoed)["python"], nullptr);
  EXPECT_FALSE(echoed->contains("browserRuntime"));

  // "venv-" entries without an interpreter are passed over; one named just
  // "venv-" qualifies like any other.
  fs::create_directories(root() / "document-env" / "venv-a");
  // Neither folder may be chosen: venv-a above has no interpreter, and this one lacks the prefix.
  fs::create_directories(root() / "document-env" / "other");
  // venv_python_path is asked for the place of the interpreter inside the environment, so the test
  // does not spell out a layout that differs between platforms.
  const fs::path python = app::venv_python_path(root() / "document-env" / "venv-");
  fs::create_directories(python.parent_path());
  // An empty file is enough, because the search only picks the path and the fake worker does not
  // run it.
  zelqa::testing::write_text(python, "");
  echoed = run("portal", {{"mode", "echo"}, {"url", "https://a.org"}});
  ASSERT_THAT(echoed, Succeeds());
  EXPECT_EQ((*echoed)["python"], python.string());
  // portal carries the browser runtime, while the collect request above must not have the member
  // at all.
  EXPECT_EQ((*echoed)["browserRuntime"], (temp_ / "browser").string());
}

// "remote" finds the server and its confirmed key before anything starts,
// and hands the worker the connection.
TEST_F(ProposalWorkerTest, RemoteNeedsAKnownConfirmedServer) {
  // The checks fall one after another: no server chosen, a server that is not on the list, then
  // one whose key was not confirmed. All of these requests use echo, so an answer instead of an
  // error would mean that the worker had been started.
  EXPECT_THAT(run("remote", {{"mode", "echo"}}), FailsWith(::testing::Eq("请选择服务器")));
  EXPECT_THAT(run("remote", {{"mode", "echo"}, {"serverId", "s1"}}), FailsWith(::testing::Eq("服务器不存在")));
  // Complete but for host_key, so the missing key is the only thing the next run can object to.
  records::Host host{.id = "s1", .name = "分析服务器", .host = "127.0.0.1", .port = 2222,
                     .username = "u", .auth = "password", .selected = true};
  ASSERT_THAT(remote::connection::save_ssh_hosts(root(), std::vector{host}), Succeeds());
  EXPECT_THAT(run("remote", {{"mode", "echo"}, {"serverId", "s1"}}),
              FailsWith(::testing::Eq("请先确认服务器主机指纹")));
  // Saved again under the same id s1; the run that was refused before now finds a key.
  host.host_key = "ssh-ed25519 AAAA";
  ASSERT_THAT(remote::connection::save_ssh_hosts(root(), std::vector{host}), Succeeds());
  // The host record says only that a password is used. The password itself lives in the credential
  // store under the server's id, and the worker call has to join the two.
  ASSERT_THAT(remote::connection::store_ssh_secret(store_, "s1", {.password = "口令-1"}), Succeeds());
  auto echoed = run("remote", {{"mode", "echo"}, {"serverId", "s1"}, {"remotePath", "/r.csv"}});
  ASSERT_THAT(echoed, Succeeds());
  EXPECT_EQ((*echoed)["serverName"], "分析服务器");
  EXPECT_EQ((*echoed)["sshRuntime"], (temp_ / "ssh").string());
  // The password reaches the worker inside connection, next to the host key that the worker's own
  // connection can be held to.
  EXPECT_EQ((*echoed)["connection"]["password"], "口令-1");
  EXPECT_EQ((*echoed)["connection"]["hostKey"], "ssh-ed25519 AAAA");
}

// "preview" checks its digest and page, the stored material and the
// snapshot file before the worker starts.
TEST_F(ProposalWorkerTest, PreviewChecksTheStoredSource) {
  // Capital letters on purpose: they count as hex digits, but the stored digest is compared letter
  // by letter, so 64 times 'a' below finds no material.
  const std::string digest(64, 'A');
  json stored = {{"version", 1}, {"topic", ""}, {"title", ""}, {"requirements", json::array()},
                 {"outline", json::array()}, {"basisConfirmed", false}, {"outlineStale", false},
                 {"materials", {{{"id", "m"}, {"title", "t"}, {"text", ""}, {"url", ""}, {"file", ""},
                                 {"digest", digest}, {"collectedAt", ""}, {"role", "paper"},
                                 {"links", json::array()}, {"pageCount", 2}, {"ocrPages", json::array()}}}}};
  // Written directly, without a save, so the test decides the exact digest and the page count of
  // 2.
  zelqa::testing::write_text(folder() / "draft.json", stored.dump());
  // The rows go from the form of the request to the stored data. 63 characters or a 'g' fail as a
  // digest; page 0 and the fraction type 1.0 fail as a page. Page 3 is well formed but beyond the
  // two stored pages. The last row has everything right and fails only because there is no sources
  // folder yet.
  struct Case {
    json digest;
    json page;
    const char* text;
  } const cases[] = {
      {std::string(63, 'a'), 1, "来源无效"},
      {std::string(63, 'a') + "g", 1, "来源无效"},
      {digest, 0, "页码无效"},
      {digest, 1.0, "页码无效"},
      {digest, 3, "请先保存该材料并选择有效页码"},
      {std::string(64, 'a'), 1, "请先保存该材料并选择有效页码"},
      {digest, 2, "项目书目录无法读取"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest.dump() + " " + c.page.dump());
    EXPECT_THAT(run("preview", {{"mode", "echo"}, {"digest", c.digest}, {"page", c.page}}),
                FailsWith(::testing::Eq(c.text)));
  }
  fs::create_directories(folder() / "sources");
  zelqa::testing::write_text(temp_ / "elsewhere.bin", "x");
  // The link has the right name and leads to a real file, so it would open without trouble; it is
  // refused for being a link.
  fs::create_symlink(temp_ / "elsewhere.bin", folder() / "sources" / (digest + ".bin"));
  EXPECT_THAT(run("preview", {{"mode", "echo"}, {"digest", digest}, {"page", 2}}),
              FailsWith(::testing::Eq("项目书目录不能使用链接")));
  // Removed first, because writing to the name while the link stands would change the file it
  // leads to.
  fs::remove(folder() / "sources" / (digest + ".bin"));
  zelqa::testing::write_text(folder() / "sources" / (digest + ".bin"), "x");
  // Same request as before with an ordinary file in place, so the link was the only obstacle.
  EXPECT_THAT(run("preview", {{"mode", "echo"}, {"digest", digest}, {"page", 2}}), Succeeds());
}

// A `file` must be an absolute path to something that exists, and a worker
// that cannot start is reported as such.
TEST_F(ProposalWorkerTest, FileAndStartChecks) {
  EXPECT_THAT(run("collect", {{"mode", "echo"}, {"file", "notes.txt"}}),
              FailsWith(::testing::Eq("请选择完整的本机文件或文件夹路径")));
  EXPECT_THAT(run("collect", {{"mode", "echo"}, {"file", (temp_ / "missing.txt").string()}}),
              FailsWith(::testing::Eq("所选路径不存在或无法访问")));
  // A path with no program behind it: the run passes its own checks and fails when the process is
  // started.
  setup_.node = temp_ / "no-node";
  EXPECT_THAT(run("collect", {{"mode", "echo"}}), FailsWith(::testing::Eq(std::string(kWorkerStartText))));
}

// The worker the program ships, as the build installs it: local files of
// each kind and pages of a loopback site become materials that the document
// accepts, their sources are kept by digest, and a stored PDF page previews.
class ShippedWorkerTest : public ProposalWorkerTest {
 protected:
  // The base goes first, as it sets the fake script that is replaced here. A failed ASSERT in
  // SetUp also keeps the test body from running, so a missing build shows up as one clear failure.
  void SetUp() override {
    ProposalWorkerTest::SetUp();
    setup_.worker_script = fs::path(zelqa::testing::runtime_dir()) / "proposal" / "worker.mjs";
    ASSERT_TRUE(fs::exists(setup_.worker_script));
  }
  // A material of the answer as the document would store it.
  static void expect_storable(const json& item) {
    // Puts the item in the smallest document that validates, with no requirements or outline, so a
    // failure can only come from the material.
    json d = {{"version", 1}, {"topic", ""}, {"title", ""}, {"requirements", json::array()},
              {"outline", json::array()}, {"basisConfirmed", false}, {"outlineStale", false},
              {"materials", json::array({item})}};
    EXPECT_THAT(parse_proposal(d), Succeeds());
  }
};

TEST_F(ShippedWorkerTest, CollectsLocalFilesOfEachKind) {
  const fs::path files = temp_ / "files";
  fs::create_directories(files);
  // Written with a carriage return and line feed. The text is expected with a line feed alone,
  // while digest and stored source must keep the original bytes.
  zelqa::testing::write_text(files / "a.txt", "第一行\r\n第二行");
  zelqa::testing::write_text(files / "b.md", "# 标题\n正文");
  zelqa::testing::write_text(files / "c.csv", "gene,p\nTP53,0.01\n");
  zelqa::testing::write_text(files / "d.tsv", "gene\tp\nTP53\t0.01\n");
  zelqa::testing::write_text(files / "e.html",
                             "<html><head><title>通知</title><script>var x=1;</script></head>"
                             "<body><p>申报要求</p></body></html>");
  zelqa::testing::write_text(files / "f.pdf", std::string(beginner_guide_pdf()));
  // The smallest Word document: its content types, its relation and one
  // paragraph.
  const auto docx = zelqa::testing::run_process(
      {"python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
       "z.writestr('[Content_Types].xml', '<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>')\n"
       "z.writestr('_rels/.rels', '<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"r1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>')\n"
       "z.writestr('word/document.xml', '<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
       "<w:body><w:p><w:r><w:t>项目书模板</w:t></w:r></w:p></w:body></w:document>')\n"
       "z.close()\n",
       (files / "g.docx").string()});
  // The document is made by a Python script, so its exit code is checked here; otherwise a missing
  // python3 would look like a fault of the worker.
  ASSERT_EQ(docx.exit_code, 0) << docx.stderr_text;
  // Most files take their name as title; the HTML page uses its title element. The PDF row has
  // nullptr, which leaves its title unchecked.
  struct Case {
    const char* name;
    const char* contains;
    const char* title;
  } const cases[] = {
      {"a.txt", "第一行\n第二行", "a.txt"}, {"b.md", "# 标题", "b.md"},
      {"c.csv", "TP53,0.01", "c.csv"},      {"d.tsv", "TP53\t0.01", "d.tsv"},
      {"e.html", "申报要求", "通知"},        {"f.pdf", "欢迎使用", nullptr},
      {"g.docx", "项目书模板", "g.docx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = zelqa::testing::read_text(files / c.name);
    auto item = run("collect", {{"file", (files / c.name).string()}, {"role", "notice"}});
    ASSERT_THAT(item, Succeeds());
    EXPECT_THAT((*item)["text"].get<std::string>(), ::testing::HasSubstr(c.contains));
    // Aimed at e.html, whose script holds "var x"; for the other files it is true anyway.
    EXPECT_THAT((*item)["text"].get<std::string>(), ::testing::Not(::testing::HasSubstr("var x")));
    if (c.title != nullptr) {
      EXPECT_EQ((*item)["title"], c.title);
    }
    // The hash is taken over the file as it lies on disk, not over the extracted text. For a.txt
    // the two differ, since the text has lost its carriage return.
    EXPECT_EQ((*item)["digest"], base::sha256_hex(bytes));
    EXPECT_EQ((*item)["file"], (files / c.name).string());
    EXPECT_EQ((*item)["role"], "notice");
    // The kept copy is named by the digest, which is the name a later preview looks for.
    EXPECT_EQ(zelqa::testing::read_text(folder() / "sources" / ((*item)["digest"].get<std::string>() + ".bin")),
              bytes);
    expect_storable(*item);
  }
}

TEST_F(ShippedWorkerTest, CollectsFromALoopbackSiteAndPreviewsAPdfPage) {
  const fs::path site = temp_ / "site";
  fs::create_directories(site);
  // Three links for three outcomes: a relative one that must become absolute, one to another host
  // that is kept but marked, and a mail address that must not appear.
  zelqa::testing::write_text(site / "notice.html",
                             "<html><head><title>申报通知</title></head><body><p>截止日期</p>"
                             "<a href=\"guide.pdf\">指南</a><a href=\"https://other.example/x\">外部</a>"
                             "<a href=\"mailto:a@b\">邮件</a></body></html>");
  zelqa::testing::write_text(site / "guide.pdf", std::string(beginner_guide_pdf()));
  os::SpawnOptions options;
  options.argv = {zelqa::testing::node_on_path(), zelqa::testing::source_path("tests/research/test_site.cjs"),
                  site.string()};
  // Both pipes are needed: output brings the port, and input is held open for as long as the site
  // is in use.
  options.stdin_mode = os::StdioMode::piped;
  options.stdout_mode = os::StdioMode::piped;
  auto spawned = os::spawn(options);
  ASSERT_THAT(spawned, Succeeds());
  os::Child server = std::move(*spawned);
  os::UniqueFd keep_alive = server.take_stdin();
  os::UniqueFd output = server.take_stdout();
  std::string port;
  std::array<char, 64> buffer;
  // A pipe may deliver the line in pieces, say "54" and then "321\n", so reading goes on until the
  // line feed arrives.
  while (port.find('\n') == std::string::npos) {
    auto got = os::read_some(output.get(), buffer);
    // Zero bytes mean the output was closed. Without this check a site that failed to start would
    // keep the loop running forever.
    ASSERT_TRUE(got && *got > 0) << "the site printed no port";
    port.append(buffer.data(), *got);
  }
  const std::string base = "http://127.0.0.1:" + port.substr(0, port.find('\n')) + "/";

  auto page = run("collect", {{"url", base + "notice.html"}, {"role", "notice"}});
  ASSERT_THAT(page, Succeeds());
  EXPECT_EQ((*page)["title"], "申报通知");
  EXPECT_THAT((*page)["text"].get<std::string>(), ::testing::HasSubstr("截止日期"));
  // The order is that of the page, and the whole array is compared, so an extra entry for the mail
  // link would fail as well.
  EXPECT_EQ((*page)["links"], json::parse(R"([{"sameHost":true,"title":"指南","url":")" + base +
                                           R"(guide.pdf"},{"sameHost":false,"title":"外部","url":"https://other.example/x"}])"));
  expect_storable(*page);

  auto portal = run("portal", {{"url", base + "notice.html"}, {"role", "policy"}});
  ASSERT_THAT(portal, Succeeds());
  EXPECT_EQ((*portal)["cancelled"], false);
  ASSERT_EQ((*portal)["materials"].size(), 1u);
  EXPECT_EQ((*portal)["materials"][0]["origin"], "portal");
  // A page that cannot be fetched does not fail the run. It is reported in errors inside a
  // successful answer, with an empty list of materials.
  auto missing = run("portal", {{"url", base + "missing.html"}, {"role", "policy"}});
  ASSERT_THAT(missing, Succeeds());
  EXPECT_EQ((*missing)["materials"], json::array());
  EXPECT_EQ((*missing)["errors"].size(), 1u);

  auto pdf = run("collect", {{"url", base + "guide.pdf"}, {"role", "template"}});
  ASSERT_THAT(pdf, Succeeds());
  // An ASSERT, because the preview below asks for page 1 and has no meaning without it.
  ASSERT_GE((*pdf)["pageCount"].get<int>(), 1);
  EXPECT_EQ((*pdf)["ocrPages"], json::array());
  expect_storable(*pdf);

  // A preview works from the saved document, so the collected PDF has to be stored first; the
  // collect run has already kept its source in the same folder.
  json stored = {{"version", 1}, {"topic", ""}, {"title", ""}, {"requirements", json::array()},
                 {"outline", json::array()}, {"basisConfirmed", false}, {"outlineStale", false},
                 {"materials", json::array({*pdf})}};
  // Revision 0 is right because nothing has been saved here yet, and the callback returns the same
  // "u" that is passed as the user, so the account checks pass.
  ASSERT_THAT(save_proposal(folder(), 0, stored, [] { return base::Result<std::string>("u"); }, "u"),
              Succeeds());
  auto preview = run("preview", {{"digest", (*pdf)["digest"]}, {"page", 1}});
  ASSERT_THAT(preview, Succeeds());
  // The text after the comma is how the fixed first bytes of a PNG file look in base64, so this
  // checks the image data and not just its label.
  EXPECT_THAT((*preview)["image"].get<std::string>(), ::testing::StartsWith("data:image/png;base64,iVBOR"));
  // Closed before the wait, so that the site is not waited for while this test still holds its
  // input open.
  keep_alive.reset();
  static_cast<void>(server.wait());
}

}  // namespace
}  // namespace zelqa::research
