"""The methylation upstream step refuses what it cannot run on, in one line
naming the cause, and leaves the workspace as it was (an earlier result
untouched, nothing half-written): a missing or broken sample sheet, read
files or genome, settings it does not implement, a given index of another
genome; a bisulfite index it saved is taken back."""

import gzip
import os
import shutil
import tempfile
import unittest

import simulate
from upstream_support import STAGE, config, missing_tools, run_pipeline, table

# A few reads per CpG: enough for every step to run.
COVERAGE = 1


def write(path, text):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


def replace_in(path, old, new):
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    assert old in text, (path, old)
    write(path, text.replace(old, new))


def cut_short(path):
    """The file's first half: a FASTQ that ends inside a record."""
    with gzip.open(path, "rb") as handle:
        whole = handle.read()
    with gzip.open(path, "wb") as handle:
        handle.write(whole[:len(whole) // 2 + 7])


def rename_chromosome(path):
    replace_in(path, ">chr2", ">chrB")


# (what is wrong, change to the data folder, settings over the defaults,
# words of the one line the step ends with)
CASES = [
    ("no sheet given", None, {"input": None}, "缺少样本表（input）"),
    ("no genome given", None, {"fasta": None}, "缺少参考基因组 FASTA（fasta）"),
    ("a FASTQ the sheet names missing", lambda d: os.remove(os.path.join(d, "treated_REP1_R2.fastq.gz")), {},
     "样本 treated_REP1 的 fastq_2 读段文件不存在：treated_REP1_R2.fastq.gz"),
    ("single-end reads",
     lambda d: replace_in(os.path.join(d, "samplesheet.csv"), "control_REP1_R2.fastq.gz", ""), {},
     "第 2 行缺少 fastq_2：本流程只处理双端测序读段"),
    ("a sheet without the read columns",
     lambda d: replace_in(os.path.join(d, "samplesheet.csv"), "fastq_2", "read_2"), {}, "缺少列：fastq_2"),
    ("one sample in two groups",
     lambda d: replace_in(os.path.join(d, "samplesheet.csv"), "treated_REP1,", "control_REP1,"), {},
     "样本 control_REP1 的各行分组不一致"),
    ("a FASTA without sequences", lambda d: write(os.path.join(d, "genome.fa"), "\n\n"), {},
     "参考基因组 FASTA genome.fa 中没有序列"),
    ("a malformed FASTQ", lambda d: write(os.path.join(d, "control_REP1_R1.fastq.gz"), "not a FASTQ\n"), {},
     "文库 control_REP1 的读段文件 control_REP1_R1.fastq.gz 无法读取"),
    ("a FASTQ cut short inside a record",
     lambda d: cut_short(os.path.join(d, "treated_REP1_R1.fastq.gz")), {"bismark_index": "bisulfite_index"},
     "文库 treated_REP1 的读段文件不完整或格式有误"),
    ("a published setting this pipeline does not implement", None, {"cytosine_report": True},
     "本流程不支持此参数：cytosine_report"),
    ("a preset of the published pipeline", None, {"rrbs": True}, "本流程不支持此参数：rrbs"),
    ("another aligner", None, {"aligner": "bwameth"}, "本流程不支持此参数：aligner=bwameth"),
    ("a switch turned from its default", None, {"validate_params": False}, "本流程不支持此参数：validate_params"),
    ("a wrong type", None, {"ignore_r2": "2"}, "参数 ignore_r2 的取值无效"),
    ("inserts shorter than allowed", None, {"minins": 600, "maxins": 500}, "参数 minins 不能大于 maxins"),
    ("a missing index", None, {"bismark_index": "absent"}, "亚硫酸盐基因组索引不存在（bismark_index）：absent"),
    # Settings at their published defaults, and parts switched off that this
    # pipeline never runs, ask for nothing: they meet the next refusal.
    ("published defaults kept", None,
     {"input": None, "aligner": "bismark", "run_qualimap": False, "skip_fastqc": True, "skip_multiqc": True,
      "max_memory": "128.GB", "num_mismatches": 0.6, "ignore_r2": 2.0, "publish_dir_mode": "copy"},
     "缺少样本表（input）"),
]


class UpstreamRefusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_tools()
        if missing:
            raise unittest.SkipTest("tools not installed: %s" % ", ".join(missing))
        cls.data = tempfile.mkdtemp(prefix="methyl-refusals-")
        cls.experiment = os.path.join(cls.data, "experiment")
        simulate.simulate(cls.experiment, mode="reads", seed=7, coverage=COVERAGE, replicates=1, sheet_groups=True)
        # A run that keeps its bisulfite index (save_reference), which the
        # later runs are given instead of building their own.
        workspace = os.path.join(cls.data, "first")
        os.makedirs(workspace)
        cls.first, _ = run_pipeline(cls.experiment, workspace, config(workspace, save_reference=True))
        cls.first_result = os.path.join(workspace, STAGE)
        if cls.first.returncode == 0:
            shutil.move(os.path.join(cls.first_result, "genome"), os.path.join(cls.experiment, "bisulfite_index"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.data, ignore_errors=True)

    def prepared(self, change):
        """A copy of the experiment, changed; a workspace with an earlier result."""
        folder = tempfile.mkdtemp(prefix="methyl-refusal-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        data = os.path.join(folder, "data")
        shutil.copytree(self.experiment, data)
        if change:
            change(data)
        workspace = os.path.join(folder, "work")
        os.makedirs(os.path.join(workspace, STAGE))
        write(os.path.join(workspace, STAGE, "libraries.tsv"), "an earlier run's\n")
        return data, workspace

    def assert_refused(self, done, workspace, words):
        self.assertEqual(done.returncode, 2, done.stderr)
        lines = done.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith("错误："), lines[0])
        self.assertIn(words, lines[0])
        self.assertEqual(os.listdir(workspace), [STAGE], "nothing is left beside the earlier result")
        self.assertEqual(os.listdir(os.path.join(workspace, STAGE)), ["libraries.tsv"])
        with open(os.path.join(workspace, STAGE, "libraries.tsv"), encoding="utf-8") as handle:
            self.assertEqual(handle.read(), "an earlier run's\n")

    def test_refusals(self):
        for what, change, given, words in CASES:
            with self.subTest(what):
                data, workspace = self.prepared(change)
                done, _ = run_pipeline(data, workspace, config(workspace, **given))
                self.assert_refused(done, workspace, words)

    def test_a_saved_index_is_taken_back_and_another_genomes_refused(self):
        """The bisulfite index a run saves (save_reference), given back as
        bismark_index, gives the same calls without building one; with it, a
        non-directional run finds a library whose mates are swapped (every
        pair from the strands complementary to the original ones) and calls
        what its reads say; the same index against a genome whose names
        differ is refused."""
        self.assertEqual(self.first.returncode, 0, self.first.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(self.experiment, "bisulfite_index", "Bisulfite_Genome"))),
                         ["CT_conversion", "GA_conversion"])
        with open(os.path.join(self.first_result, "report.html"), encoding="utf-8") as handle:
            self.assertIn("由 FASTA 构建", handle.read())
        first = simulate.read_coverage(os.path.join(self.first_result, "methylation", "control_REP1.CpG.cov.gz"))
        data, workspace = self.prepared(None)

        again = os.path.join(os.path.dirname(workspace), "again")
        os.makedirs(again)
        done, _ = run_pipeline(data, again, config(again, bismark_index="bisulfite_index"))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(again, STAGE, "report.html"), encoding="utf-8") as handle:
            self.assertIn("为用户提供（bismark_index）", handle.read())
        self.assertEqual(simulate.read_coverage(os.path.join(again, STAGE, "methylation", "control_REP1.CpG.cov.gz")),
                         first)

        # read 1 and read 2 of one library exchanged: its pairs come from the
        # complementary strands, which only a non-directional run aligns
        replace_in(os.path.join(data, "samplesheet.csv"), "treated_REP1_R1.fastq.gz,treated_REP1_R2.fastq.gz",
                   "treated_REP1_R2.fastq.gz,treated_REP1_R1.fastq.gz")
        swapped = os.path.join(os.path.dirname(workspace), "swapped")
        os.makedirs(swapped)
        done, _ = run_pipeline(data, swapped, config(swapped, bismark_index="bisulfite_index", non_directional=True,
                                                     ignore_r2=0, ignore_3prime_r2=0))
        self.assertEqual(done.returncode, 0, done.stderr)
        strands = {row["library"]: [int(row["pairs_" + strand]) for strand in ("ot", "ob", "ctot", "ctob")]
                   for row in table(os.path.join(swapped, STAGE, "qc", "summary.tsv"))}
        self.assertEqual(strands["control_REP1"][2:], [0, 0])
        self.assertEqual(strands["treated_REP1"][:2], [0, 0])
        self.assertTrue(all(strands["control_REP1"][:2]) and all(strands["treated_REP1"][2:]), strands)
        ours = simulate.read_coverage(os.path.join(swapped, STAGE, "methylation", "treated_REP1.CpG.cov.gz"))
        said = simulate.read_coverage(os.path.join(data, "record", "treated_REP1.CpG.cov.gz"))
        self.assertEqual(sorted(set(ours) - set(said)), [])
        # the record counts each distinct fragment once, errors aside
        for index in (0, 1):
            self.assertAlmostEqual(sum(counts[index] for counts in ours.values()),
                                   sum(counts[index] for counts in said.values()),
                                   delta=0.03 * sum(counts[index] for counts in said.values()))

        rename_chromosome(os.path.join(data, "genome.fa"))
        shutil.rmtree(again)
        os.makedirs(os.path.join(again, STAGE))
        write(os.path.join(again, STAGE, "libraries.tsv"), "an earlier run's\n")
        done, _ = run_pipeline(data, again, config(again, bismark_index="bisulfite_index"))
        self.assert_refused(done, again, "亚硫酸盐基因组索引 BS_CT 的序列名与参考基因组 FASTA 不一致")


if __name__ == "__main__":
    unittest.main()
