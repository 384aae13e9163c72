"""The genomic prediction workflow's two stages, one program told which:

    python3 -B stage.py --stage ID --input-dir D --workspace W
        --config-file F [--prefix P] --job-id J

easygs_prepare  genotypes (VCF, .vcf.gz, or PLINK .bed/.bim/.fam or
                .ped/.map) filtered with plink2: biallelic SNPs, missingness
                (--geno), minor-allele frequency (--maf); the dosage matrix
                (copies of each marker's minor allele, missing calls set to
                the marker's mean) and the phenotype table of the same
                individuals.
easygs_rrblup   ridge-regression BLUP in R (predict.R): marker effects and
                variance components by REML, breeding values of every
                genotyped individual, k-fold cross-validation.

The settings are checked against the step's schema in the bundle's catalogue
and the results renamed into W/<stage id> only when the stage ends well, as
the extension stages' runner does (zelqa_extensions/run_stage.py). A stage
that cannot go on ends with one line "错误：..." and exit status 2.
"""

import math
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "zelqa_extensions"))
sys.path.insert(0, HERE)

import run_stage  # noqa: E402
from gfa_core.step_io import StepFailure, main  # noqa: E402

import vcf_matrix  # noqa: E402

WORKFLOW = "easygs_genomic_prediction"
PREPARE_OUTPUTS = ["genotype_matrix.tsv", "phenotypes.tsv", "prepare_summary.tsv", "markers.tsv", "report.md"]
PREDICT_OUTPUTS = ["cv_accuracy.tsv", "breeding_values.tsv", "marker_effects.tsv", "prediction_summary.tsv",
                   "report.md"]
VCF_SUFFIXES = (".vcf", ".vcf.gz", ".vcf.bgz")
BED_SUFFIXES = (".bed", ".bim", ".fam")
PED_SUFFIXES = (".ped", ".map")
NOTHING_LEFT = vcf_matrix.NOTHING_LEFT
# A held-out fold needs two individuals for a correlation.
LEAST_PER_FOLD = 2


def _strip(name, suffixes):
    for suffix in suffixes:
        if name.lower().endswith(suffix):
            return name[:len(name) - len(suffix)]
    return None


def genotype_source(ctx, value):
    """(format, plink2's input arguments) for the genotype setting."""
    if _strip(value, VCF_SUFFIXES) is not None:
        return "VCF", ["--vcf", ctx.file(value, "基因型文件"), "--vcf-half-call", "missing"]
    for suffixes, name, flag in ((BED_SUFFIXES, "PLINK（.bed/.bim/.fam）", "--bfile"),
                                 (PED_SUFFIXES, "PLINK（.ped/.map）", "--pedmap")):
        stem = _strip(value, suffixes)
        if stem is None:
            continue
        paths = [ctx.file(stem + suffix, "PLINK 文件 %s" % suffix) for suffix in suffixes]
        return name, [flag, paths[0][:len(paths[0]) - len(suffixes[0])]]
    ctx.fail("基因型文件应为 VCF（.vcf、.vcf.gz）或 PLINK（.bed/.bim/.fam、.ped/.map）：%s" % value)


def _logged(pattern, text):
    found = re.search(pattern, text)
    return int(found.group(1)) if found else None


def prepare(ctx):
    config = ctx.config
    fmt, source = genotype_source(ctx, config["genotype"])
    phenotype_path = ctx.file(config["phenotype"], "表型文件")
    traits, phenotypes = vcf_matrix.read_phenotypes(phenotype_path, ctx.fail)
    work = os.path.join(ctx.out, ".plink")
    os.makedirs(work)
    filters = ["--geno", repr(float(config["max_missing"]))]
    if config["maf"] > 0:
        filters += ["--maf", repr(float(config["maf"]))]
    log = os.path.join(work, "filtered.log")
    try:
        ctx.run_tool(["plink2"] + source + [
            "--allow-extra-chr", "--set-missing-var-ids", "@:#:$r:$a", "--new-id-max-allele-len", "20", "truncate",
            "--snps-only", "just-acgt", "--max-alleles", "2"] + filters + [
            "--export", "A-transpose", "--write-samples", "--threads", str(max(1, min(ctx.cpu, 4))),
            "--out", os.path.join(work, "filtered")])
    except StepFailure:
        if os.path.isfile(log):
            with open(log, encoding="utf-8", errors="replace") as handle:
                if "No variants remaining" in handle.read():
                    ctx.fail(NOTHING_LEFT)
        raise
    with open(log, encoding="utf-8", errors="replace") as handle:
        said = handle.read()
    matrix = vcf_matrix.read_traw(os.path.join(work, "filtered.traw"), ctx.fail)
    shared = [name for name in matrix.ids if name in phenotypes]
    if not shared:
        ctx.fail("基因型与表型没有共同的个体（请核对表型表第一列的个体编号）")
    dropped = [name for name in phenotypes if name not in matrix.index]
    imputed = vcf_matrix.write_matrix(matrix, os.path.join(ctx.out, "genotype_matrix.tsv"))
    vcf_matrix.write_markers(matrix, os.path.join(ctx.out, "markers.tsv"))
    vcf_matrix.write_phenotypes(traits, phenotypes, shared, os.path.join(ctx.out, "phenotypes.tsv"))
    os.rename(os.path.join(work, "filtered.log"), os.path.join(ctx.out, "plink2.log"))
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    os.rmdir(work)

    loaded = _logged(r"(\d+) out of \d+ variants? loaded", said) or _logged(r"(\d+) variants? loaded", said)
    given = _logged(r"\d+ out of (\d+) variants? loaded", said) or loaded
    missing = _logged(r"--geno: (\d+) variants? removed", said) or 0
    rare = _logged(r"(\d+) variants? removed due to allele frequency", said) or 0
    rows = [("genotype_format", fmt), ("individuals_genotyped", len(matrix.ids)),
            ("individuals_phenotyped", len(phenotypes)), ("individuals_shared", len(shared)),
            ("phenotype_only_dropped", len(dropped)), ("genotype_only_predicted", len(matrix.ids) - len(shared)),
            ("markers_in_file", given if given is not None else "NA"),
            ("markers_not_biallelic_snp", given - loaded if given is not None and loaded is not None else "NA"),
            ("markers_removed_missing", missing), ("markers_removed_maf", rare),
            ("markers_kept", len(matrix.markers)), ("missing_calls_imputed", imputed),
            ("max_missing", config["max_missing"]), ("maf", config["maf"]), ("traits", ",".join(traits))]
    vcf_matrix.write_rows(os.path.join(ctx.out, "prepare_summary.tsv"), ["item", "value"], rows)
    lines = ["基因型（%s）经 plink2 过滤：只留双等位 SNP，去掉缺失率高于 %s（--geno）和最小等位基因频率低于 %s（--maf）的标记。"
             % (fmt, config["max_missing"], config["maf"]),
             "", "- 标记：文件中 %s 个，非双等位 SNP %s 个，缺失过多 %d 个，频率过低 %d 个，保留 %d 个。"
             % (rows[6][1], rows[7][1], missing, rare, len(matrix.markers)),
             "- 个体：有基因型 %d 个，有表型 %d 个，共同 %d 个；只有表型的 %d 个已去掉%s；只有基因型的 %d 个保留，由预测步骤给出育种值。"
             % (len(matrix.ids), len(phenotypes), len(shared), len(dropped),
                "（%s）" % "、".join(dropped[:10]) + ("等" if len(dropped) > 10 else "") if dropped else "",
                len(matrix.ids) - len(shared)),
             "- 基因型矩阵每个值是该标记次等位基因的拷贝数（0/1/2）；缺失的 %d 个基因型以该标记已知基因型的均值填补。"
             % imputed,
             "", "结果：genotype_matrix.tsv（每行一个个体）、markers.tsv（标记位置、计数的等位基因、频率）、"
             "phenotypes.tsv、prepare_summary.tsv、plink2.log。"]
    ctx.write_report("整理基因型与表型", lines)


