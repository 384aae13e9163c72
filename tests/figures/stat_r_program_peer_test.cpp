// The statistics plot R program, run by the real Rscript of the built stat-r
// folder under the render's cleared environment: every kind draws from a
// small table, every check raises its code, the figures R writes pass the SVG
// rules, and the numbers it reports match an independent computation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "figures/figure_svg.h"
#include "figures/stat_r_programs.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zelqa::testing::Succeeds;

// The folder must hold bin/x64/Rscript, which render() starts, and StatRErrors copies that
// launcher out of it for its bare runtime.
fs::path stat_r_dir() { return fs::path(zelqa::testing::runtime_dir()) / "stat-r"; }

// One run of plot.R. The fields up to language become files or positional arguments, and x and y
// are 1-based column numbers, so the defaults suit tables whose first two columns are plotted. The
// tests fill it with designated initialisers, which must follow the declaration order, so moving a
// field breaks the callers that name it out of turn.
struct Render {
  std::string kind;
  std::string format = "csv";
  int x = 1;
  int y = 2;
  std::string data;
  std::string options;  // the options.tsv text
  std::string language = "en";
  std::vector<std::string> extra_arguments;
};

// Owns the work folder together with the process result, because file() and has() look into that
// folder after R has ended. Both dereference dir, so a Rendered that has been moved from must not
// be asked for files.
struct Rendered {
  zelqa::testing::ProcessRun run;
  std::unique_ptr<zelqa::testing::TempDir> dir;
  std::string file(const std::string& name) const { return zelqa::testing::read_text(*dir / name); }
  bool has(const std::string& name) const { return fs::exists(*dir / name); }
};

// Runs plot.R as the render does: in a fresh work folder holding the table,
// the options and both programs, with a cleared environment that holds only
// the render's variables (the system folder and PATH are "/" and a folder
// that does not exist here; the locale is the Windows name).
Rendered render(const Render& request, const fs::path& runtime = stat_r_dir()) {
  // The empty run is a placeholder until the process has ended. The folder sits behind a pointer,
  // so the reference taken from it below stays good when the result is returned.
  Rendered out{{}, std::make_unique<zelqa::testing::TempDir>()};
  const auto& dir = *out.dir;
  zelqa::testing::write_text(dir / "data.txt", request.data);
  zelqa::testing::write_text(dir / "options.tsv", request.options);
  zelqa::testing::write_text(dir / "plot.R", stat_plot_program());
  zelqa::testing::write_text(dir / "stat_academic.R", stat_academic_program());
  const std::string work = dir.path().string();
  // The order matters to env: its own options come first, then the NAME=value pairs, and the first
  // argument that is neither is the command to run. With -i nothing is inherited from the test's
  // environment, and -C makes the work folder current, which is why plot.R can be named without a
  // path. R_HOME follows the runtime argument, so the case without ggplot2 also changes where R
  // looks for its library.
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "-i",
                                   "-C",
                                   work,
                                   "SystemRoot=/",
                                   "WINDIR=/",
                                   "PATH=/System32",
                                   "PROCESSOR_ARCHITECTURE=AMD64",
                                   "LC_ALL=English_United States.utf8",
                                   "LANG=en_US.UTF-8",
                                   "R_HOME=" + runtime.string(),
                                   "R_LIBS_USER=NULL",
                                   "R_LIBS_SITE=NULL"};
  // The temporary, home and profile folders all point at the work folder, so files that go there
  // by these variables land beside the figures and not in the real home folder.
  for (const char* name : {"TMP", "TEMP", "R_USER", "USERPROFILE", "LOCALAPPDATA", "APPDATA"}) {
    argv.push_back(std::string(name) + "=" + work);
  }
  // Rscript is given by its full path because PATH leads nowhere useful. After plot.R the order is
  // fixed: kind, format, x, y, language. The program reads them by position, so they cannot be
  // swapped or left out.
  for (const std::string& argument :
       {(runtime / "bin/x64/Rscript").string(), std::string("--vanilla"),
        std::string("--encoding=UTF-8"), std::string("plot.R"), request.kind, request.format,
        std::to_string(request.x), std::to_string(request.y), request.language}) {
    argv.push_back(argument);
  }
  // Extra arguments come after the language, so the first of them is the program's sixth argument,
  // the place where "export" is expected. A second one makes seven, which the SixArgumentsAndMore
  // case expects to be refused.
  for (const auto& extra : request.extra_arguments) argv.push_back(extra);
  out.run = zelqa::testing::run_process(argv);
  return out;
}

// The options file's rows as the render writes them: both fields quoted,
// inner quotes doubled.
std::string option_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
  // A quote inside the text is written twice, so a"b becomes "a""b". Tabs and line feeds are
  // copied as they are and rely on the surrounding quotes to stay within one field.
  const auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  };
  std::string text;
  for (const auto& [key, value] : rows) text += quoted(key) + "\t" + quoted(value) + "\n";
  return text;
}

// A last line counts with or without its line feed, so "a\nb" and "a\nb\n" both give two lines.
// Empty text gives no lines at all, which lets an empty warnings.txt compare equal to an empty
// list of notes.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value after "label " on the report line that begins with it.
std::optional<std::string> report_value(const std::string& report, const std::string& label) {
  for (const auto& line : lines_of(report)) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test. The label must be followed by a space, and the rest of the line is the value:
    // "Plotted rows:" on "Plotted rows: 12" gives "12". The first matching line wins.
    if (line.rfind(label + " ", 0) == 0) return line.substr(label.size() + 1);
  }
  return std::nullopt;
}

