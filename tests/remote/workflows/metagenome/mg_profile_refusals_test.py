"""The profiling step refuses what it cannot run on, in one line naming the
cause, and leaves the workspace as it was (an earlier result untouched,
nothing half-written): the published pipeline's tools that are not on this
system, settings it does not implement, a missing, incomplete or unreadable
database, a databases sheet it cannot use (no row for a profiler switched
on, options a profiler is not given here), and a sample sheet naming a
missing FASTQ, long reads, FASTA or runs it cannot join."""

import os
import shutil
import tempfile
import unittest

from profile_support import METAPHLAN_INDEX, STAGE, Experiment, config, missing_tools, run_pipeline


def write(path, text):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


def replace_in(path, old, new):
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    assert old in text, (path, old)
    write(path, text.replace(old, new))


def linked_copy(source, target, leave_out=(), change=None):
    """A database folder whose files link to the source's, less `leave_out`;
    `change` names one written anew with nonsense."""
    os.makedirs(target)
    for name in os.listdir(source):
        if name in leave_out:
            continue
        if name == change:
            write(os.path.join(target, name), "not a database\n" * 100)
        else:
            os.symlink(os.path.join(source, name), os.path.join(target, name))


def databases_row(folder, tool, name, params, path):
    with open(os.path.join(folder, "databases.csv"), "a", encoding="utf-8") as handle:
        handle.write("%s,%s,%s,%s\n" % (tool, name, params, path))


def sheet_line(folder, old, new):
    replace_in(os.path.join(folder, "samplesheet.csv"), old, new)


def tool_line(setting, tool):
    return "本流程不支持此参数：%s（%s 在本系统中不可用；本流程运行 fastp 质控、Kraken 2 与 MetaPhlAn 4）" % (setting, tool)


