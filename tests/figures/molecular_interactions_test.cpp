// The interaction analysis on this computer: interpreters the user names
// (small stand-in programs that print records, errors, tracebacks, too much,
// or hang), a stand-in uv, and the real analysis program run by the system's
// Python over stand-in ProLIF and RDKit modules (tests/figures/interaction_standins).
#include "figures/molecular_interactions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/processes.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FailsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A protein of two residues with hydrogens, and two poses: the first touches
// ALA1 once; the second, untitled, touches GLY2's oxygen twice with carbon
// and gives it one hydrogen bond.
constexpr char kProtein[] =
    "ATOM      1  CA  ALA A   1       0.000   0.000   0.000  1.00  0.00           C\n"
    "ATOM      2  HA  ALA A   1       1.000   0.000   0.000  1.00  0.00           H\n"
    "ATOM      3  O   GLY A   2      10.000   0.000   0.000  1.00  0.00           O\n"
    "ATOM      4  H   GLY A   2      10.000   1.000   0.000  1.00  0.00           H\n"
    "END\n";

// Formats an atom line of the V2000 table: three coordinates ten characters wide with four
// decimals, then the symbol padded to three. The columns are fixed, so a changed width would shift
// what a reader takes as coordinates or symbol.
std::string sdf_atom(double x, double y, double z, const char* symbol) {
  char line[128];
  std::snprintf(line, sizeof line, "%10.4f%10.4f%10.4f %-3s 0  0  0  0  0  0  0  0  0  0  0  0\n",
                x, y, z, symbol);
  return line;
}

struct Atom {
  double x, y, z;
  const char* symbol;
};

// Builds one SDF record without bonds: title, program line, empty comment line, counts, atoms, end
// marks. `three_d` changes just the 3D or 2D mark in the program line, not the coordinates, so a
// test can declare a pose flat on its own. The count is padded to three characters, which holds up
// to 999 atoms.
std::string sdf_record(std::string_view title, const std::vector<Atom>& atoms,
                       bool three_d = true) {
  std::string record(title);
  record += three_d ? "\n     RDKit          3D\n\n" : "\n     RDKit          2D\n\n";
  char counts[64];
  std::snprintf(counts, sizeof counts, "%3zu  0  0  0  0  0  0  0  0  0999 V2000\n", atoms.size());
  record += counts;
  for (const auto& atom : atoms) record += sdf_atom(atom.x, atom.y, atom.z, atom.symbol);
  record += "M  END\n$$$$\n";
  return record;
}

// The spaces around "dock-a" and the empty second title are deliberate: the record is expected to
// trim the one and to number the other "姿势 2". In the second pose the carbons lie at z 3 and -3
// around the oxygen at (10, 0, 0), so both are 3.0 away.
const std::string kLigand = sdf_record("  dock-a  ", {{0, 0, 3, "C"}, {0, 0, 4, "H"}}) +
                            sdf_record("", {{10, 0, 3, "C"}, {10, 0, -3, "C"}, {10, 0, 1.5, "H"}});

