class MolDraw2DSVG:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.body = ""

    def DrawMolecule(self, mol):
        flat = all(atom.position[2] == 0 for atom in mol.atoms)
        hydrogens = sum(atom.symbol == "H" for atom in mol.atoms)
        self.body = "<!-- atoms %d hydrogens %d flat %s -->" % (len(mol.atoms), hydrogens, flat)

    def FinishDrawing(self):
        pass

    def GetDrawingText(self):
        return "<svg xmlns='http://www.w3.org/2000/svg' width='%dpx' height='%dpx'>%s</svg>" % (
            self.width, self.height, self.body)
