"""The older whole-analysis entries (cli/run_omics.py) run the workflow's
own stages in sequence: here through a stand-in stage module that records
the settings each stage was given and the result it was handed, so that
what the entry does is seen apart from what the stages compute. Each stage
gets its catalogue defaults, the entry's settings it takes and the previous
stages' results by its automatic inputs, in the entry's own folder; a stage
that fails ends the entry in one line naming it, with no result left. The
enrichment entries test marker and differential genes against the user's
gene-to-term file. What is not run through this entry is refused by name."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cells_kit

# Generous: only a hang reaches it.
ENTRY_TIMEOUT = 600

# Every stage the stand-in answers for records its settings and, as its
# "adata.h5ad", the chain of stages behind it; it writes every result its
# registry row names, and fails when its settings say "fail".
STAND_IN = '''
import json, os

def run(ctx):
    if ctx.config.get("min_genes") == 7:
        ctx.fail("设置项 min_genes 不合理")
    behind = ""
    for key in ("adata", "matrix"):
        given = ctx.config.get(key)
        if given and os.path.isfile(given):
            with open(given, encoding="utf-8") as handle:
                behind = handle.read()
    for name in ctx.outputs:
        with open(os.path.join(ctx.out, name), "w", encoding="utf-8") as handle:
            handle.write(behind + ctx.stage + "\\n" if name == "adata.h5ad" else ctx.stage)
    with open(os.path.join(ctx.out, "settings.json"), "w", encoding="utf-8") as handle:
        json.dump(ctx.config, handle)
    ctx.write_report(ctx.stage, ["stand-in of " + ctx.stage])
'''

ANALYZE = ["singlecell_prepare", "singlecell_qc", "singlecell_normalize", "singlecell_pca", "singlecell_embedding",
           "singlecell_cluster", "singlecell_markers"]
SPATIAL = ["spatial_prepare", "spatial_qc", "spatial_normalize", "spatial_pca", "spatial_embedding",
           "spatial_cluster", "spatial_markers", "spatial_neighbors", "spatial_domains"]


def stand_in_bundle(root):
    """A copy of the built bundle whose single-cell and spatial stages all run the stand-in."""
    bundle = os.path.join(root, "bundle")
    shutil.copytree(cells_kit.bundle(), bundle)
    extensions = os.path.join(bundle, "zelqa_extensions")
    with open(os.path.join(extensions, "standin_stage.py"), "w", encoding="utf-8") as handle:
        handle.write(STAND_IN)
    registry = os.path.join(extensions, "stages.json")
    with open(registry, encoding="utf-8") as handle:
        rows = json.load(handle)
    for stage, row in rows.items():
        if stage.startswith(("singlecell_", "spatial_")):
            row["module"] = "standin_stage"
    with open(registry, "w", encoding="utf-8") as handle:
        json.dump(rows, handle)
    return bundle


def run_entry(bundle, stage, input_dir, workspace, settings):
    settings_file = os.path.join(os.path.dirname(workspace), ".settings-%s.json" % stage)
    with open(settings_file, "w", encoding="utf-8") as handle:
        json.dump(settings, handle)
    cpus = sorted(os.sched_getaffinity(0))[:2]
    done = subprocess.run([sys.executable, "-B", os.path.join(bundle, "cli", "run_omics.py"), "--stage", stage,
                           "--input-dir", input_dir, "--workspace", workspace, "--config-file", settings_file,
                           "--prefix", "t", "--job-id", "j1"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=ENTRY_TIMEOUT,
                          preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    return done.returncode, done.stderr


def read(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read()


class CompatEntries(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="cells-compat-")
        cls.bundle = stand_in_bundle(cls.root)
        cls.input = os.path.join(cls.root, "input")
        os.makedirs(cls.input)
        for name in ("data.h5ad", "markers.csv", "counts.tsv", "samples.tsv"):
            cells_kit.write(cls.input, name, "given\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.workspace = tempfile.mkdtemp(prefix="ws-", dir=self.root)

    def stage_settings(self, entry, stage):
        return json.loads(read(os.path.join(self.workspace, entry, "stages", stage, "settings.json")))

    def test_stages_run_in_sequence_with_their_settings(self):
        cases = [
            ("singlecell_analyze", {"input": "data.h5ad", "min_genes": 150, "resolution": 0.4}, ANALYZE,
             {"singlecell_prepare": {"matrix": "data.h5ad", "matrix_format": "auto"},
              "singlecell_qc": {"min_genes": 150, "max_mito_percent": 20.0, "max_genes": 6000},
              "singlecell_cluster": {"resolution": 0.4, "method": "leiden"},
              "singlecell_markers": {"groupby": "leiden"}},
             {"adata.h5ad": "singlecell_cluster", "markers.tsv": "singlecell_markers"}),
            ("spatial_analyze", {"input": "data.h5ad", "resolution": 2.0}, SPATIAL,
             {"spatial_prepare": {"matrix": "data.h5ad"}, "spatial_cluster": {"resolution": 2.0}},
             {"adata.h5ad": "spatial_domains", "markers.tsv": "spatial_markers"}),
            ("singlecell_annotate", {"input": "data.h5ad", "marker_file": "markers.csv"}, ["singlecell_annotation"],
             {"singlecell_annotation": {"adata": "data.h5ad", "marker_file": "markers.csv"}},
             {"cell_types.tsv": "singlecell_annotation"}),
            ("singlecell_pseudobulk", {"input": "data.h5ad", "groupby": "leiden"}, ["singlecell_bulk"],
             {"singlecell_bulk": {"adata": "data.h5ad", "sample_key": "sample", "groupby": "leiden"}},
             {"pseudobulk_counts.tsv": "singlecell_bulk"}),
            ("singlecell_de", {"input": "counts.tsv", "samples": "samples.tsv", "control": "a", "treatment": "b"},
             ["singlecell_group_de"],
             {"singlecell_group_de": {"counts": "counts.tsv", "samples": "samples.tsv", "control": "a",
                                      "treatment": "b", "condition_key": "condition"}},
             {"differential.tsv": "singlecell_group_de"}),
        ]
        for entry, settings, stages, expected, kept in cases:
            with self.subTest(entry):
                code, said = run_entry(self.bundle, entry, self.input, self.workspace, settings)
                self.assertEqual(code, 0, said)
                result = os.path.join(self.workspace, entry)
                self.assertEqual(sorted(os.listdir(os.path.join(result, "stages"))), sorted(stages))
                for stage, values in expected.items():
                    recorded = self.stage_settings(entry, stage)
                    self.assertEqual({key: recorded[key] for key in values}, values, stage)
                # each stage was handed the AnnData of the last stage before it that made one
                made = [stage for stage in stages if not stage.endswith("_markers")]
                for stage in stages[1:]:
                    before = [s for s in made if stages.index(s) < stages.index(stage)][-1]
                    handed = self.stage_settings(entry, stage)["adata"]
                    self.assertTrue(handed.startswith(os.path.join(self.workspace, ".%s.partial-" % entry)), handed)
                    self.assertTrue(handed.endswith(os.path.join("", "stages", before, "adata.h5ad")), handed)
                for name, stage in kept.items():
                    self.assertEqual(read(os.path.join(result, name)),
                                     read(os.path.join(result, "stages", stage, name)))
                if entry.endswith("analyze"):
                    chain = stages[:-1] if entry == "singlecell_analyze" else [s for s in stages
                                                                              if s != "spatial_markers"]
                    self.assertEqual(read(os.path.join(result, "adata.h5ad")).split(), chain)
                    rows = cells_kit.table(os.path.join(result, "summary.tsv"))
                    self.assertEqual([row["stage"] for row in rows], stages)
                    report = read(os.path.join(result, "report.md"))
                    self.assertEqual([stage for stage in stages if "stand-in of " + stage in report], stages)
                self.assertEqual([name for name in os.listdir(self.workspace) if name.startswith(".")], [])

    def test_a_failing_stage_ends_the_entry(self):
        earlier = os.path.join(self.workspace, "singlecell_analyze")
        cells_kit.write(earlier, "kept.txt", "an earlier result\n")
        code, said = run_entry(self.bundle, "singlecell_analyze", self.input, self.workspace,
                               {"input": "data.h5ad", "min_genes": 7})
        self.assertEqual(code, 2, said)
        self.assertEqual(said, "错误：细胞质控：设置项 min_genes 不合理\n")
        self.assertEqual(os.listdir(earlier), ["kept.txt"])
        self.assertEqual(sorted(os.listdir(self.workspace)), ["singlecell_analyze"])

    # Planted: eight genes of one term are group 0's up-regulated markers (and a
    # differential table's up genes); group 1's markers are background genes.
    def test_enrichment_finds_the_planted_term(self):
        genes = ["G%03d" % n for n in range(1, 301)]
        planted = genes[:8]
        mapping = ["%s\tTERM:PLANTED\tplanted term" % gene for gene in planted]
        for number in range(20):
            mapping += ["%s\tTERM:%02d\tbackground %d" % (gene, number, number)
                        for gene in genes[8 + number * 12:8 + number * 12 + 12]]
        cells_kit.write(self.input, "terms.tsv", "\n".join(mapping) + "\n")
        markers = ["group\trank\tgene\tscore\tlogfoldchange\tpvalue\tpadj\tpct_in\tpct_out"]
        markers += ["0\t%d\t%s\t9\t2.5\t1e-9\t1e-8\t0.9\t0.1" % (rank, gene) for rank, gene in enumerate(planted, 1)]
        markers += ["1\t%d\t%s\t9\t2.5\t1e-9\t1e-8\t0.9\t0.1" % (rank, gene)
                    for rank, gene in enumerate(genes[100:108], 1)]
        markers += ["0\t%d\t%s\t1\t-1.0\t0.5\t0.9\t0.2\t0.3" % (rank, gene)
                    for rank, gene in enumerate(genes[200:220], 9)]
        cells_kit.write(self.input, "markers.tsv", "\n".join(markers) + "\n")
        differential = ["gene\tbaseMean\tlog2FoldChange\tpvalue\tpadj"]
        differential += ["%s\t100\t%s\t1e-9\t%s" % (gene, "3.0" if gene in planted else "-0.1",
                                                       "1e-8" if gene in planted else "0.8") for gene in genes]
        cells_kit.write(self.input, "differential.tsv", "\n".join(differential) + "\n")
        cases = [("singlecell_enrich", "markers.tsv", ("group 0", "up"), ("group 1", "up")),
                 ("spatial_enrich", "differential.tsv", ("differential", "up"), ("differential", "down"))]
        for entry, table, hit, miss in cases:
            with self.subTest(entry):
                code, said = run_entry(self.bundle, entry, self.input, self.workspace,
                                       {"input": table, "gene_sets": "terms.tsv"})
                self.assertEqual(code, 0, said)
                rows = cells_kit.table(os.path.join(self.workspace, entry, "enrichment.tsv"))
                found = {(row["comparison"], row["direction"]) for row in rows
                         if row["term_id"] == "TERM:PLANTED" and float(row["padj"]) < 0.05}
                self.assertIn(hit, found)
                self.assertNotIn(miss, found)
                self.assertEqual(sorted(os.listdir(os.path.join(self.workspace, entry))),
                                 ["enrichment.tsv", "report.md", "stage.log"])

    def test_what_this_entry_does_not_run(self):
        cases = [
            ("singlecell_upstream", {}, "错误：步骤 singlecell_upstream 由 zelqa_upstream/singlecell_pipeline.py 运行，不经本入口"),
            ("spatial_export", {}, "错误：本入口不运行步骤 spatial_export"),
            ("metagenome_prepare", {}, "错误：本入口不运行步骤 metagenome_prepare"),
            ("singlecell_enrich", {"input": "markers.csv", "organism": "org.Hs.eg.db"},
             "错误：设置项 organism 不属于步骤 singlecell_enrich"),
            ("singlecell_annotate", {"input": "data.h5ad", "model": "Immune_All_Low.pkl"},
             "错误：设置项 model 不属于步骤 singlecell_annotate"),
            ("singlecell_analyze", {}, "错误：缺少必填设置：input（表达矩阵）"),
        ]
        for entry, settings, line in cases:
            with self.subTest(entry):
                code, said = run_entry(self.bundle, entry, self.input, self.workspace, settings)
                self.assertEqual((code, said), (2, line + "\n"))
                self.assertEqual(os.listdir(self.workspace), [])


if __name__ == "__main__":
    unittest.main()
