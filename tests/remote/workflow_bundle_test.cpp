// The workflow catalogue and bundle the program stores: that they belong
// together (digests, entries, ids, run order, default steps), that the
// generator makes the same bytes every time and refuses a catalogue that
// breaks those rules, and that the step programs in the bundle take the
// arguments the catalogue declares for them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_strict.h"
#include "base/sha256.h"
#include "remote/compute/workflow_catalog.h"
#include "testing/files.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::compute {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

// Absolute path, so the child processes here do not depend on PATH to find their interpreter.
constexpr const char* kPython = "/usr/bin/python3";
// The one step id expected to have a null entry. It is taken out of the runnable set below, and
// adding it to an order must make the generator refuse.
constexpr const char* kEntrylessStep = "synteny_plot_revise";

// The result is a plain json, which keeps object members sorted by key. Checks on member order
// therefore parse with ordered_json instead.
json parse(std::string_view text) {
  return base::must(base::parse_json_strict(text), "the text reads as JSON");
}

std::string source_folder() { return testing::source_path("src/remote/workflows"); }

// The bundle unpacked into a folder, with the archive's list of entries
// (name, compression method, time, Unix mode) in archive order.
struct Unpacked {
  // Holds both bundle.zip and, beside it, the bundle folder it is extracted to, so the archive
  // never mixes with its own contents.
  testing::TempDir dir;
  json entries;
  fs::path root() const { return dir / "bundle"; }
};

// Method, time and mode are read from the archive's own records because extracting does not carry
// them all over to the files. The upper 16 bits of external_attr hold the Unix mode, and infolist
// keeps archive order.
constexpr const char* kUnpackScript = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    archive.extractall(sys.argv[2])
    print(json.dumps([{"name": i.filename, "method": i.compress_type, "time": list(i.date_time),
                       "mode": i.external_attr >> 16} for i in archive.infolist()]))
)";

// Returns void and fills `out` because gtest's ASSERT macros need a void function. A failed ASSERT
// leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void unpack(std::string_view bundle, Unpacked& out) {
  const fs::path zip = out.dir / "bundle.zip";
  testing::write_text(zip, bundle);
  const auto run =
      testing::run_process({kPython, "-B", "-c", kUnpackScript, zip.string(), out.root().string()});
  // Checked before parsing: a script that failed has printed no usable list, and its stderr tells
  // why.
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  out.entries = parse(run.stdout_text);
}

// Joins both step lists, nodes first, into copies. Since at() throws on an absent key, a workflow
// must carry both lists, even if one is empty.
std::vector<json> steps_of(const json& workflow) {
  std::vector<json> steps;
  for (const char* list : {"nodes", "extraNodes"}) {
    for (const auto& step : workflow.at(list)) steps.push_back(step);
  }
  return steps;
}

