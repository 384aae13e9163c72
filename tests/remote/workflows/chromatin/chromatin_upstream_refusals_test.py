"""The chromatin upstream step refuses what it cannot run on, in one line
naming the cause, and leaves no result folder behind: a missing or broken
sample sheet, read files, control or reference, and settings it has no use
for; a tool failing mid-run leaves an earlier result as it was."""

import importlib.util
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

import simulate
from chromatin_support import PIPELINE, missing_tools, remove_tools, run_pipeline, upstream_step

PAIRS = 300


def tearDownModule():
    remove_tools()


def write(path, text):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


def replace_in(path, old, new):
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    assert old in text, (path, old)
    write(path, text.replace(old, new))


# (what is wrong, assay, change to the data folder, settings over the
# defaults, words of the one line the step ends with)
CASES = [
    ("no sheet given", "atacseq", None, {"input": None}, "缺少样本表（input）"),
    ("the sheet missing", "atacseq", None, {"input": "absent.csv"}, "样本表不存在：absent.csv"),
    ("a FASTQ the sheet names missing", "chipseq",
     lambda d: os.remove(os.path.join(d, "treated_REP2_R2.fastq.gz")), {},
     "样本 treated_REP2 的 fastq_2 读段文件不存在：treated_REP2_R2.fastq.gz"),
    ("single-end reads", "atacseq",
     lambda d: replace_in(os.path.join(d, "samplesheet.csv"), "control_REP1_R2.fastq.gz", ""), {},
     "第 2 行缺少 fastq_2：本流程只处理双端测序读段"),
    ("an unknown ChIP control", "chipseq",
     lambda d: replace_in(os.path.join(d, "samplesheet.csv"), "TF1,input,1\ntreated", "TF1,inptu,1\ntreated"), {},
     "第 3 行的对照 inptu 不在样本表中"),
    ("an unknown ChIP control replicate", "chipseq",
     lambda d: replace_in(os.path.join(d, "samplesheet.csv"), "TF1,input,1\ntreated", "TF1,input,2\ntreated"), {},
     "第 3 行的对照 input_REP2 不在样本表中"),
    ("an unknown IgG group", "cutandrun",
     lambda d: replace_in(os.path.join(d, "samplesheet.csv"), "treated_REP1_R2.fastq.gz,igg\n",
                          "treated_REP1_R2.fastq.gz,IgG\n"),
     {}, "第 4 行的对照 IgG 不在样本表中"),
    ("a sheet without the assay's control column", "chipseq",
     lambda d: replace_in(os.path.join(d, "samplesheet.csv"), ",control,control_replicate", ",ctrl,control_replicate"),
     {}, "缺少列：control"),
    ("a published setting this pipeline has no use for", "atacseq", None, {"genome": "GRCh38"},
     "本流程不支持此参数：genome"),
    ("a switch turned from its default", "chipseq", None, {"validate_params": False},
     "本流程不支持此参数：validate_params"),
    ("another aligner", "chipseq", None, {"aligner": "bwa"}, "本流程不支持此参数：aligner=bwa"),
    ("SEACR", "cutandrun", None, {"peakcaller": "seacr"}, "本流程不支持此参数：peakcaller=seacr"),
    ("spike-in normalisation", "cutandrun", None, {"normalisation_mode": "Spikein"},
     "本流程不支持此参数：normalisation_mode=Spikein"),
    ("both MACS2 cut-offs", "atacseq", None, {"macs_fdr": 0.01, "macs_pvalue": 0.01},
     "macs_fdr 与 macs_pvalue 只能给出一个"),
    ("a FASTA without sequences", "atacseq", lambda d: write(os.path.join(d, "genome.fa"), "\n\n"), {},
     "参考基因组 FASTA genome.fa 中没有序列"),
    ("a FASTA of names only", "atacseq", lambda d: write(os.path.join(d, "genome.fa"), ">chr1\n>chr2\n"), {},
     "参考基因组 FASTA genome.fa 中的序列 chr1 为空"),
    ("a mitochondrial name the genome lacks", "atacseq", None, {"mito_name": "MT"},
     "线粒体序列名 MT 不在参考基因组中"),
    ("a GTF without genes", "chipseq",
     lambda d: write(os.path.join(d, "genes.gtf"), "chr1\tsim\tCDS\t1\t90\t.\t+\t0\tgene_id \"G1\";\n"),
     {"gtf": "genes.gtf"}, "基因注释 GTF 中没有基因"),
    # Settings at their published defaults ask for nothing: these pass the
    # settings check and meet the next refusal, the missing sheet.
    ("published defaults kept", "cutandrun", None,
     {"input": None, "spikein_genome": "K12-MG1655", "skip_preseq": True, "skip_multiqc": True,
      "igg_scale_factor": 0.5, "max_memory": "128.GB", "dt_qc_bam_binsize": 500.0, "mito_name": "chrM"},
     "缺少样本表（input）"),
]


class UpstreamRefusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.mkdtemp(prefix="chromatin-refusals-")
        for assay in ("atacseq", "chipseq", "cutandrun"):
            simulate.simulate(os.path.join(cls.data, assay), assay, seed=5, pairs=PAIRS)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.data, ignore_errors=True)

    def prepared(self, assay, change):
        folder = tempfile.mkdtemp(prefix="chromatin-refusal-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        data = os.path.join(folder, "data")
        shutil.copytree(os.path.join(self.data, assay), data)
        if change:
            change(data)
        workspace = os.path.join(folder, "work")
        os.makedirs(workspace)
        return data, workspace

    def config(self, assay, workspace, given):
        step = upstream_step(assay)
        config = dict(step["configDefaults"], input="samplesheet.csv", fasta="genome.fa",
                      outdir=os.path.join(workspace, step["id"]))
        config.update(given)
        return {key: value for key, value in config.items() if value is not None}

    def test_refusals(self):
        for what, assay, change, given, words in CASES:
            with self.subTest(what):
                data, workspace = self.prepared(assay, change)
                done, _ = run_pipeline(assay, data, workspace, self.config(assay, workspace, given))
                self.assertEqual(done.returncode, 2, done.stderr)
                lines = done.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith("错误："), lines[0])
                self.assertIn(words, lines[0])
                self.assertEqual(os.listdir(workspace), [], "nothing is left in the workspace")

    def test_a_failing_library_leaves_the_earlier_result(self):
        """A FASTQ cut short past its first records passes the sheet's checks
        and is found out in fastp, once several libraries are under way."""
        missing = missing_tools()
        if missing:
            self.skipTest("tools not installed: %s" % ", ".join(missing))
        data, workspace = self.prepared("chipseq", None)
        path = os.path.join(data, "control_REP1_R1.fastq.gz")
        with open(path, "rb") as handle:
            whole = handle.read()
        with open(path, "wb") as handle:
            handle.write(whole[:len(whole) // 2])
        earlier = os.path.join(workspace, "chipseq_upstream")
        os.makedirs(earlier)
        write(os.path.join(earlier, "libraries.tsv"), "an earlier run's\n")
        done, _ = run_pipeline("chipseq", data, workspace, self.config("chipseq", workspace, {}))
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
        self.assertIn("文库 control_REP1 的读段文件不完整或格式有误", done.stderr)
        self.assertEqual(os.listdir(workspace), ["chipseq_upstream"])
        self.assertEqual(os.listdir(earlier), ["libraries.tsv"])
        with open(os.path.join(earlier, "libraries.tsv"), encoding="utf-8") as handle:
            self.assertEqual(handle.read(), "an earlier run's\n")

    def test_given_indexes(self):
        """An index the user gives, as a folder, a prefix, one of its files or
        a .tar.gz of it, is used when its sequences are the FASTA's; an
        archive reaching out of its folder or an index of another genome is
        refused."""
        if shutil.which("bowtie2-build") is None or shutil.which("bowtie2-inspect") is None:
            self.skipTest("Bowtie 2 not installed")
        spec = importlib.util.spec_from_file_location("chromatin_pipeline", PIPELINE)
        pipeline = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(pipeline)
        folder = tempfile.mkdtemp(prefix="chromatin-index-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        fasta = os.path.join(self.data, "atacseq", "genome.fa")
        lengths = pipeline.rnaseq.fasta_names(fasta, "genome")
        os.makedirs(os.path.join(folder, "idx"))
        subprocess.run(["bowtie2-build", "-q", fasta, os.path.join(folder, "idx", "genome")], check=True)
        os.makedirs(os.path.join(folder, "other"))
        write(os.path.join(folder, "other.fa"), ">chrX\n" + "ACGTTGCAAGGCTTAACCGT" * 50 + "\n")
        subprocess.run(["bowtie2-build", "-q", os.path.join(folder, "other.fa"),
                        os.path.join(folder, "other", "genome")], check=True)
        os.makedirs(os.path.join(folder, "empty"))
        with tarfile.open(os.path.join(folder, "idx.tar.gz"), "w:gz") as archive:
            archive.add(os.path.join(folder, "idx"), arcname="idx")
        with tarfile.open(os.path.join(folder, "evil.tar.gz"), "w:gz") as archive:
            entry = tarfile.TarInfo("../outside.1.bt2")
            entry.size = 1
            archive.addfile(entry, io.BytesIO(b"x"))
        cases = [
            ("idx", None), ("idx/genome", None), ("idx/genome.rev.1.bt2", None), ("idx.tar.gz", None),
            ("evil.tar.gz", "Bowtie 2 索引压缩包含有不安全的条目：../outside.1.bt2"),
            ("other", "Bowtie 2 索引的序列名与参考基因组 FASTA 不一致"),
            ("empty", "Bowtie 2 索引目录中应恰有一套索引"),
        ]
        for given, refusal in cases:
            with self.subTest(given):
                work = tempfile.mkdtemp(dir=folder)
                log = os.path.join(work, "log")
                settings = {"index": os.path.join(folder, given), "fasta": fasta}
                if refusal is None:
                    prefix, built = pipeline.bowtie2_index(settings, work, log, "1", lengths)
                    self.assertFalse(built)
                    self.assertTrue(os.path.isfile(prefix + ".1.bt2"), prefix)
                else:
                    with self.assertRaisesRegex(pipeline.StepFailure, refusal):
                        pipeline.bowtie2_index(settings, work, log, "1", lengths)
                self.assertFalse(os.path.exists(os.path.join(folder, "outside.1.bt2")))

    def test_picard_starts_within_the_tasks_memory_bound(self):
        """The runner bounds a task's address space by its memory; Picard, as
        the pipeline starts it, runs within bounds of a few GiB (Java's
        defaults do not start under them), and a bound too small for any JVM
        is refused in words."""
        if shutil.which("picard") is None and shutil.which("PicardCommandLine") is None:
            self.skipTest("Picard not installed")
        probe = (
            "import importlib.util, resource, subprocess, sys\n"
            "limit = int(sys.argv[2]) * 1024 * 1024\n"
            "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
            "spec = importlib.util.spec_from_file_location('chromatin_pipeline', sys.argv[1])\n"
            "pipeline = importlib.util.module_from_spec(spec)\n"
            "spec.loader.exec_module(pipeline)\n"
            "try:\n"
            "    command = pipeline.picard_command('2')\n"
            "except pipeline.StepFailure as failure:\n"
            "    print('refused:', failure)\n"
            "    sys.exit(0)\n"
            "done = subprocess.run(command + ['MarkDuplicates', '--version'], capture_output=True, text=True)\n"
            "print('started' if any(line.startswith('Version:') for line in (done.stdout + done.stderr).splitlines())\n"
            "      else 'did not start: ' + (done.stdout + done.stderr)[-300:])\n")
        # A JVM that fails to start leaves its crash report where it runs.
        scratch = tempfile.mkdtemp(prefix="chromatin-picard-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        for limit_mb, expected in ((1536, "started"), (2048, "started"), (4096, "started"),
                                   (400, "refused: 任务的内存上限过小，Picard 无法运行")):
            with self.subTest(limit_mb=limit_mb):
                done = subprocess.run([sys.executable, "-c", probe, PIPELINE, str(limit_mb)],
                                      capture_output=True, text=True, timeout=300, cwd=scratch)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith(expected), done.stdout)


if __name__ == "__main__":
    unittest.main()