// Each step shifts the earlier bytes up by eight bits and adds the next one. The bytes 00 00 02 40
// give 2 * 256 + 64 = 576. The cast is needed because char may be signed, and a byte of 0x80 or
// more would then set all the higher bits. A read past the end throws through at().
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// The hex escape ends by itself before the P, which is not a hex digit. The length of 8 is the
// same count that png_size() compares.
const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Width and height in pixels of a PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  // After the 8-byte signature come the header chunk's length and type, 4 bytes each, so the width
  // starts at byte 16, the height at byte 20, and 24 bytes are needed. Anything else gives 0 by 0,
  // which fails the size comparison in the test without throwing.
  if (png.size() < 24 || png.compare(0, 8, kPngSignature) != 0) return {0, 0};
  return {big_endian(png, 16), big_endian(png, 20)};
}

// What a Python program (Debian's, with numpy and scikit-learn) prints for
// the table on its standard input.
std::string python_oracle(const std::string& program, const std::string& input,
                          const std::string& argument = "") {
  // The extra argument reaches the program as sys.argv[1], and the table arrives on standard
  // input.
  auto run = zelqa::testing::run_process({"/usr/bin/python3", "-c", program, argument},
                                         {.stdin_text = input});
  // ASSERT_EQ cannot be used in a function that returns a value, so a failed Python run is
  // recorded here and the caller goes on with whatever was printed. The standard error text is
  // shown because it holds the Python traceback.
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  return run.stdout_text;
}

// Twelve complete rows (three conditions of four subjects) and a thirteenth
// that holds only its group, name, x and subject. Columns: 1 group, 2 value,
// 3 x, 4 y, 5 name, 6 lfc, 7 p, 8-10 sets s1-s3, 11 subject, 12 truth,
// 13 score, 14 lower, 15 upper, 16 count, 17 ratio, 18 annotation.
const std::string kTable =
    "group,value,x,y,name,lfc,p,s1,s2,s3,subject,truth,score,lower,upper,count,ratio,annot\n"
    "A,1.2,1,2.1,TP53,2.5,0.001,1,0,1,s1,pos,0.91,0.7,1.7,5,5/40,kinase\n"
    "A,1.5,2,2.9,EGFR,-2.1,0.0004,1,1,0,s2,pos,0.85,1.0,2.0,8,8/40,kinase\n"
    "A,0.9,3,4.2,MYC,0.3,0.5,0,1,0,s3,neg,0.85,0.4,1.4,3,3/40,factor\n"
    "A,1.1,4,3.8,KRAS,1.8,0.03,1,0,0,s4,pos,0.6,0.6,1.6,6,0.15,factor\n"
    "B,2.3,5,6.1,BRCA1,-1.4,0.02,0,0,1,s1,neg,0.55,1.8,2.8,4,0.1,kinase\n"
    "B,2.8,6,5.2,PTEN,0.1,0.9,1,1,1,s2,pos,0.7,2.3,3.3,7,7/40,repair\n"
    "B,2.1,7,7.9,AKT1,-0.2,0.7,0,0,0,s3,neg,0.3,1.6,2.6,2,2/40,repair\n"
    "B,2.6,8,8.3,ALK,3.1,0,1,0,1,s4,neg,0.62,2.1,3.1,9,9/40,kinase\n"
    "C,3.4,9,9.1,CDK4,-3.0,0.0001,0,1,1,s1,pos,0.4,2.9,3.9,10,0.25,factor\n"
    "C,3.9,10,9.8,RB1,0.8,0.2,1,0,1,s2,neg,0.2,3.4,4.4,1,1/40,repair\n"
    "C,3.1,11,12.2,VHL,-0.9,0.04,0,1,0,s3,neg,0.1,2.6,3.6,3,3/40,factor\n"
    "C,3.6,12,11.5,ATM,1.2,0.01,1,1,0,s4,pos,0.62,3.1,4.1,5,5/40,repair\n"
    "C,,13,,NF1,,,,,,s5,,,,,,,\n";

// Small figures keep each render quick.
const std::vector<std::pair<std::string, std::string>> kSize = {{"width", "4"}, {"height", "3"}};

// Takes the rows by value so that the size can be appended to a copy. The rows must not hold width
// or height themselves, since a repeated key is refused with INVALID_OPTIONS; cases that need
// another size call option_rows() directly.
std::string options_with(std::vector<std::pair<std::string, std::string>> rows) {
  rows.insert(rows.end(), kSize.begin(), kSize.end());
  return option_rows(rows);
}

// The cases are filled by position, so new fields belong at the end. The value of used is the
// number of table rows the kind plots, and the test takes the rest of the 13 as omitted. The
// report_lines need only occur in the report, while the notes must be the whole of warnings.txt.
struct KindCase {
  std::string kind;
  int x;
  int y;
  std::vector<std::pair<std::string, std::string>> options;
  int used = 12;
  std::vector<std::string> report_lines;  // lines the report must hold
  std::vector<std::string> notes;         // warnings.txt, in order
  std::string language = "en";
};

// GoogleTest uses this to print the parameter, so a failure names the kind instead of dumping the
// object's bytes.
std::ostream& operator<<(std::ostream& out, const KindCase& c) { return out << c.kind; }

// Must stay above kKinds, which copies it while it is being built; namespace-scope objects in one
// source file are initialised from top to bottom.
const std::string kMissingNote =
    "Missing heatmap cells are shown in grey; no imputation was applied.";