# (what is wrong, change to the data folder (given it and the experiment),
# settings over the defaults, words of the one line the step ends with)
CASES = [
    ("Bracken", None, {"run_bracken": True}, tool_line("run_bracken", "Bracken")),
    ("Centrifuge", None, {"run_centrifuge": True}, tool_line("run_centrifuge", "Centrifuge")),
    ("Krona", None, {"run_krona": True}, tool_line("run_krona", "Krona")),
    ("host removal", None, {"perform_shortread_hostremoval": True},
     tool_line("perform_shortread_hostremoval", "去宿主（Bowtie 2 宿主比对）")),
    ("AdapterRemoval", None, {"perform_shortread_qc": True, "shortread_qc_tool": "adapterremoval"},
     "本流程不支持此参数：shortread_qc_tool=adapterremoval（短读段质控只用 fastp）"),
    ("a merged table in another format", None, {"standardisation_taxpasta_format": "biom"},
     "本流程不支持此参数：standardisation_taxpasta_format=biom（合并丰度表写为 tsv）"),
    ("a setting not implemented", None, {"hostremoval_reference": "host.fa"},
     "本流程不支持此参数：hostremoval_reference"),
    ("a wrong type", None, {"max_cpus": "2"}, "参数 max_cpus 的取值无效"),
    ("no profiler", None, {"run_kraken2": False}, "未选择分类软件：请打开 run_kraken2 或 run_metaphlan"),
    ("a Kraken 2 option without Kraken 2", None, {"run_kraken2": False, "run_metaphlan": True,
                                                  "kraken2_save_reads": True},
     "参数 kraken2_save_reads 须与 run_kraken2 一同打开"),
    ("no databases sheet", None, {"databases": None},
     "缺少数据库表（databases）：请写明 Kraken 2 数据库在服务器上的文件夹"),
    ("no sample sheet", None, {"input": None}, "缺少样本表（input）"),
    ("no row for MetaPhlAn", None, {"run_metaphlan": True},
     "数据库表 databases.csv 中没有 MetaPhlAn 的数据库（tool 列为 metaphlan 的一行）"),
    ("a missing database folder",
     lambda d, e: replace_in(os.path.join(d, "databases.csv"), e.kraken2_db, os.path.join(d, "absent")), {},
     "Kraken 2 数据库 sim_kraken2 不存在（数据库表 databases.csv 第 2 行）"),
    ("a database without its hash table",
     lambda d, e: (linked_copy(e.kraken2_db, os.path.join(d, "k2"), leave_out=("hash.k2d",)),
                   replace_in(os.path.join(d, "databases.csv"), e.kraken2_db, "k2")), {},
     "Kraken 2 数据库 sim_kraken2 不完整：缺少 hash.k2d"),
    ("a database Kraken 2 cannot read",
     lambda d, e: (linked_copy(e.kraken2_db, os.path.join(d, "k2"), change="hash.k2d"),
                   replace_in(os.path.join(d, "databases.csv"), e.kraken2_db, "k2")), {},
     "kraken2 运行失败"),
    ("a MetaPhlAn database without its marker table",
     lambda d, e: (linked_copy(e.metaphlan_db, os.path.join(d, "mpa"), leave_out=(METAPHLAN_INDEX + ".pkl",)),
                   databases_row(d, "metaphlan", "sim_metaphlan", "", "mpa")), {"run_metaphlan": True},
     "MetaPhlAn 数据库 sim_metaphlan 不完整：缺少 %s.pkl" % METAPHLAN_INDEX),
    ("a MetaPhlAn index not there",
     lambda d, e: databases_row(d, "metaphlan", "sim_metaphlan", "--index mpa_vOther", e.metaphlan_db),
     {"run_metaphlan": True}, "MetaPhlAn 数据库 sim_metaphlan 不完整：缺少 mpa_vOther.pkl、mpa_vOther.1.bt2l"),
    ("two MetaPhlAn indexes",
     lambda d, e: (linked_copy(e.metaphlan_db, os.path.join(d, "mpa")),
                   write(os.path.join(d, "mpa", "mpa_vOther.pkl"), "x"),
                   databases_row(d, "metaphlan", "sim_metaphlan", "", "mpa")), {"run_metaphlan": True},
     "MetaPhlAn 数据库 sim_metaphlan 的文件夹中有多个索引（mpa_vOther、%s），请在 db_params 中用 --index 指定"
     % METAPHLAN_INDEX),
    ("an option Kraken 2 is not given here",
     lambda d, e: replace_in(os.path.join(d, "databases.csv"), "sim_kraken2,,", "sim_kraken2,--use-names,"), {},
     "数据库表 databases.csv 第 2 行的 db_params 不支持 --use-names"),
    ("an option value out of range",
     lambda d, e: replace_in(os.path.join(d, "databases.csv"), "sim_kraken2,,", "sim_kraken2,--confidence 2,"), {},
     "数据库表 databases.csv 第 2 行的 db_params 中 --confidence 的取值无效：2"),
    ("Bracken's options",
     lambda d, e: replace_in(os.path.join(d, "databases.csv"), "sim_kraken2,,", "sim_kraken2,--quick;-r 150,"), {},
     "的 db_params 含 Bracken 参数（分号之后）：Bracken 在本系统中不可用"),
    ("a second Kraken 2 database",
     lambda d, e: databases_row(d, "kraken2", "other", "", e.kraken2_db), {},
     "数据库表 databases.csv 第 3 行：Kraken 2 已在第 2 行指定数据库，每种分类软件只用一个数据库"),
    ("a tool the sheet cannot name",
     lambda d, e: databases_row(d, "kraken3", "other", "", e.kraken2_db), {},
     "数据库表 databases.csv 第 3 行的 tool 无效：'kraken3'"),
    ("a FASTQ the sheet names missing", lambda d, e: os.remove(os.path.join(d, "reads", "C1_R2.fastq.gz")), {},
     "样本 C1 的 fastq_2 读段文件不存在：reads/C1_R2.fastq.gz"),
    ("a sheet without run accessions", lambda d, e: sheet_line(d, "run_accession", "run"), {},
     "缺少列：run_accession"),
    ("long reads", lambda d, e: sheet_line(d, "C1,run1,ILLUMINA", "C1,run1,OXFORD_NANOPORE"), {},
     "样本表 samplesheet.csv 第 2 行的测序平台为 OXFORD_NANOPORE：本流程只处理短读段"),
    ("FASTA", lambda d, e: sheet_line(d, "C1_R2.fastq.gz,", "C1_R2.fastq.gz,contigs.fa"), {},
     "样本表 samplesheet.csv 第 2 行给出了 fasta：本流程只处理 FASTQ 读段"),
    ("single- and paired-end runs joined",
     lambda d, e: sheet_line(d, "C2,run1,ILLUMINA,reads/C2_R1.fastq.gz,reads/C2_R2.fastq.gz",
                             "C1,run2,ILLUMINA,reads/C2_R1.fastq.gz,"), {"perform_runmerging": True},
     "样本 C1 的各次测序有单端也有双端，无法合并"),
    # Settings at their published defaults, and the parts this pipeline never
    # runs switched off, ask for nothing: they meet the next refusal.
    ("published defaults kept", None,
     {"input": None, "run_bracken": False, "run_krona": False, "shortread_qc_tool": "fastp",
      "skip_preprocessing_qc": True, "max_memory": "128.GB", "standardisation_taxpasta_format": "tsv",
      "shortread_qc_minlength": 15},
     "缺少样本表（input）"),
]


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_tools()
        if missing:
            raise unittest.SkipTest("this machine lacks %s" % ", ".join(missing))
        cls.experiment = Experiment()
        cls.root = tempfile.mkdtemp(prefix="mg-profile-refusals-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)
        cls.experiment.close()

    def test_refusals(self):
        experiment = self.experiment
        for number, (what, change, settings, words) in enumerate(CASES):
            with self.subTest(what):
                data = experiment.input_folder(os.path.join(self.root, "case%d" % number),
                                               kraken2_db=experiment.kraken2_db, samples=("C1", "C2"))
                if change:
                    change(data, experiment)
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
