"""FASTA reading and writing, with the checks a step applies to sequence
files it is given, and translation of coding sequences."""

import re

from gfa_core.step_io import StepFailure, write_text_atomic

PROTEIN_LETTERS = set("ACDEFGHIKLMNPQRSTVWYBZXJUO*")
DNA_LETTERS = set("ACGTNRYSWKMBDHV")
_ID = re.compile(r"\S+")

CODON_TABLE = {}
_BASES = "TCAG"
_AMINO = "FFLLSSSSYY**CC*WLLLLPPPPHHQQRRRRIIIMTTTTNNKKSSRRVVVVAAAADDEEGGGG"
for _i, _a in enumerate(_BASES):
    for _j, _b in enumerate(_BASES):
        for _k, _c in enumerate(_BASES):
            CODON_TABLE[_a + _b + _c] = _AMINO[16 * _i + 4 * _j + _k]


def read_fasta(path, kind, what):
    """Records [(id, description, sequence)] of a FASTA file. `kind` is
    "protein" or "dna"; a letter outside its alphabet, a record without a
    sequence, a repeated id or text before the first header is refused with
    the file's name and the line."""
    letters = PROTEIN_LETTERS if kind == "protein" else DNA_LETTERS
    records = []
    seen = set()
    current = None
    chunks = []
    with open(path, "r", encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle, 1):
            line = line.strip()
            if not line:
                continue
            if line.startswith(">"):
                if current is not None:
                    records.append(_finish(current, chunks, path, what))
                header = line[1:].strip()
                match = _ID.match(header)
                if not match:
                    raise StepFailure("%s第 %d 行的序列缺少名称：%s" % (what, number, path))
                name = match.group(0)
                if name in seen:
                    raise StepFailure("%s中序列名称重复：%s" % (what, name))
                seen.add(name)
                current = (name, header[len(name):].strip(), number)
                chunks = []
                continue
            if current is None:
                raise StepFailure("%s不是 FASTA 格式（第 %d 行不在任何序列名称之下）：%s" % (what, number, path))
            sequence = line.upper().replace(" ", "")
            bad = sorted(set(sequence) - letters)
            if bad:
                raise StepFailure("%s第 %d 行（序列 %s）含有非法字符 %s" % (what, number, current[0], "".join(bad)))
            chunks.append(sequence)
    if current is not None:
        records.append(_finish(current, chunks, path, what))
    if not records:
        raise StepFailure("%s中没有序列：%s" % (what, path))
    return records


def _finish(current, chunks, path, what):
    name, description, _ = current
    sequence = "".join(chunks)
    if not sequence:
        raise StepFailure("%s中序列 %s 没有内容" % (what, name))
    return name, description, sequence


def write_fasta(path, records, width=60):
    """Write [(id, sequence)] or [(id, description, sequence)] records."""
    lines = []
    for record in records:
        name, sequence = record[0], record[-1]
        description = record[1] if len(record) == 3 and record[1] else ""
        lines.append(">%s%s" % (name, " " + description if description else ""))
        for start in range(0, len(sequence), width):
            lines.append(sequence[start:start + width])
    write_text_atomic(path, "\n".join(lines) + "\n")


def reverse_complement(sequence):
    return sequence.translate(str.maketrans("ACGTNRYSWKMBDHV", "TGCANYRSWMKVHDB"))[::-1]


def translate(cds):
    """Protein of a coding sequence, without the final stop; a codon with an
    ambiguous base becomes X."""
    protein = []
    for start in range(0, len(cds) - len(cds) % 3, 3):
        protein.append(CODON_TABLE.get(cds[start:start + 3], "X"))
    text = "".join(protein)
    return text[:-1] if text.endswith("*") else text
