"""What the metagenome profiling tests share: where the bundle and the
catalogue are, running the profiling pipeline on two processors as the
runner's adapter does, the simulated experiment with its tiny Kraken 2 and
MetaPhlAn 4 databases (made once per test run when CTest gives a cache),
and the sheets the step reads."""

import bz2
import csv
import hashlib
import json
import os
import pickle
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(HERE, "..", "chromatin"))
import stage_kit  # noqa: E402
import simulate  # noqa: E402

SOURCES = os.path.join(HERE, "..", "..", "..", "..", "src", "remote", "workflows")
BUNDLE = os.environ.get("ZELQA_WORKFLOW_BUNDLE") or os.path.join(SOURCES, "bundle")
CATALOG = os.path.join(SOURCES, "catalog")
PIPELINE = os.path.join(BUNDLE, "zelqa_upstream", "metagenome_pipeline.py")
STAGE = "metagenome_profile"
# Generous: only a hung tool reaches it.
RUN_TIMEOUT = 900
TOOLS = ("fastp", "kraken2", "kraken2-build", "metaphlan", "bowtie2", "bowtie2-build")
SEED = 91
# Read pairs a sample: enough for the shares to show, few enough for
# MetaPhlAn's Python to read quickly.
READS = 2000
# The tiny MetaPhlAn database: each genome cut into markers of this length
# (so that nearly every read of a genome lands on one of its markers), and
# the index name.
MARKER_LENGTH = 1000
METAPHLAN_INDEX = "mpa_vSim_tiny"
CACHE = os.environ.get("ZELQA_WORKFLOW_TEST_CACHE")


def missing_tools():
    return [tool for tool in TOOLS if shutil.which(tool) is None]


def catalog_step(step_id):
    with open(os.path.join(CATALOG, "metagenome.json"), encoding="utf-8") as handle:
        document = json.load(handle)
    return next(step for step in document["nodes"] + document["extraNodes"] if step["id"] == step_id)


def config(workspace, **given):
    """The step's catalogue defaults with the sample and databases sheets the
    experiment's folder holds, and the settings `given` over them (None
    leaves a setting out)."""
    settings = dict(catalog_step(STAGE)["configDefaults"], input="samplesheet.csv", databases="databases.csv",
                    outdir=os.path.join(workspace, STAGE))
    settings.update(given)
    return {key: value for key, value in settings.items() if value is not None}


def run_pipeline(input_dir, workspace, settings):
    """Runs the profiling step on two of this process's processors; returns
    (completed process, CPU seconds of the step and its tools)."""
    config_file = os.path.join(os.path.dirname(os.path.abspath(workspace)), ".config-metagenome.json")
    return stage_kit.run_upstream(PIPELINE, STAGE, input_dir, workspace, settings, config_file, timeout=RUN_TIMEOUT)


def table(path):
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))


# ---------------------------------------------------------------- the experiment

def write_sheets(folder, truth, kraken2_db=None, metaphlan_db=None, samples=None, db_params=None):
    """samplesheet.csv (the published columns; one run a sample) of the
    simulated samples (all, or the names given), and databases.csv naming
    the databases given."""
    db_params = db_params or {}
    chosen = [s for s in truth["samples"] if samples is None or s["sample"] in samples]
    with open(os.path.join(folder, "samplesheet.csv"), "w", encoding="utf-8") as handle:
        handle.write("sample,run_accession,instrument_platform,fastq_1,fastq_2,fasta\n")
        for sample in chosen:
            handle.write("%s,run1,ILLUMINA,%s,%s,\n" % (sample["sample"], sample["fastq_1"], sample["fastq_2"]))
    with open(os.path.join(folder, "databases.csv"), "w", encoding="utf-8") as handle:
        handle.write("tool,db_name,db_params,db_path\n")
        for tool, path in (("kraken2", kraken2_db), ("metaphlan", metaphlan_db)):
            if path:
                handle.write("%s,sim_%s,%s,%s\n" % (tool, tool, db_params.get(tool, ""), path))


def lineage(nodes, taxid):
    return simulate.lineage_of(nodes, taxid)