// Most kinds drop the thirteenth row for its missing value. The bar kind counts rows by group
// alone and the plain heatmap keeps the row as grey cells, so both use 13. For upset, the patterns
// in s1 to s3 are 101 three times, 110 and 010 twice each, and 100, 001, 111, 000 and 011 once
// each: 12 rows in 8 intersections. In volcano, ALK has p = 0, and the note's 1e-05 is a tenth of
// the smallest positive p, 0.0001.
const std::vector<KindCase> kKinds = {
    {"box", 1, 2, {{"points", "TRUE"}}},
    {"scatter", 3, 4, {{"colorColumn", "1"}}},
    {"histogram", 1, 2, {}, 12, {}, {}, "zh"},
    {"bar", 1, 1, {{"order.0", "C"}}, 13},
    {"col", 1, 2, {}},
    {"violin", 1, 2, {{"points", "true"}, {"palette", "viridis"}}},
    {"jitter", 1, 2, {{"order.0", "C"}, {"order.1", "A"}}},
    {"line", 3, 4, {{"points", "TRUE"}, {"theme", "publication"}}},
    {"step", 3, 4, {{"colorColumn", "1"}}},
    {"density", 1, 2, {}},
    {"freqpoly", 1, 2, {}},
    {"qq", 1, 2, {}},
    {"heatmap",
     5,
     2,
     {{"heatmapColumns", "2,3,4"}},
     13,
     {"Heatmap scale: none ; rows: 13 ; columns: 3"},
     {kMissingNote}},
    {"volcano",
     6,
     7,
     {{"labelColumn", "5"}, {"pValueType", "raw"}},
     12,
     {},
     {"P = 0 is displayed at 1e-05 only for -log10 coordinates; source values are unchanged."}},
    {"enrichment", 5, 17, {{"sizeColumn", "16"}, {"colorColumn", "7"}}},
    {"pca",
     1,
     2,
     {{"heatmapColumns", "2,3,4"}, {"colorColumn", "1"}},
     12,
     {"PCA: prcomp; centered; scale = TRUE"},
     {"Group overlap is retained; no separation test or confidence ellipse was inferred."}},
    {"correlation",
     1,
     2,
     {{"heatmapColumns", "2,3,4"}, {"correlationMethod", "spearman"}},
     12,
     {"Correlation: spearman",
      "Complete cases across all selected features; no significance tests or P values."}},
    {"paired",
     1,
     2,
     {{"pairColumn", "11"}},
     12,
     {"Observed subjects: 4", "No paired statistical test performed."}},
    {"roc",
     12,
     13,
     {{"positiveClass", "pos"}},
     12,
     {"Positive class: pos",
      "Empirical ROC; ties handled at equal-score thresholds; larger scores predict positive; no "
      "CI inferred."}},
    {"forest",
     5,
     2,
     {{"lowerColumn", "14"}, {"upperColumn", "15"}, {"referenceValue", "1.5"}},
     12,
     {"Supplied estimates and interval endpoints; no pooling or confidence level inferred.",
      "Reference: 1.5"}},
    {"upset",
     1,
     2,
     {{"heatmapColumns", "8,9,10"}},
     12,
     {"Rows: 12 Observed intersections: 8",
      "Exact disjoint membership counts; empty-set observations retained; no top-N filtering."}},
    {"ridge",
     1,
     2,
     {{"legend", "bottom"}},
     12,
     {"Gaussian KDE, nrd0 bandwidth; each density peak scaled to equal height; heights do not "
      "encode sample "
      "count."}},
    {"annotated_heatmap",
     5,
     2,
     {{"heatmapColumns", "2,4"},
      {"annotationColumn", "18"},
      {"scale", "row"},
      {"clusterRows", "TRUE"}},
     12,
     {"Heatmap scale: row ; rows: 12 ; columns: 2"},
     {"Cluster order uses Euclidean distance and complete linkage on the displayed values.",
      "Annotation follows row identities after clustering; expression values are unchanged."}},
};

class StatRKinds : public ::testing::TestWithParam<KindCase> {};

// Each kind draws from the table: the row counts on standard output and in
// the report, a 144-dpi preview of the figure's size, a PDF, an SVG that
// passes the figure rules, its statistics lines and notes, the versions; and
// no export unless asked.
TEST_P(StatRKinds, DrawsFromASmallTable) {
  const KindCase& c = GetParam();
  auto out = render({.kind = c.kind,
                     .x = c.x,
                     .y = c.y,
                     .data = kTable,
                     .options = options_with(c.options),
                     .language = c.language});
  ASSERT_EQ(out.run.exit_code, 0) << out.run.stderr_text;
  // 13 is the number of data rows in kTable and has to change with it. A kind that uses 12 must
  // print "12 1", one that uses 13 must print "13 0".
  const int skipped = 13 - c.used;
  EXPECT_EQ(out.run.stdout_text, std::to_string(c.used) + " " + std::to_string(skipped) + "\n");

  // options_with() asks for 4 by 3 inches, and at 144 dpi that is 576 by 432 pixels.
  EXPECT_EQ(png_size(out.file("preview.png")), std::make_pair(576u, 432u));
  EXPECT_EQ(out.file("plot.pdf").rfind("%PDF-", 0), 0u);
  const std::string svg = out.file("plot.svg");
  // Stops here when the SVG is empty, so the failure is reported as a missing drawing and not as a
  // broken figure rule.
  ASSERT_FALSE(svg.empty());
  EXPECT_THAT(sanitize_svg(svg), Succeeds());
  EXPECT_FALSE(out.has("export.png"));
  // R opens Rplots.pdf by itself when a script draws with no device open. Its absence shows that
  // no drawing took place outside the program's own devices.
  EXPECT_FALSE(out.has("Rplots.pdf"));

  const std::string report = out.file("figure-report.md");
  const auto report_lines = lines_of(report);
  EXPECT_THAT(report_lines, ::testing::Contains("Chart: " + c.kind));
  EXPECT_EQ(report_value(report, "Plotted rows:"), std::to_string(c.used));
  EXPECT_EQ(report_value(report, "Omitted rows:"), std::to_string(skipped));
  for (const auto& line : c.report_lines) EXPECT_THAT(report_lines, ::testing::Contains(line));
  for (const auto& note : c.notes) EXPECT_THAT(report_lines, ::testing::Contains(note));
  // Compares the whole list in order, so an unexpected note fails too, including for the kinds
  // that list no notes. The loop above checks separately that the report repeats them.
  EXPECT_EQ(lines_of(out.file("warnings.txt")), c.notes);
  // regex_match must cover the whole text, so the file holds exactly these two lines and nothing
  // after them.
  EXPECT_TRUE(std::regex_match(out.file("engine.txt"),
                               std::regex("R \\d+\\.\\d+\\.\\d+\nggplot2 \\d+\\.\\d+\\.\\d+\n")))
      << out.file("engine.txt");
}

