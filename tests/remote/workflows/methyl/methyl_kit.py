"""What the methylation stage tests share: the chromatin tests' stage runner
(the bundle built from the sources and unpacked as a server holds it), and
writing and reading small files."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# After this folder, so that "simulate" stays the bisulfite simulator here.
sys.path.append(os.path.join(HERE, "..", "chromatin"))

import stage_kit  # noqa: E402

run_stage = stage_kit.run_stage
leftovers = stage_kit.leftovers


def write(folder, name, text):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    return path


def read_tsv(path):
    with open(path, encoding="utf-8") as handle:
        header = handle.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in handle if line.strip()]
