def Compute2DCoords(mol):
    for i, atom in enumerate(mol.atoms):
        atom.position = (float(i), 0.0, 0.0)
    mol.three_d = False
    return 0
