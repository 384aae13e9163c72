import math
import os

__version__ = "2.1.0+standin"


class Molecule:
    def __init__(self, mol):
        self.mol = mol

    @classmethod
    def from_rdkit(cls, mol):
        return cls(mol)


def _distance(a, b):
    return math.sqrt(sum((p - q) ** 2 for p, q in zip(a, b)))


class Fingerprint:
    def __init__(self, interactions=None, count=False):
        self.count = count
        self.ifp = {}

    def run_from_iterable(self, lig_iterable, prot_mol, residues=None, progress=True, n_jobs=None):
        print("stand-in prolif: running")
        os.write(1, b"stand-in prolif: from C\n")
        protein = prot_mol.mol
        for frame_index, ligand in enumerate(lig_iterable):
            ligand = ligand.mol
            frame = {}
            for li, la in enumerate(ligand.atoms):
                for pj, pa in enumerate(protein.atoms):
                    d = _distance(la.position, pa.position)
                    found = None
                    if la.symbol != "H" and pa.symbol != "H" and d <= 4.0:
                        found = ("VdWContact", {"distance": d})
                    elif la.symbol == "H" and pa.symbol in ("O", "N") and d <= 2.5:
                        found = ("HBDonor", {})
                    if not found:
                        continue
                    kind, metadata = found
                    metadata["indices"] = {"ligand": (li,), "protein": (pj,)}
                    metadata["parent_indices"] = {"ligand": (li,), "protein": (pj,)}
                    key = ("UNL1", pa.residue)
                    occurrences = frame.setdefault(key, {}).setdefault(kind, [])
                    if self.count or not occurrences:
                        occurrences.append(metadata)
            self.ifp[frame_index] = {
                key: {kind: tuple(found) for kind, found in kinds.items()} for key, kinds in frame.items()
            }
        return self
