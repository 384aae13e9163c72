import copy


class Point:
    def __init__(self, x, y, z):
        self.x, self.y, self.z = x, y, z


class Atom:
    def __init__(self, symbol, position, residue=""):
        self.symbol = symbol
        self.position = position
        self.residue = residue

    def GetSymbol(self):
        return self.symbol


class Conformer:
    def __init__(self, mol, three_d):
        self.mol = mol
        self.three_d = three_d

    def Is3D(self):
        return self.three_d

    def GetAtomPosition(self, i):
        return Point(*self.mol.atoms[i].position)


class Mol:
    def __init__(self, other=None):
        self.atoms = copy.deepcopy(other.atoms) if other else []
        self.props = dict(other.props) if other else {}
        self.three_d = other.three_d if other else True
        self.conformers = other.conformers if other else 1

    def GetAtoms(self):
        return list(self.atoms)

    def GetNumAtoms(self):
        return len(self.atoms)

    def GetNumConformers(self):
        return self.conformers

    def GetConformer(self):
        return Conformer(self, self.three_d)

    def HasProp(self, name):
        return name in self.props

    def GetProp(self, name):
        return self.props[name]


def MolFromPDBFile(path, removeHs=True):
    mol = Mol()
    with open(path, encoding="utf-8") as source:
        for line in source:
            if not line.startswith(("ATOM", "HETATM")):
                continue
            try:
                position = (float(line[30:38]), float(line[38:46]), float(line[46:54]))
            except ValueError:
                return None
            name = line[12:16].strip()
            symbol = line[76:78].strip() or name[:1]
            residue = "%s%s.%s" % (line[17:20].strip(), line[22:26].strip(), line[21:22].strip())
            if removeHs and symbol == "H":
                continue
            mol.atoms.append(Atom(symbol, position, residue))
    return mol if mol.atoms else None


def _record(lines, removeHs):
    try:
        title, program = lines[0], lines[1]
        atoms = int(lines[3][0:3])
        mol = Mol()
        mol.props["_Name"] = title
        for line in lines[4:4 + atoms]:
            position = (float(line[0:10]), float(line[10:20]), float(line[20:30]))
            symbol = line[31:34].strip()
            if removeHs and symbol == "H":
                continue
            mol.atoms.append(Atom(symbol, position))
        if len(lines) < 4 + atoms:
            return None
    except (IndexError, ValueError):
        return None
    mol.three_d = program[20:22] == "3D" or any(atom.position[2] != 0 for atom in mol.atoms)
    return mol


class SDMolSupplier:
    def __init__(self, path, removeHs=True):
        with open(path, encoding="utf-8") as source:
            text = source.read()
        chunks = text.split("$$$$")
        if chunks and not chunks[-1].strip():
            chunks.pop()
        self.records = []
        for chunk in chunks:
            lines = chunk.split("\n")
            if lines and lines[0] == "" and chunk is not chunks[0]:
                lines = lines[1:]
            self.records.append(_record(lines, removeHs))

    def __len__(self):
        return len(self.records)

    def __getitem__(self, index):
        return self.records[index]


def RemoveHs(mol):
    plain = Mol(mol)
    plain.atoms = [atom for atom in plain.atoms if atom.symbol != "H"]
    return plain
