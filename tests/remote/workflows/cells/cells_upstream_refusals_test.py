"""The single-cell upstream step refuses what it cannot run on, in one line
naming the cause, and leaves the workspace as it was (an earlier result
untouched, nothing half-written): the published aligners that are not on
this system, settings of the other aligner than the one chosen, chemistries and feature sets it does not count, settings it
does not implement, a missing or broken sample sheet, genome, annotation,
whitelist or index, and read 1 too short for the barcode and UMI."""

import os
import shutil
import tempfile
import unittest

import simulate_reads
from upstream_support import STAGE, config, missing_tools, run_pipeline


def write(path, text):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


def replace_in(path, old, new):
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    assert old in text, (path, old)
    write(path, text.replace(old, new))


def broken_index(folder):
    """A folder with the names of a STAR index and none of its content."""
    index = os.path.join(folder, "index")
    os.makedirs(index)
    for name in ("Genome", "SA", "SAindex", "chrName.txt", "genomeParameters.txt", "geneInfo.tab",
                 "exonGeTrInfo.tab"):
        write(os.path.join(index, name), "not an index\n")


def short_read_1(folder):
    """Read 1 of 20 bases: neither chemistry's barcode and UMI."""
    import gzip
    path = os.path.join(folder, "reads", "pbmc_R1.fastq.gz")
    with gzip.open(path, "rt", encoding="ascii") as handle:
        lines = handle.readlines()
    with gzip.open(path, "wt", encoding="ascii") as handle:
        handle.writelines(line[:20] + "\n" if number % 2 else line for number, line in enumerate(lines))


# (what is wrong, change to the data folder, settings over the defaults,
# words of the one line the step ends with)
ALIGNER_LINE = ("本流程不支持此参数：aligner=%s（%s 在本系统中不可用；本流程以 STARsolo 或 kallisto | bustools 比对与计数，"
                "请选择 star 或 kallisto）")