// The stored catalogue names the stored bundle by its digest, every entry
// file by its digest, and holds the ids, run order and default steps the
// runner relies on; the bundle's own copy of the catalogue and its digest
// list agree with them.
TEST(WorkflowBundle, CatalogueAndBundleBelongTogether) {
  const std::string_view text = workflow_catalog_text();
  const std::string_view bundle = workflow_bundle_bytes();
  const json catalog = parse(text);
  EXPECT_EQ(catalog["bundleSha256"], base::sha256_hex(bundle));
  // Compared as raw text because parsing would lose the indentation and the position of these
  // first members.
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 2,\n  \"archiveSha256\": \""))
      << text.substr(0, 80);
  // ordered_json keeps members as written; the sorted json above would give the same list for any
  // order.
  const ordered_json in_order = ordered_json::parse(text);
  std::vector<std::string> members;
  for (const auto& [key, _] : in_order.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"schemaVersion", "archiveSha256", "version",
                                               "workflows", "validationMode", "bundleSha256"}));
  // The same version is expected of each workflow below and in the generator's message for the
  // spatial case, so a new version has to be changed in all of these places.
  EXPECT_EQ(catalog["version"], "20261015.2");
  EXPECT_EQ(catalog["validationMode"], "execution_only");

  Unpacked unpacked;
  ASSERT_NO_FATAL_FAILURE(unpack(bundle, unpacked));
  std::vector<std::string> names;
  for (const auto& entry : unpacked.entries) {
    SCOPED_TRACE(entry.dump());
    names.push_back(entry["name"]);
    EXPECT_EQ(entry["method"], 8);  // deflate
    // The earliest time a zip entry can hold. A fixed time keeps the moment of the build out of
    // the bytes.
    EXPECT_EQ(entry["time"], (json{1980, 1, 1, 0, 0, 0}));
    // Octal: 0100000 marks a regular file and 0644 its permissions, so links and executable bits
    // fail here.
    EXPECT_EQ(entry["mode"], 0100644);
  }
  // Names are still in archive order here, so this checks the order of the entries themselves, not
  // that of a sorted copy.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // The archive's copy differs from the stored catalogue only where it
  // cannot name the archive it is in.
  json copy = parse(testing::read_text(unpacked.root() / "zelqa/catalog.json"));
  EXPECT_EQ(copy["bundleSha256"], nullptr);
  // Filling in the one member that may differ lets the next line compare everything else in a
  // single step.
  copy["bundleSha256"] = catalog["bundleSha256"];
  EXPECT_EQ(copy, catalog);

  // The digest list names every other entry with its digest.
  const std::string hashes_text = testing::read_text(unpacked.root() / "zelqa/source-hashes.json");
  const json hashes = parse(hashes_text);
  std::set<std::string> listed;
  for (const auto& name : names) {
    // Neither file can be listed: the list cannot hold its own digest, and the catalogue holds the
    // digest of the list as archiveSha256, so listing it would make a circle.
    if (name == "zelqa/catalog.json" || name == "zelqa/source-hashes.json") continue;
    listed.insert(name);
    // value() gives its default for a name that is not listed, so this reports a mismatch;
    // indexing a const json by an absent key is undefined.
    EXPECT_EQ(hashes.value(name, ""), base::sha256_hex(testing::read_text(unpacked.root() / name)))
        << name;
  }
  // The loop proved that each archived file is listed. Equal counts rule out the reverse, a listed
  // name with no file in the archive.
  EXPECT_EQ(hashes.size(), listed.size());
  // Closes the chain: the catalogue fixes the digest list, and the list fixes the files.
  EXPECT_EQ(catalog["archiveSha256"], base::sha256_hex(hashes_text));

  // Must be raised or lowered along with the catalogue. It also keeps the loop below from passing
  // over an empty list.
  ASSERT_EQ(catalog["workflows"].size(), 10U);
  const json registry =
      json::parse(testing::read_text(unpacked.root() / "zelqa_extensions" / "stages.json"));
  // Step id to the workflow that first used it. It lives outside the loop because ids must be
  // unique across the whole catalogue, not just within one workflow.
  std::map<std::string, std::string> owner;
  for (const auto& workflow : catalog["workflows"]) {
    const std::string id = workflow["id"];
    SCOPED_TRACE(id);
    EXPECT_EQ(workflow["version"], "20261015.2");
    EXPECT_EQ(workflow["status"], "available");
    std::set<std::string> ids;
    for (const auto& step : steps_of(workflow)) {
      const std::string step_id = step["id"];
      SCOPED_TRACE(step_id);
      // emplace leaves an existing pair alone, so on a duplicate the message still names the
      // earlier workflow.
      EXPECT_TRUE(owner.emplace(step_id, id).second) << "also a step of " << owner[step_id];
      ids.insert(step_id);
      if (step_id == kEntrylessStep) {
        EXPECT_EQ(step["entry"], nullptr);
      } else {
        ASSERT_TRUE(step["entry"].is_string());
      }
      // The is_string test comes first because get<std::string>() throws on a null entry.
      const bool exists = step["entry"].is_string() &&
                          fs::is_regular_file(unpacked.root() / step["entry"].get<std::string>());
      // The stage runner runs only the stages its registry names; the older
      // omics entry only those its own declaration names.
      if (step["entry"] == "zelqa_extensions/run_stage.py") {
        // Steps with this entry share one program file, so the file being there says nothing about
        // a single stage; its id must be a key of the registry too.
        EXPECT_EQ(step["entryPresent"], exists && registry.contains(step_id));
      } else if (step["entry"] == "cli/run_omics.py") {
        // Checked in one direction only: a step marked present needs its file, but a file may be
        // there while the step is marked absent.
        EXPECT_TRUE(exists || step["entryPresent"] == false);
      } else {
        EXPECT_EQ(step["entryPresent"], exists);
      }
      EXPECT_EQ(step["status"], step["entryPresent"] == true ? "available" : "missing_source");
      // The digest follows the file, not entryPresent. A step of the stage runner that is not in
      // the registry has status missing_source and still carries the digest of the runner's file.
      if (exists) {
        EXPECT_EQ(step["sourceSha256"], base::sha256_hex(testing::read_text(
                                            unpacked.root() / step["entry"].get<std::string>())));
      } else {
        EXPECT_EQ(step["sourceSha256"], nullptr);
      }
    }
    std::set<std::string> runnable = ids;
    runnable.erase(kEntrylessStep);
    const std::vector<std::string> order = workflow["order"];
    // Comparing sets finds lacking and foreign steps but hides repeats: the order a, b, b equals
    // the set {a, b}. The size check below catches that, 3 against 2.
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), runnable);
    EXPECT_EQ(order.size(), runnable.size()) << "a step is named twice in the order";
    // Tested against all ids rather than the runnable ones, so the step without an entry may be a
    // default step.
    for (const auto& step : workflow["defaultSteps"]) EXPECT_TRUE(ids.contains(step)) << step;
  }
}