// The kind serves as the test's name, and names within a suite must be unique. A second case for
// the same kind would need another way to build its name.
INSTANTIATE_TEST_SUITE_P(EveryKind, StatRKinds, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return info.param.kind; });

// A table of `rows` rows: a label column and `columns` numeric columns whose
// cells come from `cell` (row, column), both 0-based.
std::string generated_table(int rows, int columns,
                            const std::function<std::string(int, int)>& cell) {
  // The label column is column 1, so the numeric columns are numbered 2 to columns + 1 in the
  // options. That is why the case with 51 columns selects 2 to 52. The labels r1, r2 and so on are
  // all different, so the table cannot trip the check for repeated names.
  std::string text = "name";
  for (int c = 0; c < columns; ++c) text += ",c" + std::to_string(c + 1);
  text += "\n";
  for (int r = 0; r < rows; ++r) {
    text += "r" + std::to_string(r + 1);
    for (int c = 0; c < columns; ++c) text += "," + cell(r, c);
    text += "\n";
  }
  return text;
}

// Both ends are included: 2 to 4 gives "2,3,4". When from is above to, the result is empty.
std::string column_list(int from, int to) {
  std::string text;
  for (int c = from; c <= to; ++c) text += (text.empty() ? "" : ",") + std::to_string(c);
  return text;
}

// A one-column table of `rows` ones.
std::string rows_of_ones(int rows) {
  // The header is not counted in rows. 100000 and 100001 therefore stand on either side of the
  // limit: the first is drawn by DrawsATableOfTheLargestSize, the second must raise ROW_LIMIT.
  std::string text = "v\n";
  for (int i = 0; i < rows; ++i) text += "1\n";
  return text;
}

// The code is compared as the whole of standard error. An empty options text in the request means
// the usual small size, and without_ggplot2 makes the test build its own runtime folder.
struct ErrorCase {
  std::string name;
  std::string code;
  Render request;
  bool without_ggplot2 = false;
};

std::ostream& operator<<(std::ostream& out, const ErrorCase& c) { return out << c.name; }

// Two subjects, each measured once in both conditions. Adding the row "B,5,s2" gives s2 two values
// in B, which is the single fault of the DUPLICATE_PAIR case.
const std::string kPairs = "cond,value,subject\nA,1,s1\nA,2,s2\nB,3,s1\nB,4,s2\n";
// Two valid rows, one ratio written as a fraction and one as a decimal. The enrichment cases
// append one bad third row, so the code they raise comes from that row.
const std::string kEnrichment = "term,ratio,count,p\nT1,3/40,3,0.01\nT2,0.2,5,0.02\n";