CASES = [
    ("the published default aligner", None, {"aligner": "simpleaf"}, ALIGNER_LINE % ("simpleaf", "simpleaf / alevin-fry")),
    ("Cell Ranger", None, {"aligner": "cellranger"}, ALIGNER_LINE % ("cellranger", "Cell Ranger")),
    ("a STAR setting with kallisto", None, {"aligner": "kallisto", "star_feature": "GeneFull"},
     "本流程不支持此参数：star_feature（只用于 aligner=star）"),
    ("a kallisto setting with STAR", None, {"kallisto_index": "index.idx"},
     "本流程不支持此参数：kallisto_index（只用于 aligner=kallisto）"),
    ("a kallisto index without its genes", None, {"aligner": "kallisto", "kallisto_index": "genome.fa", "gtf": None},
     "使用提供的 kallisto 索引时须同时提供转录本-基因对应表（txp2gene）或基因注释 GTF（gtf）"),
    ("another chemistry", None, {"protocol": "smartseq"}, "本流程不支持此参数：protocol=smartseq"),
    ("RNA velocity counts", None, {"star_feature": "Gene Velocyto"},
     "本流程不支持此参数：star_feature=Gene Velocyto（本流程计数 Gene 或 GeneFull）"),
    ("a setting of another aligner", None, {"simpleaf_rlen": 120}, "本流程不支持此参数：simpleaf_rlen"),
    ("RNA velocity with kallisto", None, {"aligner": "kallisto", "kb_workflow": "lamanno"},
     "本流程不支持此参数：kb_workflow=lamanno（kallisto 路线只做 standard 计数）"),
    ("the GTF left out of the index", None, {"star_ignore_sjdbgtf": True}, "本流程不支持此参数：star_ignore_sjdbgtf"),
    ("a wrong type", None, {"max_cpus": "2"}, "参数 max_cpus 的取值无效"),
    ("no sheet given", None, {"input": None}, "缺少样本表（input）"),
    ("no annotation and no index", None, {"gtf": None},
     "缺少基因注释 GTF（gtf），或请提供含基因注释的 STAR 索引（star_index）"),
    ("a missing index", None, {"star_index": "absent"}, "STAR 索引不存在（star_index）：absent"),
    ("a file as the index", None, {"star_index": "genome.fa"}, "STAR 索引须为文件夹或其 .tar.gz 压缩包（star_index）"),
    ("a FASTQ the sheet names missing", lambda d: os.remove(os.path.join(d, "reads", "pbmc_R2.fastq.gz")), {},
     "样本 pbmc 的 fastq_2 读段文件不存在：reads/pbmc_R2.fastq.gz"),
    ("a sheet without the read columns",
     lambda d: replace_in(os.path.join(d, "samplesheet.csv"), "fastq_2", "read_2"), {}, "缺少列：fastq_2"),
    ("a bad expected cell number",
     lambda d: write(os.path.join(d, "samplesheet.csv"), "sample,fastq_1,fastq_2,expected_cells\n"
                     "pbmc,reads/pbmc_R1.fastq.gz,reads/pbmc_R2.fastq.gz,many\n"), {},
     "第 2 行的 expected_cells 须为正整数：'many'"),
    ("read 1 too short for auto", short_read_1, {},
     "无法从样本 pbmc 的读段 1 长度（20 bp）判断建库方案，请设置 protocol（10XV2 或 10XV3）"),
    ("read 1 too short for the chemistry set", short_read_1, {"protocol": "10XV2"},
     "样本 pbmc 的读段 1 长 20 bp，短于 10XV2 的细胞条形码与 UMI（26 bp）"),
    ("a whitelist of other barcodes", lambda d: write(os.path.join(d, "whitelist.txt"), "ACGT\n"),
     {"barcode_whitelist": "whitelist.txt"}, "细胞条形码白名单 whitelist.txt 第 1 行不是 16 个碱基的条形码：'ACGT'"),
    ("an annotation of another genome", lambda d: replace_in(os.path.join(d, "genes.gtf"), "chrS\t", "chrX\t"), {},
     "基因注释 GTF genes.gtf 的序列名与参考基因组 FASTA 中的均不相符"),
    ("an index STAR cannot read", broken_index, {"star_index": "index", "fasta": None, "gtf": None},
     "STAR 运行失败"),
    ("an index kallisto cannot read", None, {"aligner": "kallisto", "kallisto_index": "genes.gtf", "fasta": None},
     "kallisto 运行失败"),
    # Settings at their published defaults, and the parts this pipeline never
    # runs switched off, ask for nothing: they meet the next refusal.
    ("published defaults kept", None,
     {"input": None, "aligner": "star", "skip_fastqc": True, "skip_multiqc": True, "skip_cellbender": True,
      "simpleaf_rlen": 91, "max_memory": "128.GB", "kb_workflow": "standard", "protocol": "auto",
      "star_feature": "Gene"},
     "缺少样本表（input）"),
]


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_tools("star", "kallisto")
        if missing:
            raise unittest.SkipTest("this machine lacks %s" % ", ".join(missing))
        cls.root = tempfile.mkdtemp(prefix="cells-upstream-refusals-")
        cls.data = os.path.join(cls.root, "data")
        simulate_reads.simulate(cls.data, seed=3, cells=6, genes=4, empties=4, whitelist_decoys=2)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_refusals(self):
        for number, (what, change, settings, words) in enumerate(CASES):
            with self.subTest(what):
                data = os.path.join(self.root, "case%d" % number)
                shutil.copytree(self.data, data)
                if change:
                    change(data)
                workspace = os.path.join(self.root, "ws%d" % number)
                earlier = os.path.join(workspace, STAGE)
                os.makedirs(earlier)
                write(os.path.join(earlier, "kept.txt"), "an earlier result\n")
                done, _ = run_pipeline(data, workspace, config(workspace, **settings))
                self.assertEqual(done.returncode, 2, done.stderr)
                lines = done.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith("错误："), done.stderr)
                self.assertIn(words, lines[0])
                self.assertEqual(sorted(os.listdir(workspace)), [STAGE])
                self.assertEqual(os.listdir(earlier), ["kept.txt"])


if __name__ == "__main__":
    unittest.main()