// Runs the make_bundle.py that lies in `source`, so a changed copy of the sources is built by its
// own copy of the generator. Returns the exit code, and stderr when `error` is given.
int run_generator(const fs::path& source, const fs::path& out, std::string* error = nullptr) {
  const auto run = testing::run_process({kPython, "-B", source.string() + "/make_bundle.py",
                                         "--source", source.string(), "--out-dir", out.string()});
  if (error != nullptr) *error = run.stderr_text;
  return run.exit_code;
}

// Two runs of the generator into two folders give the same bytes, and they
// are the bytes the program stores.
TEST(WorkflowBundle, TwoBuildsGiveTheSameBytes) {
  testing::TempDir first, second;
  std::string error;
  ASSERT_EQ(run_generator(source_folder(), first.path(), &error), 0) << error;
  ASSERT_EQ(run_generator(source_folder(), second.path(), &error), 0) << error;
  for (const char* name : {"workflow_catalog.json", "workflow_bundle.zip"}) {
    SCOPED_TRACE(name);
    const std::string bytes = testing::read_text(first / name);
    // Two empty files would compare equal and prove nothing.
    ASSERT_FALSE(bytes.empty());
    // A plain == inside EXPECT_TRUE keeps a failure from printing the whole archive, as EXPECT_EQ
    // would.
    EXPECT_TRUE(bytes == testing::read_text(second / name));
  }
  // Ties the stored copies to the sources: after a change to the sources that alters the output,
  // this fails until the program stores the new bytes.
  EXPECT_TRUE(testing::read_text(first / "workflow_catalog.json") == workflow_catalog_text());
  EXPECT_TRUE(testing::read_text(first / "workflow_bundle.zip") == workflow_bundle_bytes());
}

// Runs the generator over a copy of the sources changed by `change`; answers
// what it said on its way out, failing the test unless it refused and wrote
// nothing.
std::string refusal(const std::function<void(const fs::path&)>& change) {
  testing::TempDir dir;
  const fs::path source = dir / "workflows";
  fs::copy(source_folder(), source, fs::copy_options::recursive);
  change(source);
  std::string error;
  // An uncaught Python exception also ends with exit code 1, so callers must check the returned
  // message as well. EXPECT is used because ASSERT cannot leave a function that returns a value.
  EXPECT_EQ(run_generator(source, dir / "out", &error), 1);
  EXPECT_FALSE(fs::exists(dir / "out" / "workflow_bundle.zip"));
  return error;
}