class MolecularInteractions : public ::testing::Test {
 protected:
  // An executable file in the test's folder.
  fs::path program(const std::string& name, const std::string& text) {
    // The file is started directly, so `text` must begin with a "#!" line. Using a name again
    // writes over the earlier program, which the table tests do on each round.
    const fs::path path = temp_ / name;
    testing::write_text(path, text);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // An interpreter that runs the system's Python over the stand-in modules.
  fs::path standin_python() {
    return program("python", "#!/bin/sh\nPYTHONDONTWRITEBYTECODE=1 PYTHONPATH='" +
                                 testing::source_path("tests/figures/interaction_standins") +
                                 "' exec /usr/bin/python3 \"$@\"\n");
  }

  // Fills in the structures just where the body has no such member. A member of the wrong type,
  // such as "protein": 5, stays as it is, so refusals can be tested. An empty `{}` arrives as null
  // and becomes an object at the first assignment.
  base::Result<json> run(json body) {
    if (!body.contains("protein")) body["protein"] = kProtein;
    if (!body.contains("ligand")) body["ligand"] = kLigand;
    return molecular_interactions(services_, body);
  }

  base::Result<json> run_with(const fs::path& python, json body = json::object()) {
    body["python"] = python.string();
    return run(std::move(body));
  }

  // Reads the log afresh, oldest line first. A line that is not whole JSON makes the parser throw,
  // which fails the test.
  std::vector<json> audit_lines() const {
    std::vector<json> lines;
    std::istringstream text(testing::read_text(temp_ / "logs" / "drawing-audit.jsonl"));
    for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));
    return lines;
  }

  // Declared before `services_`, whose paths are made from it: members are initialised in the
  // order of declaration.
  testing::TempDir temp_;
  // With no servers the run stays on this computer. The uv path names a file that is not there, so
  // a test that needs uv has to put its own program in its place.
  InteractionServices services_{.logs = temp_ / "logs",
                                .servers = nullptr,
                                .uv = temp_ / "no-uv",
                                .time_limit = std::chrono::seconds(60)};
};

// The real program over the stand-in libraries: the record, every occurrence
// counted, hydrogen bonds without a distance, and nothing the libraries print
// on standard output spoils it.
TEST_F(MolecularInteractions, RecordOfTheProgramOverTheLibraries) {
  // A full pass through the native side and the Python program. The expected hashes are those of
  // the exact texts sent, including the spaces in the first title.
  const auto result = run_with(standin_python());
  ASSERT_THAT(result, testing::Succeeds());
  const json& record = *result;
  EXPECT_EQ(record["format"], "zelqa-interactions");
  EXPECT_EQ(record["version"], 1);
  EXPECT_EQ(record["engine"], "ProLIF");
  EXPECT_EQ(record["engineVersion"], "2.1.0+standin");
  EXPECT_EQ(record["proteinSha256"], base::sha256_hex(kProtein));
  EXPECT_EQ(record["ligandSha256"], base::sha256_hex(kLigand));
  EXPECT_EQ(record["note"],
            "按输入结构、质子化状态与 ProLIF 几何规则识别；不代表结合亲和力或实验验证。");
  // Stops here on a wrong count, since the lines below index both poses. Rows are compared as
  // parsed JSON, so member order and line breaks in the expected text do not matter. Atom numbers
  // start at 0 in the input's order: the glycine oxygen, third in the protein, is 2.
  ASSERT_EQ(record["poses"].size(), 2u);
  const json& first = record["poses"][0];
  EXPECT_EQ(first["index"], 0);
  EXPECT_EQ(first["name"], "dock-a");
  EXPECT_EQ(first["rows"], json::parse(R"([{"atoms":{"ligand":[0],"protein":[0]},"distance":3.0,
      "ligand":"UNL1","residue":"ALA1.A","type":"VdWContact"}])"));
  // Drawn without hydrogens, flat.
  EXPECT_THAT(first["ligandSvg"].get<std::string>(), HasSubstr("atoms 1 hydrogens 0 flat True"));
  EXPECT_THAT(first["ligandSvg"].get<std::string>(), HasSubstr("width='420px' height='300px'"));
  const json& second = record["poses"][1];
  EXPECT_EQ(second["index"], 1);
  EXPECT_EQ(second["name"], "姿势 2");
  EXPECT_EQ(second["rows"], json::parse(R"([
      {"atoms":{"ligand":[0],"protein":[2]},"distance":3.0,"ligand":"UNL1","residue":"GLY2.A","type":"VdWContact"},
      {"atoms":{"ligand":[1],"protein":[2]},"distance":3.0,"ligand":"UNL1","residue":"GLY2.A","type":"VdWContact"},
      {"atoms":{"ligand":[2],"protein":[2]},"distance":null,"ligand":"UNL1","residue":"GLY2.A","type":"HBDonor"}])"));
}

