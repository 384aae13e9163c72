# Residue-level contacts between a protein and docked ligand poses, measured
# on the coordinates exactly as they arrive: nothing is docked, protonated or
# moved. Reads one JSON object on standard input and prints one JSON object.
# Runs on the user's own computer and on their servers: Python 3.9 and the
# standard library, plus ProLIF and RDKit.
import base64
import gzip
import hashlib
import json
import math
import os
import sys
import tempfile

NOTE = "按输入结构、质子化状态与 ProLIF 几何规则识别；不代表结合亲和力或实验验证。"
TOO_LARGE = "输入过大：蛋白最多 4 MB，配体最多 1 MB。请只选择所需结构。"
MISSING = "请导入已加氢的蛋白 PDB 和含真实三维坐标的配体 SDF。"


class Refusal(Exception):
    pass


def sha256(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def finite_coordinates(mol):
    conformer = mol.GetConformer()
    for i in range(mol.GetNumAtoms()):
        point = conformer.GetAtomPosition(i)
        if not (math.isfinite(point.x) and math.isfinite(point.y) and math.isfinite(point.z)):
            return False
    return True


def has_hydrogen(mol):
    return any(atom.GetSymbol() == "H" for atom in mol.GetAtoms())


def read_protein(Chem, path):
    mol = Chem.MolFromPDBFile(path, removeHs=False)
    if mol is None:
        raise Refusal("蛋白 PDB 无法读取，请检查文件内容。")
    if mol.GetNumAtoms() > 60000:
        raise Refusal("结构过大，请提取所需蛋白链再分析。")
    if not has_hydrogen(mol):
        raise Refusal("蛋白缺少显式氢原子。请先完成结构加氢和质子化，再分析相互作用。原文件未修改。")
    if mol.GetNumConformers() == 0 or not finite_coordinates(mol):
        raise Refusal("结构坐标包含无效数值。")
    return mol


def read_poses(Chem, path):
    supplier = Chem.SDMolSupplier(path, removeHs=False)
    count = len(supplier)
    if count < 1 or count > 50:
        raise Refusal("请提供 1–50 个 SDF 对接姿势。")
    poses = []
    for number in range(1, count + 1):
        mol = supplier[number - 1]
        if mol is None:
            raise Refusal("第 %d 个姿势无法读取，请检查 SDF 键级和结构。" % number)
        if mol.GetNumAtoms() > 500:
            raise Refusal("配体超过 500 个原子，请缩小输入。")
        if mol.GetNumConformers() == 0 or not mol.GetConformer().Is3D():
            raise Refusal("第 %d 个姿势不是三维结构，不能作为对接结果分析。" % number)
        if not has_hydrogen(mol):
            raise Refusal("第 %d 个配体缺少显式氢原子，请先加氢并保留对接坐标。" % number)
        if not finite_coordinates(mol):
            raise Refusal("结构坐标包含无效数值。")
        name = mol.GetProp("_Name").strip() if mol.HasProp("_Name") else ""
        poses.append((mol, name or "姿势 %d" % number))
    return poses


def plain(value):
    # Index tuples and numeric scalars of the metadata as JSON values.
    if isinstance(value, dict):
        return {str(key): plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if hasattr(value, "item"):
        return value.item()
    return value


def rows_of(fingerprint_frame):
    rows = []
    for (ligand_residue, protein_residue), interactions in fingerprint_frame.items():
        for kind, occurrences in interactions.items():
            if isinstance(occurrences, dict):
                occurrences = (occurrences,)
            for metadata in occurrences:
                distance = metadata.get("distance")
                distance = None if distance is None else float(distance)
                if distance is not None and not math.isfinite(distance):
                    distance = None
                rows.append({
                    "ligand": str(ligand_residue),
                    "residue": str(protein_residue),
                    "type": str(kind),
                    "distance": distance,
                    "atoms": plain(metadata.get("parent_indices") or {}),
                })
    return rows


def depiction(Chem, mol):
    from rdkit.Chem import rdDepictor
    from rdkit.Chem.Draw import rdMolDraw2D
    flat = Chem.RemoveHs(Chem.Mol(mol))
    rdDepictor.Compute2DCoords(flat)
    drawer = rdMolDraw2D.MolDraw2DSVG(420, 300)
    drawer.DrawMolecule(flat)
    drawer.FinishDrawing()
    return drawer.GetDrawingText()


def analyse(protein_text, ligand_text):
    import prolif
    from rdkit import Chem
    with tempfile.TemporaryDirectory(prefix="zelqa-interactions-") as folder:
        protein_path = os.path.join(folder, "protein.pdb")
        ligand_path = os.path.join(folder, "ligand.sdf")
        with open(protein_path, "w", encoding="utf-8") as out:
            out.write(protein_text)
        with open(ligand_path, "w", encoding="utf-8") as out:
            out.write(ligand_text)
        protein = read_protein(Chem, protein_path)
        poses = read_poses(Chem, ligand_path)
        target = prolif.Molecule.from_rdkit(protein)
        entries = []
        for index, (mol, name) in enumerate(poses):
            fingerprint = prolif.Fingerprint(count=True)
            fingerprint.run_from_iterable([prolif.Molecule.from_rdkit(mol)], target, progress=False, n_jobs=1)
            frame = fingerprint.ifp[0] if fingerprint.ifp else {}
            entries.append({"index": index, "name": name, "rows": rows_of(frame),
                            "ligandSvg": depiction(Chem, mol)})
    return {
        "format": "zelqa-interactions",
        "version": 1,
        "engine": "ProLIF",
        "engineVersion": str(getattr(prolif, "__version__", "")),
        "proteinSha256": sha256(protein_text),
        "ligandSha256": sha256(ligand_text),
        "poses": entries,
        "note": NOTE,
    }


def checked_input():
    request = json.loads(sys.stdin.read(5100000))
    if not isinstance(request, dict):
        raise Refusal(MISSING)
    protein = request.get("protein")
    ligand = request.get("ligand")
    if not isinstance(protein, str) or not isinstance(ligand, str):
        raise Refusal(TOO_LARGE)
    if len(protein.encode("utf-8")) > 4000000 or len(ligand.encode("utf-8")) > 1000000:
        raise Refusal(TOO_LARGE)
    if not protein.strip() or not ligand.strip():
        raise Refusal(MISSING)
    return protein, ligand, request.get("compress") is True


def main():
    # Standard output carries only the final line: whatever the libraries
    # print, also from their C code, goes to standard error meanwhile.
    sys.stdout.flush()
    answer = os.fdopen(os.dup(1), "w", encoding="utf-8")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    status = 0
    try:
        protein, ligand, compress = checked_input()
        text = json.dumps(analyse(protein, ligand), ensure_ascii=False)
        if compress:
            packed = base64.b64encode(gzip.compress(text.encode("utf-8"))).decode("ascii")
            text = json.dumps({"compressed": packed})
    except Refusal as refusal:
        text, status = json.dumps({"error": str(refusal)[:1800]}, ensure_ascii=False), 1
    except Exception as failure:
        message = "%s: %s" % (type(failure).__name__, failure)
        text, status = json.dumps({"error": message[:1800]}, ensure_ascii=False), 1
    sys.stderr.flush()
    answer.write(text + "\n")
    answer.flush()
    sys.exit(status)


main()
