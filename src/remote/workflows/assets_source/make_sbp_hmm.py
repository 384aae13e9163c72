#!/usr/bin/env python3
"""Builds the bundle's family profile "bundle/assets/hmm/SBP.hmm".

The profile is trained on a seed alignment made here: a 78-residue domain
consensus with the zinc-binding cysteines and histidines of an SBP-box
(C3H and C2HC sites) and its nuclear-localisation tail, and 24 seed
members drawn from it at a fixed rate of substitution between amino acids
of the same class, so the profile carries both the conserved sites and a
realistic spread around them. The seed is fixed: the same alignment, the
same profile.

    python3 make_sbp_hmm.py            # writes SBP.seed.sto here and the profile
"""

import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUNDLE_PROFILE = os.path.join(HERE, "..", "bundle", "assets", "hmm", "SBP.hmm")
SEED_ALIGNMENT = os.path.join(HERE, "SBP.seed.sto")

# Zinc sites and the basic tail are kept in every seed member.
CONSENSUS = (
    "LRCQVEGCGADLSGAKHYHRRHKVCEVHSKAPVVLVAGLEQRFCQQCSRFHLLSEFDEGKRSCRKRLAGHNRRRRKPQ"
)
KEPT = {i for i, aa in enumerate(CONSENSUS) if aa in "CH"} | set(range(len(CONSENSUS) - 12, len(CONSENSUS)))
CLASSES = ["AGSTP", "DENQ", "KRH", "ILMV", "FWY", "C"]
SEED_MEMBERS = 24
SUBSTITUTION_RATE = 0.22


def similar(aa, rng):
    for group in CLASSES:
        if aa in group and len(group) > 1:
            return rng.choice([x for x in group if x != aa])
    return aa


def seed_members():
    rng = random.Random(1729)
    members = []
    for n in range(SEED_MEMBERS):
        seq = [aa if i in KEPT or rng.random() > SUBSTITUTION_RATE else similar(aa, rng)
               for i, aa in enumerate(CONSENSUS)]
        members.append(("SBPseed%02d" % (n + 1), "".join(seq)))
    return members


def main():
    with open(SEED_ALIGNMENT, "w", encoding="ascii") as out:
        out.write("# STOCKHOLM 1.0\n#=GF ID SBP\n#=GF DE SBP-box zinc-finger domain (seed made by make_sbp_hmm.py)\n\n")
        for name, seq in seed_members():
            out.write("%-12s %s\n" % (name, seq))
        out.write("//\n")
    subprocess.run(["hmmbuild", "-n", "SBP", "--amino", "--seed", "42", BUNDLE_PROFILE, SEED_ALIGNMENT],
                   check=True, stdout=subprocess.DEVNULL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