// The program's own refusals reach the user behind "相互作用分析未完成：".
TEST_F(MolecularInteractions, ProgramRefusesStructuresItCannotAnalyse) {
  // Each case is meant to break one rule, with the other structure left acceptable, so that the
  // text names the rule under test.
  const std::string without_h =
      "ATOM      1  CA  ALA A   1       0.000   0.000   0.000  1.00  0.00           C\n";
  const std::string pose = sdf_record("p", {{0, 0, 3, "C"}, {0, 0, 4, "H"}});
  std::string many;
  for (int i = 0; i < 51; ++i) many += pose;
  // Lines cut after the coordinates, so that 60,001 atoms stay below the body's limit.
  std::string huge_protein;
  // A line is 55 bytes with its line feed, which makes 3,300,055 bytes in all. Full lines of 79
  // bytes, as in kProtein, would make 4,740,079.
  for (int i = 0; i < 60001; ++i) {
    huge_protein += "ATOM      1  H   ALA A   1       0.000   0.000   0.000\n";
  }
  // The 501 carbons exceed 500 whether or not hydrogens are counted. The hydrogen added after them
  // keeps the missing-hydrogen rule from being the one that answers.
  std::vector<Atom> large(501, Atom{0, 0, 3, "C"});
  large.push_back({0, 0, 4, "H"});
  // `error` is the program's own text without the prefix, which the loop adds. Poses are numbered
  // from 1 in these texts, unlike "index" in the record, and the faulty pose often stands second
  // to show that the number follows its position.
  struct Case {
    const char* name;
    std::string protein;
    std::string ligand;
    const char* error;
  } cases[] = {
      {"blank protein", " \n", kLigand, "请导入已加氢的蛋白 PDB 和含真实三维坐标的配体 SDF。"},
      {"protein without hydrogen", without_h, kLigand,
       "蛋白缺少显式氢原子。请先完成结构加氢和质子化，再分析相互作用。原文件未修改。"},
      {"protein of 60,001 atoms", huge_protein, kLigand, "结构过大，请提取所需蛋白链再分析。"},
      {"51 poses", kProtein, many, "请提供 1–50 个 SDF 对接姿势。"},
      {"unreadable second pose", kProtein, pose + "broken\n\n\nnot counts\n$$$$\n",
       "第 2 个姿势无法读取，请检查 SDF 键级和结构。"},
      {"large ligand", kProtein, sdf_record("big", large), "配体超过 500 个原子，请缩小输入。"},
      {"flat pose", kProtein, pose + sdf_record("flat", {{0, 0, 0, "C"}, {1, 0, 0, "H"}}, false),
       "第 2 个姿势不是三维结构，不能作为对接结果分析。"},
      {"ligand without hydrogen", kProtein, sdf_record("c", {{0, 0, 3, "C"}}),
       "第 1 个配体缺少显式氢原子，请先加氢并保留对接坐标。"},
      {"coordinate not finite", kProtein,
       sdf_record("n", {{0, 0, 3, "C"}, {0, 0, 4, "H"}}) +
           "n2\n     RDKit          3D\n\n  2  0  0  0  0  0  0  0  0  0999 V2000\n"
           "       nan    0.0000    3.0000 C   0  0\n    0.0000    0.0000    4.0000 H   0  0\nM  "
           "END\n$$$$\n",
       "结构坐标包含无效数值。"},
  };
  const fs::path python = standin_python();
  for (const auto& c : cases) {
    EXPECT_THAT(run_with(python, {{"protein", c.protein}, {"ligand", c.ligand}}),
                FailsWith(std::string("相互作用分析未完成：") + c.error))
        << c.name;
  }
}