// The generator refuses sources that break the catalogue's rules, naming the
// workflow and what is wrong, and writes nothing.
TEST(WorkflowBundle, GeneratorRefusesBrokenCatalogues) {
  using Change = std::function<void(ordered_json&)>;
  // `file` is the catalogue file's name without .json, `change` edits its parsed content, and
  // `message` is a part of the expected stderr.
  struct Case {
    std::string file;
    Change change;
    std::string message;
  };
  // The explicit reference return type matters: without it the lambda would return a copy and the
  // edits would be lost.
  const auto first_node = [](ordered_json& w) -> ordered_json& { return w["nodes"][0]; };
  // A declared argument of any step, by its key.
  const auto argument_of = [](ordered_json& w, const std::string& key) -> ordered_json& {
    for (auto& step : w["nodes"]) {
      for (auto& argument : step["arguments"]) {
        if (argument["key"] == key) return argument;
      }
    }
    // There is no element to refer to, so it throws; a case whose argument was renamed in the
    // catalogue then fails instead of changing nothing.
    throw std::runtime_error("no argument " + key);
  };
  // The cases lean on the real catalogue. For example, dropping the last step of atacseq's order
  // gives the expected message only while that step is atacseq_report, so catalogue edits may need
  // matching edits here.
  const std::vector<Case> cases = {
      {"rnaseq", [&](ordered_json& w) { first_node(w)["id"] = "identify"; },
       "the step id identify is already used by gene_family"},
      {"atacseq", [](ordered_json& w) { w["order"].erase(w["order"].size() - 1); },
       "order lacks the steps: atacseq_report"},
      {"gene_family", [](ordered_json& w) { w["order"].push_back(kEntrylessStep); },
       "order holds what is no runnable step: synteny_plot_revise"},
      {"atacseq", [](ordered_json& w) { w["order"].push_back(w["order"][0]); },
       "order names a step twice"},
      {"methylseq", [](ordered_json& w) { w["defaultSteps"].push_back("rnaseq_qc"); },
       "defaultSteps names steps of no workflow step: rnaseq_qc"},
      {"easygs_genomic_prediction", [&](ordered_json& w) { first_node(w)["entry"] = nullptr; },
       "entry must be a text"},
      {"spatial", [](ordered_json& w) { w["version"] = "20261015.1"; },
       "version must be '20261015.2'"},
      {"singlecell", [&](ordered_json& w) { first_node(w)["status"] = "available"; },
       "status is computed by the build"},
      {"chipseq", [&](ordered_json& w) { first_node(w)["entry"] = "../main.nf"; },
       "must be a relative path inside the bundle"},
      {"cutandrun", [&](ordered_json& w) { first_node(w)["contract"]["workflow"] = "atacseq"; },
       "contract names the workflow 'atacseq'"},
      {"metagenome",
       [](ordered_json& w) {
         // Indexing with a new key adds it, and the nested pairs become an object with the members
         // steps and artifact.
         w["nodes"][3]["autoInputs"]["unknown"] = {{"steps", {"metagenome_merge"}},
                                                   {"artifact", "a.tsv"}};
       },
       "autoInputs unknown is no configuration property"},
      {"rnaseq", [&](ordered_json& w) { argument_of(w, "max_intron_length")["minimum"] = "20"; },
       "minimum is given only as a number, for a number"},
      {"rnaseq", [&](ordered_json& w) { argument_of(w, "max_intron_length")["maximum"] = -1; },
       "the default is outside the maximum"},
      {"rnaseq", [&](ordered_json& w) { argument_of(w, "sample_config")["minimum"] = 1; },
       "minimum is given only as a number, for a number"},
      {"rnaseq", [&](ordered_json& w) { argument_of(w, "genome_fasta")["format"] = "directory-path"; },
       "format is given only as one of ['file-path'], for a text"},
      {"rnaseq", [&](ordered_json& w) { argument_of(w, "max_intron_length")["format"] = "file-path"; },
       "format is given only as one of ['file-path'], for a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.message);
    // Narrows refusal's change of a whole folder to one workflow file: read, edit, write back.
    const std::string error = refusal([&](const fs::path& source) {
      const fs::path file = source / "catalog" / (c.file + ".json");
      // ordered_json keeps the member order, so the rewritten file differs in content only by the
      // case's own change.
      ordered_json workflow = ordered_json::parse(testing::read_text(file));
      c.change(workflow);
      testing::write_text(file, workflow.dump(2));
    });
    // Both parts are needed: the right reason given for the wrong file would not help whoever
    // edits the catalogue.
    EXPECT_THAT(error, HasSubstr("catalog/" + c.file + ".json"));
    EXPECT_THAT(error, HasSubstr(c.message));
  }

  // For faults that an edit of one parsed workflow cannot express, such as a file that is gone, a
  // link, or a key given twice.
  struct TreeCase {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string message;
  };
  for (const TreeCase& c : std::vector<TreeCase>{
           {"the build's own folder",
            [](const fs::path& s) { testing::write_text(s / "bundle/zelqa/x.json", "{}"); },
            "bundle/zelqa/x.json: the folder zelqa/ is written by the build"},
           {"a link",
            [](const fs::path& s) {
              // The link is made only in the temporary copy. It has to be refused for being a
              // link, whatever it points to.
              fs::create_symlink("/etc/passwd", s / "bundle/gfa_core/passwd");
            },
            "bundle/gfa_core/passwd: only plain files may be in the bundle"},
           {"a missing workflow", [](const fs::path& s) { fs::remove(s / "catalog/rnaseq.json"); },
            "catalog/rnaseq.json: missing"},
           {"a repeated key",
            [](const fs::path& s) {
              // Written as raw text because a parsed object cannot hold the same key twice.
              testing::write_text(s / "catalog/rnaseq.json", "{\"id\": 1, \"id\": 2}");
            },
            "the key 'id' is given twice"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(refusal(c.change), HasSubstr(c.message));
  }
}

// Every command-line step whose code is in the bundle accepts each flag the
// catalogue declares for it (its own --help lists them), and the bundle's
// Python programs and library keep to Python 3.9's grammar.
TEST(WorkflowBundle, StepProgramsTakeTheirDeclaredArguments) {
  Unpacked unpacked;
  ASSERT_NO_FATAL_FAILURE(unpack(workflow_bundle_bytes(), unpacked));
  const json catalog = parse(workflow_catalog_text());
  // Finds the flag as a whole word. Searching for --min, the hit in "--min-length" is dropped
  // because a '-' follows it, and the search goes on one character later; "[--min MIN]" counts,
  // with '[' before and a space after.
  const auto flag_listed = [](const std::string& help, const std::string& flag) {
    const auto flag_char = [](char c) {
      // The cast is needed because isalnum is undefined for negative values, which a char from
      // non-ASCII help text can have.
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    };
    for (auto at = help.find(flag); at != std::string::npos; at = help.find(flag, at + 1)) {
      const bool starts = at == 0 || !flag_char(help[at - 1]);
      const bool ends = at + flag.size() == help.size() || !flag_char(help[at + flag.size()]);
      if (starts && ends) return true;
    }
    return false;
  };
  // Several steps may share one entry, so each program is started once and its help text is used
  // again for the others.
  std::map<std::string, std::string> helps;  // entry -> its help text
  for (const auto& workflow : catalog["workflows"]) {
    for (const auto& step : steps_of(workflow)) {
      // Other kinds of step are not run as commands here, and a step whose entry is absent has no
      // program to ask.
      if (step["kind"] != "cli" || step["entryPresent"] != true) continue;
      const std::string entry = step["entry"];
      SCOPED_TRACE(step["id"].get<std::string>() + " (" + entry + ")");
      if (!helps.contains(entry)) {
        // Python puts the script's own folder on its search path, not the bundle's root, so
        // PYTHONPATH lets programs import the bundle's packages. The bytecode variable also
        // reaches any Python the program starts itself, which -B does not.
        const auto run = testing::run_process(
            {kPython, "-B", (unpacked.root() / entry).string(), "--help"},
            {.env = {{"PYTHONPATH", unpacked.root().string()}, {"PYTHONDONTWRITEBYTECODE", "1"}}});
        // Not fatal, so one broken program does not hide the results of the rest.
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        helps[entry] = run.stdout_text;
      }
      for (const auto& argument : step["arguments"]) {
        for (const auto& flag : argument["flags"]) {
          EXPECT_TRUE(flag_listed(helps[entry], flag.get<std::string>()))
              << argument["key"] << ": " << flag << " is not accepted";
        }
      }
    }
  }

  // Parses each file without running or importing it. Syntax errors are printed as they are found
  // and do not change the exit code; the count comes last.
  constexpr const char* kGrammarScript = R"(
import ast, pathlib, sys
root = pathlib.Path(sys.argv[1])
count = 0
for folder in ("cli", "gfa_core", "zelqa_upstream"):
    for path in sorted((root / folder).rglob("*.py")):
        count += 1
        try:
            ast.parse(path.read_bytes(), filename=str(path.relative_to(root)), feature_version=(3, 9))
        except SyntaxError as error:
            print("%s:%s: %s" % (path.relative_to(root), error.lineno, error.msg))
print("parsed", count)
)";
  const auto run =
      testing::run_process({kPython, "-B", "-c", kGrammarScript, unpacked.root().string()});
  // Exit code 0 only says that the script ran to its end; what it found is in its output.
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  // Since errors are printed before the count, the output starts with "parsed " only if there were
  // none. One bad file puts its path first and fails the match, and the message then shows the
  // whole list.
  EXPECT_THAT(run.stdout_text, ::testing::StartsWith("parsed ")) << "files outside Python 3.9:\n"
                                                                 << run.stdout_text;
  // rglob finds nothing in a folder without Python files, so a changed bundle layout could
  // otherwise pass with no file parsed.
  EXPECT_NE(run.stdout_text, "parsed 0\n");
}

}  // namespace
}  // namespace zelqa::remote::compute
