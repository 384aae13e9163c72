"""What the genomic prediction tests share: the chromatin tests' bundle and
stage call (with this workflow's entry), the simulator's data written into a
temporary folder, plink2 conversions of it, and reading the stages' tables."""

import csv
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(HERE, "..", "chromatin"))

import simulate  # noqa: E402
import stage_kit  # noqa: E402

ENTRY = "easygs/stage.py"
PREPARE = "easygs_prepare"
PREDICT = "easygs_rrblup"
# Few repeats keep a prediction to a few CPU-seconds.
REPEATS = 3


def run_stage(stage, input_dir, workspace, config, config_text=None):
    """(exit status, standard error) of one stage run as the runner does."""
    return stage_kit.run_stage(stage, input_dir, workspace, config, config_text, entry=ENTRY)


def leftovers(workspace, stage):
    return stage_kit.leftovers(workspace, stage)


def ran(stage, input_dir, workspace, config):
    """The result folder of a stage that must end well."""
    code, said = run_stage(stage, input_dir, workspace, config)
    if code != 0:
        raise AssertionError("%s failed (%d): %s" % (stage, code, said))
    return os.path.join(workspace, stage)


def write_inputs(folder, sim, vcf="genotypes.vcf.gz"):
    """The simulation's VCF (with the planted bad markers) and phenotype
    table in `folder`; the planted bad markers by kind."""
    os.makedirs(folder, exist_ok=True)
    planted = simulate.write_vcf(sim, os.path.join(folder, vcf))
    simulate.write_phenotypes(sim, os.path.join(folder, "phenotypes.csv"))
    return planted


def plink_copy(folder, vcf, prefix, kind):
    """The VCF's biallelic SNPs as PLINK files ("bed" or "ped") with plink2;
    the name of the file to give the stage."""
    base = os.path.join(folder, prefix)
    subprocess.run(["plink2", "--vcf", os.path.join(folder, vcf), "--snps-only", "just-acgt", "--max-alleles", "2",
                    "--make-bed", "--out", base, "--threads", "1"], check=True, capture_output=True, timeout=120)
    if kind == "bed":
        return prefix + ".bed"
    subprocess.run(["plink2", "--bfile", base, "--export", "ped", "--out", base + "_ped", "--threads", "1"],
                   check=True, capture_output=True, timeout=120)
    return prefix + "_ped.ped"


def table(path):
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))


def summary(path):
    return {row["item"]: row["value"] for row in table(path)}


def matrix(folder):
    """(ids, markers, values) of a genotype_matrix.tsv."""
    with open(os.path.join(folder, "genotype_matrix.tsv"), encoding="utf-8") as handle:
        header = handle.readline().rstrip("\n").split("\t")
        rows = [line.rstrip("\n").split("\t") for line in handle]
    return [row[0] for row in rows], header[1:], np.array([[float(v) for v in row[1:]] for row in rows])