// What the native side makes of interpreters that answer in every way but
// the right one.
TEST_F(MolecularInteractions, AnswersOfNamedInterpreters) {
  // The text is 2,970 bytes long, so the expected tail of 1,200 drops its first 1,770 and keeps
  // the line that names the missing module. It is plain ASCII, so the cut cannot split a
  // character, and it has no closing line feed that trimming could remove.
  std::string traceback = "Traceback (most recent call last):\n";
  for (int i = 0; i < 100; ++i)
    traceback += "  File \"x.py\", line " + std::to_string(i) + ", in f\n";
  traceback += "ModuleNotFoundError: No module named 'prolif'";
  testing::write_text(temp_ / "traceback.txt", traceback);
  const std::string tail = traceback.substr(traceback.size() - 1200);
  // The scripts answer in shell. An "error" member gives the same text with status 0 and 1, so the
  // record counts before the exit status. The 4,000,001 spaces are no JSON either; the expected
  // text shows that size is judged before the content is read.
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // empty: succeeds
  } cases[] = {
      {"plain record",
       "printf '  "
       "{\"format\":\"zelqa-interactions\",\"format\":\"zelqa-interactions\",\"poses\":[]}\\n'",
       ""},
      {"error with status 0", "echo '{\"error\":\"坏了\"}'", "相互作用分析未完成：坏了"},
      {"error with status 1", "echo '{\"error\":\"坏了\"}'; exit 1", "相互作用分析未完成：坏了"},
      {"one letter short", "echo '{\"format\":\"zelqa-interaction\"}'", "分析结果格式无效"},
      {"not an object", "echo '[1]'", "分析结果格式无效"},
      {"not JSON", "echo 'Segmentation fault'", "分析结果不完整，请检查环境后重试"},
      {"traceback only", "cat '" + (temp_ / "traceback.txt").string() + "' >&2; exit 1",
       "分析环境未能运行：" + tail},
      {"nothing at all", "exit 0", "分析环境未能运行："},
      {"output at the cap", "head -c 4000001 /dev/zero | tr '\\0' ' '", "结果过大，请减少姿势数"},
      {"output far past the cap", "head -c 9000000 /dev/zero | tr '\\0' ' '",
       "结果过大，请减少姿势数"},
  };
  for (const auto& c : cases) {
    // The script reads its input to the end before it answers, so the sender is not left writing
    // to a pipe that has been closed.
    const fs::path python = program("stub", "#!/bin/sh\ncat >/dev/null\n" + c.script + "\n");
    const auto result = run_with(python);
    if (c.error.empty()) {
      EXPECT_THAT(result, testing::Succeeds()) << c.name;
    } else {
      EXPECT_THAT(result, FailsWith(c.error)) << c.name;
    }
  }
  // Failed and successful runs alike leave one line, so the log holds as many lines as the table
  // has cases.
  EXPECT_EQ(audit_lines().size(), std::size(cases));
}

// Results may come compressed; each fault of that form has its own text.
TEST_F(MolecularInteractions, CompressedResults) {
  // Takes a Python expression for the bytes, not the bytes themselves, and returns a program that
  // compresses them and prints the wrapped result. Reading standard input first takes in the
  // request.
  const auto packed = [](const std::string& python_bytes) {
    return "import gzip,base64,json,sys\nsys.stdin.read()\nprint(json.dumps({'compressed': "
           "base64.b64encode(gzip.compress(" +
           python_bytes + ")).decode()}))\n";
  };
  // A gzip stream ends in 8 bytes of checksum and length, so cutting 12 also removes compressed
  // data. The 4,000,001 spaces shrink to very little when packed, so that case passes just when
  // the size is measured after unpacking.
  struct Case {
    const char* name;
    std::string program;
    std::string error;
  } cases[] = {
      {"record", packed("'{\"format\":\"zelqa-interactions\",\"k\":\"蛋白\"}'.encode('utf-8')"),
       ""},
      {"refusal inside", packed("b'{\"error\":\"no\"}'"), "相互作用分析未完成：no"},
      {"not Base64", "print('{\"compressed\": \"@@@\"}')\n", "结果传输不完整"},
      {"not gzip", "print('{\"compressed\": \"aGVsbG8=\"}')\n", "结果解压失败"},
      {"cut short",
       "import gzip,base64\nb=gzip.compress(b'{}'*100)[:-12]\n"
       "print('{\"compressed\": \"%s\"}' % base64.b64encode(b).decode())\n",
       "结果解压失败"},
      {"not JSON inside", packed("b'{nope'"), "结果内容无效"},
      {"too large inside", packed("b' ' * 4000001"), "结果过大，请减少姿势数"},
  };
  for (const auto& c : cases) {
    // The system runs the file named after "#!" with this script's path first, so the "-c" and
    // program text that follow are mere arguments to the script and are not run.
    const fs::path python = program("packer", "#!/usr/bin/python3\n" + c.program);
    const auto result = run_with(python);
    if (c.error.empty()) {
      ASSERT_THAT(result, testing::Succeeds()) << c.name;
      EXPECT_EQ((*result)["k"], "蛋白");
    } else {
      EXPECT_THAT(result, FailsWith(c.error)) << c.name;
    }
  }
}