def predict(ctx):
    config = ctx.config
    matrix_path = ctx.file(config["genotype_matrix"], "基因型矩阵")
    phenotype_path = ctx.file(config["phenotypes"], "表型表")
    trait, folds = config["trait"], config["folds"]
    traits, phenotypes = vcf_matrix.read_phenotypes(phenotype_path, ctx.fail)
    if trait not in traits:
        ctx.fail("表型表中没有性状 %s（可选：%s）" % (trait, "、".join(traits)))
    ids = vcf_matrix.matrix_ids(matrix_path, ctx.fail)
    known = set(ids)
    observed = [name for name, values in phenotypes.items()
                if name in known and not math.isnan(values[traits.index(trait)])]
    if len(observed) < LEAST_PER_FOLD * folds:
        ctx.fail("性状 %s 有表型且有基因型的个体只有 %d 个，少于 %d 折交叉验证所需的 %d 个"
                 % (trait, len(observed), folds, LEAST_PER_FOLD * folds))
    # R's BLAS takes no more processors than the stage was given.
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
        os.environ[name] = str(max(1, ctx.cpu))
    ctx.run_tool(["Rscript", "--vanilla", os.path.join(HERE, "predict.R"), matrix_path, phenotype_path, trait,
                  str(folds), str(config["repeats"]), str(config["seed"]), ctx.out])
    summary = dict(vcf_matrix.read_rows(os.path.join(ctx.out, "prediction_summary.tsv")))
    lines = ["RR-BLUP（本系统按 rrBLUP 的 mixed.solve 方法实现，R）：y = 1μ + Zu + e，u ~ N(0, Iσu²)，"
             "Z 为按各标记均值中心化的标记矩阵；σu² 与 σe² 由 REML 估计（谱分解后对 λ = σe²/σu² 做一维优化）。",
             "", "- 性状 %s：有表型的个体 %s 个，标记 %s 个，全部 %s 个有基因型的个体都给出育种值。"
             % (trait, summary.get("phenotyped"), summary.get("markers"), summary.get("individuals")),
             "- 遗传力 h² = %s（σu² = %s，σe² = %s，λ = %s；遗传方差 = σu² × 中心化标记矩阵每个体的平均平方和）。"
             % (summary.get("h2"), summary.get("var_u"), summary.get("var_e"), summary.get("lambda")),
             "- %s 折交叉验证重复 %s 次（种子 %s）：预测准确度（留出折中 GEBV 与表型的 Pearson 相关）%s ± %s。"
             % (folds, config["repeats"], config["seed"], summary.get("accuracy_mean"), summary.get("accuracy_sd")),
             "", "结果：breeding_values.tsv（每个个体的 GEBV，有无表型）、marker_effects.tsv、cv_accuracy.tsv"
             "（每次重复每折的准确度）、prediction_summary.tsv。"]
    ctx.write_report("交叉验证与育种值预测", lines)


STAGES = {
    "easygs_prepare": ("prepare", PREPARE_OUTPUTS, prepare),
    "easygs_rrblup": ("predict", PREDICT_OUTPUTS, predict),
}


def run(argv):
    args = run_stage.parser(prog="stage.py", description="基因组选择的步骤").parse_args(argv)
    if args.stage not in STAGES:
        raise StepFailure("未知的步骤：%s" % args.stage)
    action, outputs, body = STAGES[args.stage]
    run_stage.run_checked(args, WORKFLOW, action, outputs, body)


if __name__ == "__main__":
    main(run)
