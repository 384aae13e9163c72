"""Ka/Ks of a gene pair: the coding sequences checked against their
proteins, the proteins aligned with MAFFT, the alignment carried back to
codons, and the rates estimated by PAML's yn00 (Yang & Nielsen 2000) or
codeml's pairwise maximum likelihood (runmode -2)."""

import math
import os
import re

from gfa_core import seqio
from gfa_core.step_io import StepFailure, run_tool, write_text_atomic

# Beyond this Ks the synonymous sites are saturated: the estimate no longer
# measures divergence, and Ka/Ks of such a pair is not to be trusted.
SATURATED_KS = 2.0
STOPS = ("TAA", "TAG", "TGA")


def coding_protein(name, cds, protein=None):
    """The protein of a coding sequence, which is refused when its length
    is not whole codons, when a stop codon stands inside it, or when it does
    not translate to `protein` (the protein the workflow holds for it)."""
    if cds[-3:] in STOPS:
        cds = cds[:-3]
    if len(cds) % 3:
        raise StepFailure("编码序列 %s 的长度（%d）不是 3 的倍数" % (name, len(cds)))
    translated = seqio.translate(cds)
    if "*" in translated:
        raise StepFailure("编码序列 %s 中间有终止密码子（第 %d 个密码子）" % (name, translated.index("*") + 1))
    if protein is not None and translated != protein.rstrip("*"):
        raise StepFailure("编码序列 %s 的翻译与其蛋白序列不一致" % name)
    return cds, translated


def codon_alignment(aligned_protein, cds):
    """The coding sequence laid along its aligned protein: a codon per
    residue, "---" per gap."""
    codons, position = [], 0
    for residue in aligned_protein:
        if residue == "-":
            codons.append("---")
        else:
            codons.append(cds[position:position + 3])
            position += 3
    return "".join(codons)


def align_pair(name_a, cds_a, protein_a, name_b, cds_b, protein_b, work, log):
    """Codon alignment (a, b) of two coding sequences, from MAFFT's
    alignment of their proteins."""
    fasta, aligned = os.path.join(work, "pair.pep.fa"), os.path.join(work, "pair.aln.fa")
    seqio.write_fasta(fasta, [("a", protein_a), ("b", protein_b)])
    run_tool(["mafft", "--auto", "--quiet", "--anysymbol", fasta], log, aligned)
    rows, name = {}, None
    with open(aligned, encoding="utf-8") as handle:
        for line in handle:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0] if line[1:].split() else ""
                rows[name] = ""
            elif name is not None:
                rows[name] += line.upper()
    if set(rows) != {"a", "b"}:
        raise StepFailure("MAFFT 没有给出 %s 与 %s 的比对结果" % (name_a, name_b))
    return codon_alignment(rows["a"], cds_a), codon_alignment(rows["b"], cds_b)


YN00_CONTROL = """seqfile = pair.codon.phy
outfile = yn00.out
verbose = 0
icode = 0
weighting = 0
commonf3x4 = 0
"""

CODEML_CONTROL = """seqfile = pair.codon.phy
outfile = codeml.out
noisy = 0
verbose = 0
runmode = -2
seqtype = 1
CodonFreq = 2
model = 0
NSsites = 0
icode = 0
fix_kappa = 0
kappa = 2
fix_omega = 0
omega = 0.5
cleandata = 1
"""


def estimate(codons_a, codons_b, method, work, log):
    """{Ka, Ks} of a codon alignment by yn00 or codeml; a value PAML could
    not estimate is NaN."""
    write_text_atomic(os.path.join(work, "pair.codon.phy"),
                      "  2  %d\n\na\n%s\n\nb\n%s\n" % (len(codons_a), codons_a, codons_b))
    if method == "yn00":
        write_text_atomic(os.path.join(work, "yn00.ctl"), YN00_CONTROL)
        run_tool(["yn00", "yn00.ctl"], log, cwd=work)
        return read_yn00(os.path.join(work, "yn00.out"))
    write_text_atomic(os.path.join(work, "codeml.ctl"), CODEML_CONTROL)
    run_tool(["codeml", "codeml.ctl"], log, cwd=work)
    return read_codeml(os.path.join(work, "codeml.out"))


def _number(text):
    try:
        value = float(text)
    except ValueError:
        return float("nan")
    return value if math.isfinite(value) else float("nan")


def read_yn00(path):
    """The pair's dN and dS from yn00's table of the Yang & Nielsen method."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        text = handle.read()
    section = text.split("Yang & Nielsen (2000) method", 1)
    if len(section) < 2:
        raise StepFailure("yn00 的结果中没有 Yang & Nielsen 方法的估计")
    for line in section[1].splitlines():
        fields = line.split()
        if len(fields) >= 11 and fields[0].isdigit() and fields[1].isdigit() and fields[8] == "+-":
            return {"Ka": _number(fields[7]), "Ks": _number(fields[10])}
    raise StepFailure("yn00 的结果中没有这对基因的 dN 与 dS")


def read_codeml(path):
    """The pair's dN and dS from codeml's pairwise (runmode -2) result."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        text = handle.read()
    found = re.findall(r"dN\s*=\s*(\S+)\s+dS\s*=\s*(\S+)", text)
    if not found:
        raise StepFailure("codeml 的结果中没有这对基因的 dN 与 dS")
    dn, ds = found[-1]
    return {"Ka": _number(dn), "Ks": _number(ds)}