// The interpreter gets "-c" and the program, the analysis input on standard
// input and PYTHONIOENCODING; without one, uv prepares the environment.
TEST_F(MolecularInteractions, CommandLinesAndInput) {
  const fs::path seen = temp_ / "seen";
  // Notes arguments, encoding variable and input in three files, then prints the smallest record
  // that is accepted. Arguments end in a NUL because the program text among them has line breaks
  // of its own.
  const std::string recorder = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                               seen.string() + ".args'\necho \"$PYTHONIOENCODING\" > '" +
                               seen.string() + ".env'\ncat > '" + seen.string() +
                               ".in'\necho '{\"format\":\"zelqa-interactions\"}'\n";
  const auto args = [&] {
    std::vector<std::string> list;
    std::istringstream text(testing::read_text(seen.string() + ".args"));
    for (std::string arg; std::getline(text, arg, '\0');) list.push_back(arg);
    return list;
  };
  // The quote, the space and the $( ) would be split or carried out by a shell that read this path
  // as text. It has to reach the system as a single argument.
  const fs::path python = program("py ' $(touch x)", recorder);
  ASSERT_THAT(
      run_with(python,
               {{"protein", "P\n"}, {"ligand", "L\n"}, {"python", "  " + python.string() + "\t"}}),
      testing::Succeeds());
  EXPECT_EQ(args(), (std::vector<std::string>{"-c", std::string(interaction_script())}));
  EXPECT_EQ(testing::read_text(seen.string() + ".env"), "utf-8\n");
  // The input holds the structures and the "compress" flag; the interpreter's path is not passed
  // on to the program.
  EXPECT_EQ(json::parse(testing::read_text(seen.string() + ".in")),
            json({{"compress", false}, {"ligand", "L\n"}, {"protein", "P\n"}}));
  EXPECT_FALSE(fs::exists(temp_ / "x"));

  services_.uv = program("uv", recorder);
  // Null, blank text and a value that is not text all count as no interpreter named. The old
  // argument file is removed before each run so that it cannot stand in for a call that did not
  // happen.
  for (const json& none : {json(nullptr), json("   "), json(12)}) {
    fs::remove(seen.string() + ".args");
    ASSERT_THAT(run({{"python", none}}), testing::Succeeds()) << none;
    EXPECT_EQ(args(),
              (std::vector<std::string>{"run", "--no-project", "--python", "3.12", "--with",
                                        "prolif==2.1.0", "--with", "rdkit==2025.9.6", "python",
                                        "-c", std::string(interaction_script())}));
  }

  EXPECT_THAT(run_with(temp_ / "missing-python"),
              FailsWith("无法启动分析环境，请检查 Python 路径或软件安装"));
}