def build_metaphlan_db(folder, truth, db):
    """A MetaPhlAn 4 database of the simulated genomes, in the layout the
    installed MetaPhlAn reads: `<index>.pkl` (bz2 pickle: `markers` name ->
    {clade: the SGB, ext: [], len, taxon: its lineage}, `taxonomy` lineage
    down to the SGB -> (taxonomy ids of the levels, genome length)) and the
    large Bowtie 2 index of the markers, each genome cut into consecutive
    MARKER_LENGTH pieces."""
    os.makedirs(db, exist_ok=True)
    nodes = truth["taxonomy"]
    by_id = {node["taxid"]: node for node in nodes}
    markers, taxonomy, records = {}, {}, []
    for genome in truth["genomes"]:
        parts = [(prefix, name.replace(" ", "_")) for prefix, name in lineage(nodes, genome["taxid"])]
        sgb = "t__SGB%d" % genome["taxid"]
        clade = simulate.lineage_text(parts) + "|" + sgb
        ids, node = [], by_id[genome["taxid"]]
        while node["taxid"] != 1:
            if node["rank"] in simulate.LEVEL_PREFIX:
                ids.append(str(node["taxid"]))
            node = by_id[node["parent"]]
        taxonomy[clade] = ("|".join(ids[::-1]) + "|", genome["length"])
        with open(os.path.join(folder, genome["file"]), encoding="ascii") as handle:
            sequence = "".join(line.strip() for line in handle if not line.startswith(">"))
        for number, start in enumerate(range(0, len(sequence) - MARKER_LENGTH // 2, MARKER_LENGTH)):
            piece = sequence[start:start + MARKER_LENGTH]
            name = "%d__M%d" % (genome["taxid"], number)
            markers[name] = {"clade": sgb, "ext": [], "len": len(piece), "taxon": clade}
            records.append((name, piece))
    with bz2.BZ2File(os.path.join(db, METAPHLAN_INDEX + ".pkl"), "w") as handle:
        pickle.dump({"markers": markers, "taxonomy": taxonomy}, handle)
    fasta = os.path.join(db, "markers.fa")
    simulate.write_fasta(fasta, records)
    subprocess.run(["bowtie2-build", "--large-index", "--threads", "1", "-q", fasta,
                    os.path.join(db, METAPHLAN_INDEX)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   check=True, timeout=600)
    os.remove(fasta)
    return db


def _digest():
    digest = hashlib.sha256(("%d:%d" % (SEED, READS)).encode("ascii"))
    for path in (simulate.__file__, __file__):
        with open(path, "rb") as handle:
            digest.update(handle.read())
    return digest.hexdigest()[:24]


def _make(folder):
    truth = simulate.simulate(os.path.join(folder, "data"), seed=SEED, reads=READS)
    simulate.build_kraken2_db(os.path.join(folder, "data"), os.path.join(folder, "kraken2_db"))
    build_metaphlan_db(os.path.join(folder, "data"), truth, os.path.join(folder, "metaphlan_db"))
    # kraken2-build's library and its own taxonomy copy are not read when
    # classifying
    for name in ("library", "taxonomy", "seqid2taxid.map"):
        path = os.path.join(folder, "kraken2_db", name)
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


class Experiment:
    """The simulated reads and their databases: `data` (the reads, truth.json),
    `kraken2_db`, `metaphlan_db`, `truth`. With a cache from CTest, made by
    the first test that asks and kept for the run; otherwise made in a
    temporary folder that `close` removes."""

    def __init__(self):
        self.holder = None
        if CACHE:
            os.makedirs(CACHE, exist_ok=True)
            root = os.path.join(CACHE, "metagenome-profile-" + _digest())
            if not os.path.isdir(root):
                staging = tempfile.mkdtemp(prefix=".metagenome-profile-", dir=CACHE)
                try:
                    _make(staging)
                    os.rename(staging, root)
                except OSError:
                    if not os.path.isdir(root):
                        raise
                finally:
                    shutil.rmtree(staging, ignore_errors=True)
        else:
            self.holder = tempfile.mkdtemp(prefix="metagenome-profile-")
            root = self.holder
            _make(root)
        self.root = root
        self.data = os.path.join(root, "data")
        self.kraken2_db = os.path.join(root, "kraken2_db")
        self.metaphlan_db = os.path.join(root, "metaphlan_db")
        with open(os.path.join(self.data, "truth.json"), encoding="utf-8") as handle:
            self.truth = json.load(handle)

    def input_folder(self, target, **sheets):
        """A copy of the reads with the sheets written for this run."""
        shutil.copytree(os.path.join(self.data, "reads"), os.path.join(target, "reads"))
        write_sheets(target, self.truth, **sheets)
        return target

    def close(self):
        if self.holder:
            shutil.rmtree(self.holder, ignore_errors=True)