// Each request is meant to break one rule while the rest of it stays valid, because the program
// ends at the first check that fails. When a check is added or moved, a case may start to raise
// another code, and its data then has to be repaired so that only the intended fault is left.
std::vector<ErrorCase> error_cases() {
  const auto sized = [](std::vector<std::pair<std::string, std::string>> rows) {
    return options_with(rows);
  };
  // Some of the numbers: 50/40 is 1.25, above the largest ratio of 1; 16 inches at 600 dpi is 9600
  // pixels a side, about 92 million in all; a dpi of 700 is out of range, while 200 is within it
  // but not offered, hence two codes. In LaterOptionRowOfFourFields seven good rows come first,
  // five listed and two for the size, and each half of the long row looks like a valid option, so
  // only its field count gives it away.
  return {
      {"NoGgplot2", "MISSING_GGPLOT2", {.kind = "scatter", .x = 3, .y = 4, .data = kTable}, true},
      {"UnknownKind", "INVALID_KIND", {.kind = "pie", .data = kTable}},
      {"SixArgumentsAndMore",
       "INVALID_KIND",
       {.kind = "scatter", .data = kTable, .extra_arguments = {"export", "more"}}},
      {"RepeatedColumnName", "INVALID_TABLE", {.kind = "scatter", .data = "a,a\n1,2\n"}},
      {"RowLongerThanHeader", "INVALID_TABLE", {.kind = "scatter", .data = "a,b\n1,2\n3,4,5\n"}},
      {"RowShorterThanHeader", "INVALID_TABLE", {.kind = "scatter", .data = "a,b,c\n1,2,3\n4,5\n"}},
      // Beyond the first five rows, which alone set the expected width.
      {"LaterRowOfTwiceTheFields",
       "INVALID_TABLE",
       {.kind = "scatter", .data = "a,b\n1,2\n1,2\n1,2\n1,2\n1,2\n1,2\n5,6,7,8\n"}},
      {"BlankColumnName", "INVALID_TABLE", {.kind = "scatter", .data = "a, \n1,2\n"}},
      {"ColumnBeyondTable",
       "INVALID_TABLE",
       {.kind = "scatter", .x = 1, .y = 3, .data = "a,b\n1,2\n"}},
      {"UnknownFormat",
       "INVALID_TABLE",
       {.kind = "scatter", .format = "xlsx", .data = "a,b\n1,2\n"}},
      {"HeaderOnly", "ROW_LIMIT", {.kind = "scatter", .data = "a,b\n"}},
      {"RowsAboveLimit",
       "ROW_LIMIT",
       {.kind = "histogram", .x = 1, .y = 1, .data = rows_of_ones(100001)}},
      {"DpiAboveRange",
       "INVALID_OPTIONS",
       {.kind = "scatter", .data = kTable, .options = sized({{"dpi", "700"}})}},
      {"OrderNamesAbsentValue",
       "INVALID_OPTIONS",
       {.kind = "box", .data = kTable, .options = sized({{"order.0", "Z"}})}},
      {"KeyTwice",
       "INVALID_OPTIONS",
       {.kind = "box", .data = kTable, .options = option_rows({{"width", "4"}, {"width", "5"}})}},
      {"LaterOptionRowOfFourFields",
       "INVALID_OPTIONS",
       {.kind = "box",
        .data = kTable,
        .options = options_with({{"fontSize", "10"},
                                 {"legend", "right"},
                                 {"palette", "nature"},
                                 {"points", "TRUE"},
                                 {"theme", "classic"}}) +
                   "\"title\"\t\"a\"\t\"xLabel\"\t\"b\"\n"}},
      {"TitleOf301Characters",
       "INVALID_OPTIONS",
       {.kind = "box", .data = kTable, .options = sized({{"title", std::string(301, 'T')}})}},
      {"DpiNotOffered",
       "RASTER_LIMIT",
       {.kind = "scatter", .data = kTable, .options = sized({{"dpi", "200"}})}},
      {"TooManyPixels",
       "RASTER_LIMIT",
       {.kind = "scatter",
        .data = kTable,
        .options = option_rows({{"dpi", "600"}, {"height", "16"}, {"width", "16"}})}},
      {"TextInNumbers", "NOT_NUMERIC", {.kind = "scatter", .data = "a,b\n1,2\n3,x\n"}},
      {"NegativeLog10P", "INVALID_P", {.kind = "volcano", .data = "fc,p\n1,0.5\n2,2.5\n"}},
      {"NothingLeft", "EMPTY_DATA", {.kind = "scatter", .data = "a,b\n1,\n2,NA\n"}},
      {"SixtyOneGroups",
       "GROUP_LIMIT",
       {.kind = "box",
        .data = generated_table(61, 1, [](int r, int) { return std::to_string(r); })}},
      {"ViolinGroupOfOne", "TOO_FEW", {.kind = "violin", .data = "g,v\nA,1\nA,2\nB,3\n"}},
      {"FiftyOneHeatmapColumns",
       "HEATMAP_LIMIT",
       {.kind = "heatmap",
        .data = generated_table(2, 51, [](int r, int c) { return std::to_string(r + c); }),
        .options = sized({{"heatmapColumns", column_list(2, 52)}})}},
      {"RepeatedRowName",
       "DUPLICATE_LABEL",
       {.kind = "heatmap",
        .data = "n,a,b\nr1,1,2\nr1,3,4\n",
        .options = sized({{"heatmapColumns", "2,3"}})}},
      {"MissingCellScaled",
       "MISSING_HEATMAP",
       {.kind = "heatmap",
        .data = "n,a,b\nr1,1,\nr2,3,4\n",
        .options = sized({{"heatmapColumns", "2,3"}, {"scale", "row"}})}},
      {"ConstantRowScaled",
       "ZERO_VARIANCE",
       {.kind = "heatmap",
        .data = "n,a,b\nr1,1,1\nr2,3,4\n",
        .options = sized({{"heatmapColumns", "2,3"}, {"scale", "row"}})}},
      {"MissingAnnotation",
       "INVALID_ANNOTATION",
       {.kind = "annotated_heatmap",
        .data = "n,a,b,k\nr1,1,2,x\nr2,3,4,\n",
        .options = sized({{"heatmapColumns", "2,3"}, {"annotationColumn", "4"}})}},
      {"RatioOverZero",
       "INVALID_RATIO",
       {.kind = "enrichment",
        .data = kEnrichment + "T3,3/0,2,0.1\n",
        .options = sized({{"sizeColumn", "3"}, {"colorColumn", "4"}})}},
      {"RatioAboveOne",
       "INVALID_RATIO",
       {.kind = "enrichment",
        .data = kEnrichment + "T3,50/40,2,0.1\n",
        .options = sized({{"sizeColumn", "3"}, {"colorColumn", "4"}})}},
      {"RatioOfThreeParts",
       "INVALID_RATIO",
       {.kind = "enrichment",
        .data = kEnrichment + "T3,1/2/3,2,0.1\n",
        .options = sized({{"sizeColumn", "3"}, {"colorColumn", "4"}})}},
      {"FractionalCount",
       "INVALID_COUNT",
       {.kind = "enrichment",
        .data = kEnrichment + "T3,0.1,2.5,0.1\n",
        .options = sized({{"sizeColumn", "3"}, {"colorColumn", "4"}})}},
      {"OneFeature",
       "INVALID_FEATURES",
       {.kind = "pca", .data = kTable, .options = sized({{"heatmapColumns", "2"}})}},
      {"MembershipOfTwo",
       "INVALID_MEMBERSHIP",
       {.kind = "upset",
        .data = "n,a,b\nr1,1,0\nr2,2,1\n",
        .options = sized({{"heatmapColumns", "2,3"}})}},
      {"ThirteenSets",
       "UPSET_LIMIT",
       {.kind = "upset",
        .data = generated_table(3, 13, [](int r, int c) { return std::to_string((r + c) % 2); }),
        .options = sized({{"heatmapColumns", column_list(2, 14)}})}},
      {"TwoCompleteRows",
       "PCA_ROWS",
       {.kind = "pca",
        .data = "n,a,b\nr1,1,2\nr2,3,5\nr3,4,\n",
        .options = sized({{"heatmapColumns", "2,3"}})}},
      {"OneCondition",
       "PAIR_GROUPS",
       {.kind = "paired",
        .data = "cond,value,subject\nA,1,s1\nA,2,s2\n",
        .options = sized({{"pairColumn", "3"}})}},
      {"SubjectTwiceInACondition",
       "DUPLICATE_PAIR",
       {.kind = "paired", .data = kPairs + "B,5,s2\n", .options = sized({{"pairColumn", "3"}})}},
      {"ThreeClasses",
       "ROC_CLASSES",
       {.kind = "roc", .data = "t,s\na,1\nb,2\nc,3\n", .options = sized({{"positiveClass", "a"}})}},
      {"PositiveClassAbsent",
       "ROC_CLASSES",
       {.kind = "roc", .data = "t,s\na,1\nb,2\n", .options = sized({{"positiveClass", "c"}})}},
      {"LowerAboveEstimate",
       "INVALID_INTERVAL",
       {.kind = "forest",
        .data = "n,e,lo,hi\nA,1,0.5,2\nB,1,1.5,2\n",
        .options = sized({{"lowerColumn", "3"}, {"upperColumn", "4"}})}},
  };
}

class StatRErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each check ends the run with status 1 and its bare code as the whole of
// standard error, and leaves no figure, report or notes behind.
TEST_P(StatRErrors, RaisesItsCode) {
  const ErrorCase& c = GetParam();
  // Declared outside the if so that the folder still exists when render() starts R from it.
  std::unique_ptr<zelqa::testing::TempDir> bare;
  fs::path runtime = stat_r_dir();
  if (c.without_ggplot2) {
    // A runtime folder whose library lacks the packages.
    bare = std::make_unique<zelqa::testing::TempDir>();
    fs::create_directories(*bare / "bin/x64");
    fs::create_directories(*bare / "library");
    // The launcher has to sit at the same relative path as in the real folder, because render()
    // builds that path from whichever runtime it is given. The library folder beside it is left
    // empty.
    fs::copy_file(stat_r_dir() / "bin/x64/Rscript", *bare / "bin/x64/Rscript");
    runtime = bare->path();
  }
  Render request = c.request;
  // Cases that do not test options still get a valid options file, so the code they raise cannot
  // come from an empty one.
  if (request.options.empty()) request.options = options_with({});
  auto out = render(request, runtime);
  EXPECT_EQ(out.run.exit_code, 1);
  // The comparison is exact, so R's usual error text, a warning or a package start-up message in
  // front of the code would fail the test.
  EXPECT_EQ(out.run.stderr_text, c.code + "\n");
  EXPECT_EQ(out.run.stdout_text, "");
  // These are the files that a successful run leaves, so finding one here means that output was
  // written before the check was made.
  for (const char* name :
       {"preview.png", "plot.pdf", "plot.svg", "figure-report.md", "engine.txt", "warnings.txt"}) {
    EXPECT_FALSE(out.has(name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCode, StatRErrors, ::testing::ValuesIn(error_cases()),
                         [](const auto& info) { return info.param.name; });

// The report's lines, in order, for a plain histogram with default options.
TEST(StatRProgram, WritesTheReportLinesInOrder) {
  // Only the font size and the figure size are given, so the other settings in the report are the
  // program's defaults.
  auto out =
      render({.kind = "histogram",
              .x = 1,
              .y = 2,
              .data = kTable,
              .options = option_rows({{"fontSize", "10.5"}, {"height", "3"}, {"width", "4"}})});
  ASSERT_EQ(out.run.exit_code, 0) << out.run.stderr_text;
  // The whole file is compared, so a new, reworded or moved report line must be changed here as
  // well. The sizes are converted from inches: 4 * 25.4 = 101.6 and 3 * 25.4 = 76.2. The 13 input
  // rows split into 12 plotted and 1 omitted.
  EXPECT_EQ(
      out.file("figure-report.md"),
      "# Zelqa figure report\n"
      "Chart: histogram\n"
      "Input rows: 13\n"
      "Plotted rows: 12\n"
      "Omitted rows: 1\n"
      "Width mm: 101.6\n"
      "Height mm: 76.2\n"
      "Export DPI: 300\n"
      "Preview DPI: 144\n"
      "Palette: nature\n"
      "Font size pt: 10.5\n"
      "No simulated data fallback. No significance-based rendering gate. No silent sampling.\n"
      "Vector output: PDF/SVG generated by native devices; font embedding and visual overlap "
      "require "
      "output inspection.\n"
      "Statistical tests, multiple-testing correction and inferred confidence intervals: not "
      "performed.\n");
  EXPECT_EQ(out.file("warnings.txt"), "");
}

// The export PNG is drawn at the chosen dpi when the options ask for it or
// the sixth argument is "export".
TEST(StatRProgram, ExportsAtTheChosenDpi) {
  // The chosen dpi equals that of the preview, so the export has the preview's size: 4 * 144 = 576
  // by 3 * 144 = 432.
  auto by_option = render({.kind = "scatter",
                           .x = 3,
                           .y = 4,
                           .data = kTable,
                           .options = options_with({{"dpi", "144"}, {"exportRaster", "TRUE"}})});
  ASSERT_EQ(by_option.run.exit_code, 0) << by_option.run.stderr_text;
  EXPECT_EQ(png_size(by_option.file("export.png")), std::make_pair(576u, 432u));

  // No option asks for the export here, only the sixth argument. With no dpi given the default of
  // 300 applies, so the size is 4 * 300 = 1200 by 3 * 300 = 900.
  auto by_argument = render({.kind = "scatter",
                             .x = 3,
                             .y = 4,
                             .data = kTable,
                             .options = options_with({}),
                             .extra_arguments = {"export"}});
  ASSERT_EQ(by_argument.run.exit_code, 0) << by_argument.run.stderr_text;
  EXPECT_EQ(png_size(by_argument.file("export.png")), std::make_pair(1200u, 900u));
}

// A table and an options file whose last line has no line feed are read
// whole; a quoted field left open loses rows and is refused.
TEST(StatRProgram, ReadsFilesWithoutAFinalLineFeed) {
  std::string options = options_with({{"title", "t"}});
  // Cuts the line feed from the last row, which is the height, since options_with() puts the size
  // at the end.
  options.pop_back();
  auto out = render({.kind = "scatter", .data = "a,b\n1,2\n3,4", .options = options});
  ASSERT_EQ(out.run.exit_code, 0) << out.run.stderr_text;
  // A reader that dropped the unfinished last line would report one row here instead of two.
  EXPECT_EQ(out.run.stdout_text, "2 0\n");

  // The quote before 3 is not closed, so the rest of the file, the row 5,6 included, would be read
  // as part of one field. The run has to stop instead of plotting the one row that is left.
  auto open_quote =
      render({.kind = "scatter", .data = "a,b\n1,2\n\"3,4\n5,6\n", .options = options});
  EXPECT_EQ(open_quote.run.exit_code, 1);
  EXPECT_EQ(open_quote.run.stderr_text, "INVALID_TABLE\n");
}

// The largest table the program takes is drawn whole.
TEST(StatRProgram, DrawsATableOfTheLargestSize) {
  // Besides the row count, this covers a histogram of a column whose values are all equal.
  auto out = render({.kind = "histogram",
                     .x = 1,
                     .y = 1,
                     .data = rows_of_ones(100000),
                     .options = options_with({})});
  ASSERT_EQ(out.run.exit_code, 0) << out.run.stderr_text;
  EXPECT_EQ(out.run.stdout_text, "100000 0\n");
}

// Jittered points come from a fixed seed: two runs draw the same SVG.
TEST(StatRProgram, JitterIsTheSameInEveryRun) {
  // One request serves both runs, but each render() makes its own work folder, so the second run
  // cannot pick up anything from the first.
  const Render request{
      .kind = "jitter", .x = 1, .y = 2, .data = kTable, .options = options_with({})};
  auto first = render(request);
  auto second = render(request);
  ASSERT_EQ(first.run.exit_code, 0) << first.run.stderr_text;
  ASSERT_EQ(second.run.exit_code, 0) << second.run.stderr_text;
  // The comparison is made inside EXPECT_TRUE so that a failure does not print both drawings. Byte
  // equality also means that the SVG may hold nothing that changes between runs, such as a time or
  // the folder's path.
  EXPECT_TRUE(first.file("plot.svg") == second.file("plot.svg"));
}

// Chinese titles, categories and axis texts are drawn with a CJK font: the
// PDF embeds one, and the SVG passes the rules. The title's quotes, tab and
// line feed travel inside its quoted option row.
TEST(StatRProgram, DrawsChineseLabelsWithACjkFont) {
  // The fields are separated by tabs, which is why the request sets the format to tsv.
  const std::string table = "组别\t数值\n对照\t1.5\n处理\t2.5\n处理\t3\n";
  auto out = render({.kind = "box",
                     .format = "tsv",
                     .x = 1,
                     .y = 2,
                     .data = table,
                     .options = options_with({{"title", "中文标题 \"引号\"\t制表\n换行"}}),
                     .language = "zh"});
  ASSERT_EQ(out.run.exit_code, 0) << out.run.stderr_text;
  // Searches the raw bytes of the PDF, so the font's name has to stand outside the compressed
  // streams.
  EXPECT_THAT(out.file("plot.pdf"), HasSubstr("NotoSansCJK"));
  EXPECT_THAT(sanitize_svg(out.file("plot.svg")), Succeeds());
}

// The area under the ROC curve (with tied scores across the classes) equals
// scikit-learn's.
TEST(StatRProgram, RocAreaMatchesAnIndependentComputation) {
  // The scores 0.9, 0.7 and 0.1 each occur in both classes. Over the 5 * 5 pairs of a yes and a
  // no, a win counts 1 and a tie one half: the yes scores bring 4.5, 4, 3.5, 2 and 0.5, in all
  // 14.5, so the area is 14.5 / 25 = 0.58. A curve that broke ties by row order could give another
  // area.
  const std::string table =
      "truth,score\nyes,0.9\nno,0.9\nyes,0.8\nyes,0.7\nno,0.7\nno,0.6\nyes,0.55\nno,0.2\nno,0."
      "1\nyes,0.1\n";
  auto out = render({.kind = "roc",
                     .x = 1,
                     .y = 2,
                     .data = table,
                     .options = options_with({{"positiveClass", "yes"}})});
  ASSERT_EQ(out.run.exit_code, 0) << out.run.stderr_text;
  const auto line = report_value(out.file("figure-report.md"), "AUC =");
  ASSERT_TRUE(line.has_value());
  // The program splits its input at white space and drops the first piece, the header, so no cell
  // of the table may contain a space.
  const std::string expected = python_oracle(
      "import sys\nfrom sklearn.metrics import roc_auc_score\n"
      "rows=[l.split(',') for l in sys.stdin.read().split()[1:]]\n"
      "print(repr(roc_auc_score([r[0]=='yes' for r in rows],[float(r[1]) for r in rows])))\n",
      table);
  // The tolerance is tight enough that the report has to print the area in nearly full double
  // precision; a value rounded to a few digits passes only when the area itself is that short.
  EXPECT_NEAR(std::stod(*line), std::stod(expected), 1e-12) << *line << " vs " << expected;
}

// Every component's explained share equals that of numpy's singular values
// of the standardised, and of the centred, features.
TEST(StatRProgram, PcaExplainedVarianceMatchesAnIndependentComputation) {
  const std::string table =
      "id,a,b,c,d\nr1,1,2.5,3,10\nr2,2,2.1,5,9\nr3,3,4.4,4,7\nr4,4,3.9,8,8\nr5,5,6.2,6,4\nr6,6,5.5,"
      "9,5\n";
  // The same text goes to R as the pcaScale option and to Python as its argument, so both sides
  // scale or both only centre.
  for (const std::string scale : {"TRUE", "FALSE"}) {
    SCOPED_TRACE(scale);
    auto out =
        render({.kind = "pca",
                .x = 1,
                .y = 2,
                .data = table,
                .options = options_with({{"heatmapColumns", "2,3,4,5"}, {"pcaScale", scale}})});
    ASSERT_EQ(out.run.exit_code, 0) << out.run.stderr_text;
    const auto line = report_value(out.file("figure-report.md"), "Explained variance:");
    ASSERT_TRUE(line.has_value());
    // The explained shares are the squared singular values divided by their sum. With ddof=1 the
    // deviations divide by n - 1, as R's do; this constant is common to all columns and cancels in
    // the shares.
    const std::string expected = python_oracle(
        "import sys, numpy as np\n"
        "rows=[l.split(',')[1:] for l in sys.stdin.read().split()[1:]]\n"
        "x=np.array(rows, dtype=float); x=x-x.mean(axis=0)\n"
        "x=x/x.std(axis=0, ddof=1) if sys.argv[1]=='TRUE' else x\n"
        "s=np.linalg.svd(x, compute_uv=False)**2\n"
        "print(' '.join(repr(v) for v in s/s.sum()))\n",
        table, scale);
    std::vector<double> reported;
    // The shares are separated by commas in the report. Spaces in their place let the stream read
    // one number after another, and reading stops at the first piece that is not a number.
    std::istringstream shares(std::regex_replace(*line, std::regex(","), " "));
    for (double v; shares >> v;) reported.push_back(v);
    std::vector<double> oracle;
    std::istringstream oracle_in(expected);
    for (double v; oracle_in >> v;) oracle.push_back(v);
    // Must stop the test on a difference, since the loop below indexes both lists by the oracle's
    // length. Six rows of four features give four shares.
    ASSERT_EQ(reported.size(), oracle.size()) << *line << " vs " << expected;
    for (std::size_t i = 0; i < oracle.size(); ++i) EXPECT_NEAR(reported[i], oracle[i], 1e-7) << i;
  }
}

// The heights of the bars R drew in the first colour of the "nature" palette
// (#228477) as rectangles, from left to right.
std::vector<double> svg_bar_heights(const std::string& svg) {
  // The percentages are the colour's bytes over 255: 34, 132 and 119 give 13.333333, 51.764706 and
  // 46.666667. The pattern takes the x and y of the path's first corner and the y of its third,
  // which lies diagonally opposite. It depends on how the SVG device writes fills and paths, so a
  // change there makes it find no bars. Being static, it is compiled once.
  static const std::regex bar(
      "fill:rgb\\(13\\.333333%,51\\.764706%,46\\.666667%\\);fill-opacity:1;\" "
      "d=\"M ([0-9.]+) ([0-9.]+) L [0-9.]+ [0-9.]+ L [0-9.]+ ([0-9.]+) L [0-9.]+ [0-9.]+ Z");
  std::vector<std::pair<double, double>> bars;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), bar); it != std::sregex_iterator();
       ++it) {
    // SVG y values grow downwards, so the first corner's y minus the opposite corner's is positive
    // for a path that starts at the foot of the bar.
    bars.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]) - std::stod((*it)[3]));
  }
  // Sorts by the x stored first in each pair, so the result does not depend on the order in which
  // the bars were written.
  std::sort(bars.begin(), bars.end());
  std::vector<double> heights;
  for (const auto& [x, height] : bars) heights.push_back(height);
  return heights;
}