// A run that passes its limit ends with its whole process group: uv and the
// Python below it.
TEST_F(MolecularInteractions, TimeOutEndsTheWholeRun) {
  // Long enough for the stand-in to start its children and note them on a
  // loaded machine before the limit ends it.
  services_.time_limit = std::chrono::seconds(5);
  const fs::path pids = temp_ / "pids";
  // Starts a Python and a `sleep` in the background, writes their process ids and its own, then
  // waits. Without `wait` the script would end by itself and the limit would not be what stops it.
  services_.uv =
      program("uv", "#!/bin/sh\n/usr/bin/python3 -c 'import time; time.sleep(600)' &\necho $! > '" +
                        pids.string() + "'\nsleep 600 &\necho $! >> '" + pids.string() +
                        "'\necho $$ >> '" + pids.string() + "'\nwait\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(run({}), FailsWith("计算等待超时，请检查环境进程后再重试，避免重复提交"));
  // The children inherit the output pipe and sleep for 600 seconds. Returning within 60 shows that
  // the run does not wait for them to close it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  std::istringstream text(testing::read_text(pids));
  int count = 0;
  for (pid_t pid; text >> pid; ++count) EXPECT_TRUE(testing::process_ends_within(pid)) << pid;
  // Guards the loop above: with an empty file it would check no process and still pass.
  EXPECT_EQ(count, 3);
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["success"], false);
}

// Requests refused before the run add no audit line; every run adds one,
// with its members in their order.
TEST_F(MolecularInteractions, AuditLines) {
  const std::string long_path(8193, 'p');
  // 8,193 bytes is one more than the longest path accepted below. The second path needs its length
  // of 18 given, since a plain C string would end at the NUL and leave the valid
  // "/usr/bin/python3".
  for (const json& python : {json(long_path), json(std::string("/usr/bin/python3\0x", 18))}) {
    EXPECT_THAT(run({{"python", python}}), FailsWith("环境路径无效"));
  }
  EXPECT_THAT(run({{"protein", 5}}), FailsWith("绘图内容无效"));
  EXPECT_THAT(run({{"ligand", std::string(1'000'001, 'x')}}), FailsWith("绘图内容过大"));
  // This must stay ahead of the first real run in the test, which creates the log.
  EXPECT_FALSE(fs::exists(temp_ / "logs" / "drawing-audit.jsonl"));

  // A path of 8,192 bytes passes the check; it cannot start.
  EXPECT_THAT(run({{"python", "/" + std::string(8191, 'p')}}),
              FailsWith(HasSubstr("无法启动分析环境")));
  // The pause of 1.2 seconds makes the whole-second duration in the log at least 1.
  const fs::path ok = program(
      "ok", "#!/bin/sh\ncat >/dev/null; sleep 1.2; echo '{\"format\":\"zelqa-interactions\"}'\n");
  const auto before = std::chrono::system_clock::now();
  ASSERT_THAT(run_with(ok), testing::Succeeds());
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["success"], false);
  EXPECT_EQ(lines[1]["success"], true);
  EXPECT_EQ(lines[1]["server"], "");
  EXPECT_GE(lines[1]["seconds"].get<int>(), 1);
  // Cut down to whole seconds like the logged time, so a run logged within the same second still
  // satisfies the lower bound.
  const auto epoch =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(lines[1]["time"].get<long long>(), epoch);
  EXPECT_LE(lines[1]["time"].get<long long>(), epoch + 120);
  // Order can be checked in the raw text alone, because parsed objects sort their members by name.
  const std::string raw = testing::read_text(temp_ / "logs" / "drawing-audit.jsonl");
  EXPECT_THAT(raw, StartsWith("{\"action\":\"molecular_interactions\",\"seconds\":"));
  EXPECT_THAT(raw, HasSubstr(",\"server\":\"\",\"success\":true,\"time\":"));
}

// The program keeps to what every server's Python reads.
TEST(InteractionScript, ReadsAsPython39) {
  // `ast.parse` reads the program without running it, so its libraries are not needed. Syntax
  // newer than 3.9 that the parser detects raises an error, and the exit code is then not 0.
  const auto result =
      testing::run_process({"/usr/bin/python3", "-c",
                            "import ast,sys\nast.parse(sys.stdin.read(), feature_version=(3, 9))"},
                           {.stdin_text = std::string(interaction_script())});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
}

}  // namespace
}  // namespace zelqa::figures
