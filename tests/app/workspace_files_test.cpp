#include "app/workspace_files.h"

#include <fstream>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Eq;
using zelqa::testing::FailsWith;

class WorkspaceTree : public ::testing::Test {
 protected:
  // Writes a file with `content`, making its folders.
  fs::path put(const fs::path& rel, std::string_view content) {
    const fs::path path = root() / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fs::path put_sized(const fs::path& rel, std::size_t size) { return put(rel, std::string(size, 'x')); }
  void set_mtime(const fs::path& rel, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  fs::path root() const { return dir_ / "project"; }

  std::vector<WorkspaceFile> scan() { return workspace_files_scan(root()); }
  std::set<std::string> rels() {
    std::set<std::string> out;
    for (const WorkspaceFile& f : scan()) out.insert(f.rel);
    return out;
  }
  const WorkspaceFile* find(const std::vector<WorkspaceFile>& files, std::string_view rel) {
    for (const WorkspaceFile& f : files)
      if (f.rel == rel) return &f;
    return nullptr;
  }

  testing::TempDir dir_;
};

// What the scan lists and leaves out: depth, hidden and tool folders, small "other" files, "documents" once,
// and links out of the folder with everything below them.
TEST_F(WorkspaceTree, ListsWithinDepthAndSkipsWhatItShould) {
  put("a/b/c.csv", "x,y\n");
  put("a/b/c/d.csv", "x,y\n");
  put(".git/config.json", "{}");
  put_sized(".env", 300);
  put("node_modules/pkg/package.json", "{}");
  put("sub/node_modules/z.json", "{}");
  put("__pycache__/m.json", "{}");
  put_sized("sub/__pycache__", 300);  // a file of that name
  put_sized("sub/node_modules.md", 10);
  put_sized("notes.log", 150);
  put_sized("notes.md", 150);
  put_sized("exact.log", 200);
  put_sized("short.log", 199);
  put("documents/plan.md", "# plan");
  put("outside/secret.csv", "a,b\n");  // the target of the links below, beside the root
  fs::rename(root() / "outside", dir_ / "outside");
  fs::create_symlink(dir_ / "outside", root() / "linked-folder");
  fs::create_symlink(dir_ / "outside" / "secret.csv", root() / "linked-secret.csv");
  put("inner/real.csv", "h1,h2\n");
  fs::create_symlink(root() / "inner" / "real.csv", root() / "alias.csv");
  fs::create_symlink(root() / "inner", root() / "inner-link");
  ASSERT_EQ(::mkfifo((root() / "pipe.csv").c_str(), 0600), 0);

  EXPECT_EQ(rels(), (std::set<std::string>{"a/b/c.csv", "sub/node_modules.md", "notes.md", "exact.log",
                                           "documents/plan.md", "inner/real.csv", "alias.csv"}));
  const auto files = scan();
  std::size_t documents = 0;
  for (const auto& f : files) documents += f.rel == "documents/plan.md";
  EXPECT_EQ(documents, 1u);
  const WorkspaceFile* notes = find(files, "notes.md");
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->kind, "report");
  EXPECT_EQ(notes->name, "notes.md");
  EXPECT_EQ(notes->size, 150u);
  const WorkspaceFile* alias = find(files, "alias.csv");
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(alias->size, 6u);  // the file's size, not the link's
}

// "documents" that is a link out of the folder is not listed at all.
TEST_F(WorkspaceTree, DocumentsLinkOutsideIsLeftOut) {
  put("data.csv", "a,b\n");
  fs::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere" / "leak.md") << "secret";
  fs::create_symlink(dir_ / "elsewhere", root() / "documents");
  EXPECT_EQ(rels(), (std::set<std::string>{"data.csv"}));
}

// Kinds by extension, case-blind, with the compressed sequence names and a bare extension as a name.
TEST(FileKind, Table) {
  struct Row {
    const char* name;
    const char* kind;
  };
  const Row rows[] = {
      {"cells.h5ad", "singlecell"}, {"m.H5", "matrix"},        {"x.rds", "matrix"},      {"x.loom", "matrix"},
      {"x.zarr", "matrix"},         {"t.CSV", "table"},        {"t.tsv", "table"},       {"t.txt", "table"},
      {"t.xlsx", "table"},          {"t.parquet", "table"},    {"csv", "table"},         {"r.fq", "seq"},
      {"r.fa", "seq"},              {"r.bam", "seq"},          {"r.sam", "seq"},         {"r.vcf", "seq"},
      {"r.bed", "seq"},             {"r.gtf", "seq"},          {"r.gff", "seq"},         {"r.fastq", "seq"},
      {"r.fasta", "seq"},           {"reads.FASTQ.GZ", "seq"}, {"r.fq.gz", "seq"},       {"v.vcf.gz", "seq"},
      {"x.gz", "other"},            {"f.png", "figure"},       {"f.JPG", "figure"},      {"f.svg", "figure"},
      {"f.pdf", "figure"},          {"f.jpeg", "figure"},      {"r.md", "report"},       {"r.html", "report"},
      {"r.docx", "report"},         {"r.pptx", "report"},      {"m.yml", "meta"},        {"m.JSON", "meta"},
      {"m.yaml", "meta"},           {"notes.log", "other"},    {"archive.tar", "other"}, {"trailing.", "other"},
      {"数据.Csv", "table"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(file_kind(row.name), row.kind);
  }
}

// Table previews: comma or tab, CRLF removed, one column none, cut to 120 characters, bad UTF-8 none.
TEST_F(WorkspaceTree, PreviewTable) {
  struct Row {
    const char* name;
    std::string content;
    std::optional<std::string> preview;
  };
  const std::string long_header = [] {
    std::string h;
    for (int i = 0; i < 60; ++i) h += "col" + std::to_string(i) + ",";
    return h + "\n";
  }();
  // Cut after 120 characters (the dot counts as one).
  const std::string long_preview =
      "col0 · col1 · col2 · col3 · col4 · col5 · col6 · col7 · col8"
      " · col9 · col10 · col11 · col12 · col13 · col14 · col15 · co";
  const Row rows[] = {
      {"crlf.csv", "gene,sample1,sample2\r\n1,2,3\r\n", "gene \u00b7 sample1 \u00b7 sample2"},
      {"tabs.tsv", "a\tb,c\t\n1\t2\t3\n", "a \u00b7 b,c"},
      {"empty-fields.csv", "a,,b\n", "a \u00b7  \u00b7 b"},
      {"one-column.txt", "just one column here\nmore\n", std::nullopt},
      {"no-newline.csv", "x,y", "x \u00b7 y"},
      {"wide.csv", long_header, long_preview},
      {"chinese.csv", "基因,样本一,样本二\n", "基因 \u00b7 样本一 \u00b7 样本二"},
      {"latin1.csv", "caf\xe9,b\n", std::nullopt},
      {"empty.csv", "", std::nullopt},
  };
  for (const Row& row : rows) put(row.name, row.content);
  const auto files = scan();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WorkspaceFile* f = find(files, row.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->preview, row.preview);
    const auto json = workspace_file_to_json(*f);
    EXPECT_EQ(json.contains("preview"), row.preview.has_value());
  }
}

// A preview reads only the start of a long first line: bytes far beyond what it shows are never looked at.
TEST_F(WorkspaceTree, PreviewReadsOnlyTheStartOfALongLine) {
  // Were the whole line read, the bad byte at its end would mean no preview.
  put("long.csv", "a,b," + std::string(100000, 'x') + "\xff\n");
  const auto files = scan();
  ASSERT_EQ(files.size(), 1u);
  ASSERT_TRUE(files[0].preview.has_value());
  EXPECT_TRUE(files[0].preview->starts_with("a \u00b7 b \u00b7 xxx"));
}

// Tables of 49,999,999 bytes get a preview; of 50,000,000 bytes none (sparse files, nothing big is written).
TEST_F(WorkspaceTree, PreviewSizeLimit) {
  fs::resize_file(put("under.csv", "a,b\n"), 49'999'999);
  fs::resize_file(put("at.csv", "a,b\n"), 50'000'000);
  const auto files = scan();
  ASSERT_NE(find(files, "under.csv"), nullptr);
  ASSERT_NE(find(files, "at.csv"), nullptr);
  EXPECT_EQ(find(files, "under.csv")->preview, std::optional<std::string>("a \u00b7 b"));
  EXPECT_EQ(find(files, "at.csv")->preview, std::nullopt);
}

// 600 listed files give exactly 500 entries, the same 500 on every scan.
TEST_F(WorkspaceTree, StopsAtFiveHundredStably) {
  for (int i = 0; i < 600; ++i) put("f" + std::to_string(1000 + i) + ".csv", "a\n");
  const auto first = scan();
  EXPECT_EQ(first.size(), 500u);
  EXPECT_EQ(scan(), first);
}

// Newest first; equal times keep the listing order (by name); times before 1970 read as 0.
TEST_F(WorkspaceTree, NewestFirstStable) {
  put("b.csv", "a\n");
  put("a.csv", "a\n");
  put("c.csv", "a\n");
  put("old.csv", "a\n");
  set_mtime("a.csv", 2'000'000);
  set_mtime("b.csv", 2'000'000);
  set_mtime("c.csv", 3'000'000);
  set_mtime("old.csv", -5000);
  const auto files = scan();
  std::vector<std::string> order;
  for (const auto& f : files) order.push_back(f.rel);
  EXPECT_THAT(order, ElementsAre("c.csv", "a.csv", "b.csv", "old.csv"));
  EXPECT_EQ(files[0].modified, 3'000'000u);
  EXPECT_EQ(files[3].modified, 0u);
}

// The JSON form: keys in record order, numbers as numbers.
TEST_F(WorkspaceTree, RecordJson) {
  WorkspaceFile f{"x.csv", "d/x.csv", 12, 34, "table", "a · b"};
  EXPECT_EQ(workspace_file_to_json(f).dump(),
            R"({"name":"x.csv","rel":"d/x.csv","size":12,"modified":34,"kind":"table","preview":"a · b"})");
  f.preview.reset();
  EXPECT_EQ(workspace_file_to_json(f).dump(),
            R"({"name":"x.csv","rel":"d/x.csv","size":12,"modified":34,"kind":"table"})");
}

// A folder given with a trailing separator lists the same `rel`s, "documents" still once.
TEST_F(WorkspaceTree, TrailingSeparator) {
  put("a/x.csv", "a\n");
  put("documents/d.md", "d");
  std::set<std::string> listed;
  for (const auto& f : workspace_files_scan(root().string() + "/")) listed.insert(f.rel);
  EXPECT_EQ(listed, (std::set<std::string>{"a/x.csv", "documents/d.md"}));
  EXPECT_EQ(workspace_files_scan(root().string() + "/").size(), 2u);
}

// Names that are not UTF-8 are listed lossily; a backslash in a name becomes "/" in `rel`.
TEST_F(WorkspaceTree, OddNames) {
  put("bad\xff.csv", "a\n");
  put("back\\slash.csv", "a\n");
  EXPECT_EQ(rels(), (std::set<std::string>{"bad\uFFFD.csv", "back/slash.csv"}));
}

// The command: blank or absent `path` lists the workspace folder; bad paths answer the check's texts; a file
// passes the check and lists nothing.
TEST_F(WorkspaceTree, CommandFolderChoice) {
  put("here.csv", "a\n");
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  std::ofstream(other / "there.csv") << "a\n";
  const WorkspaceFilesContext context{root().string(), dir_.path(), {}};

  struct Row {
    std::optional<std::string> path;
    const char* error;     // nullptr: lists
    const char* listed;    // the rel listed, or "" for none
  };
  const Row rows[] = {
      {std::nullopt, nullptr, "here.csv"},
      {"", nullptr, "here.csv"},
      {" \t\u3000", nullptr, "here.csv"},
      {other.string(), nullptr, "there.csv"},
      {(root() / "here.csv").string(), nullptr, ""},
      {"relative/dir", "请选择完整的本机文件或文件夹路径", nullptr},
      {"C:data", "请选择完整的本机文件或文件夹路径", nullptr},
      {(dir_ / "missing").string(), "所选路径不存在或无法访问", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.value_or("<absent>"));
    auto answer = workspace_files(row.path, "ui", context);
    if (row.error != nullptr) {
      EXPECT_THAT(answer, FailsWith(Eq(row.error)));
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    ASSERT_TRUE(answer->is_array());
    if (std::string_view(row.listed).empty()) {
      EXPECT_TRUE(answer->empty());
    } else {
      ASSERT_EQ(answer->size(), 1u);
      EXPECT_EQ((*answer)[0]["rel"], row.listed);
      EXPECT_EQ((*answer)[0]["kind"], "table");
    }
  }
}

// Only the "ui" view's folders are offered to the files server, and never the root or a folder above the
// data home; the answer does not depend on the offer.
TEST_F(WorkspaceTree, OffersFoldersToTheFilesServerSafely) {
  put("here.csv", "a\n");
  const fs::path data_home = dir_ / "home" / "Zelqa";
  fs::create_directories(data_home / "accounts");
  std::vector<std::string> offered;
  const WorkspaceFilesContext context{root().string(), data_home,
                                      [&](std::string_view folder) { offered.emplace_back(folder); }};
  struct Row {
    std::optional<std::string> path;
    const char* view;
    bool offered;
  };
  const Row rows[] = {
      {root().string(), "ui", true},
      {root().string(), "dsh", false},
      {std::nullopt, "ui", false},
      {"   ", "ui", false},
      {"/", "ui", false},
      {(dir_ / "home").string(), "ui", false},
      {(dir_ / "home" / "..").string(), "ui", false},
      {data_home.string(), "ui", true},
      {(data_home / "accounts").string(), "ui", true},
      {(root() / "here.csv").string(), "ui", false},
      {(dir_ / "missing").string(), "ui", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.value_or("<absent>") + " from " + row.view);
    offered.clear();
    (void)workspace_files(row.path, row.view, context);
    if (row.offered) {
      EXPECT_THAT(offered, ElementsAre(*row.path));
    } else {
      EXPECT_TRUE(offered.empty());
    }
  }
  // With no server running there is nothing to offer to, and the listing is the same.
  const WorkspaceFilesContext no_server{root().string(), data_home, {}};
  auto answer = workspace_files(root().string(), "ui", no_server);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->size(), 1u);
}

}  // namespace
}  // namespace zelqa::app