// The intersections are counted exactly, the empty set included, and drawn
// largest first: the report's counts and the bars' heights match Python's
// count of the membership patterns.
TEST(StatRProgram, UpsetCountsMatchAnIndependentCount) {
  // Row r9 lacks a value and is left out, so 10 rows count. The pattern 1001 occurs four times,
  // 1100 and 0000 twice each, 1111 and 0010 once each: five intersections, with the empty set
  // among them.
  const std::string table =
      "id,a,b,c,d\nr1,1,0,0,1\nr2,1,1,0,0\nr3,0,0,0,0\nr4,1,0,0,1\nr5,1,1,1,1\nr6,1,0,0,1\n"
      "r7,0,0,0,0\nr8,1,1,0,0\nr9,0,1,,0\nr10,0,0,1,0\nr11,1,0,0,1\n";
  auto out = render({.kind = "upset",
                     .x = 1,
                     .y = 2,
                     .data = table,
                     .options = options_with({{"heatmapColumns", "2,3,4,5"}})});
  ASSERT_EQ(out.run.exit_code, 0) << out.run.stderr_text;
  // Joins each row's cells into a pattern such as 1001 and counts equal patterns. It prints the
  // number of rows, the number of patterns and then the counts from largest to smallest, here "10
  // 5 4 2 2 1 1".
  const std::string expected = python_oracle(
      "import sys, collections\n"
      "rows=[l.split(',')[1:] for l in sys.stdin.read().split()[1:]]\n"
      "rows=[r for r in rows if all(v!='' for v in r)]\n"
      "counts=sorted(collections.Counter(''.join(r) for r in rows).values(), reverse=True)\n"
      "print(len(rows), len(counts), *counts)\n",
      table);
  std::istringstream oracle(expected);
  int rows = 0, patterns = 0;
  oracle >> rows >> patterns;
  std::vector<double> counts;
  for (double v; oracle >> v;) counts.push_back(v);
  EXPECT_THAT(lines_of(out.file("figure-report.md")),
              ::testing::Contains("Rows: " + std::to_string(rows) +
                                  " Observed intersections: " + std::to_string(patterns)));
  // 11 is the number of data rows in the table above, so the expected line is "10 1".
  EXPECT_EQ(out.run.stdout_text, std::to_string(rows) + " " + std::to_string(11 - rows) + "\n");
  const auto heights = svg_bar_heights(out.file("plot.svg"));
  // Guards the indexing below, heights[0] included. It also requires that nothing but the
  // intersection bars is drawn as a rectangle in that colour.
  ASSERT_EQ(heights.size(), counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // The heights are in drawing units, so both sides are divided by their first bar: 4, 2, 2, 1,
    // 1 becomes 1, 0.5, 0.5, 0.25, 0.25. Bars drawn in another order than largest first fail here,
    // while the order among equal counts does not matter.
    EXPECT_NEAR(heights[i] / heights[0], counts[i] / counts[0], 1e-3) << i;
  }
}

}  // namespace
}  // namespace zelqa::figures
