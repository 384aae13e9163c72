# The gene-family steps around sequences and their figures: the multiple
# alignment and its region plot, extraction by id, the tree and promoter
# figure revisions, annotation from the user's files and the interaction
# sub-network, each on a small workspace planted for it.
import math
import os
import random
import re
import shutil
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from workflow_support import BUNDLE, bipartitions, read_fasta, read_tsv, run_step, steps_by_id

SVG = "{http://www.w3.org/2000/svg}"
AMINO = "ACDEFGHIKLMNPQRSTVWY"


def write(folder, name, text):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    return path


def fasta(records):
    return "".join(">%s\n%s\n" % record for record in records)


def svg_texts(path):
    """The texts of an SVG figure; parsing it is the check that it is one."""
    root = ElementTree.parse(path).getroot()
    return [element.text or "" for element in root.iter(SVG + "text")]


def planted_family(seed=7, count=5, length=60):
    """Members drawn from one ancestor with a few substitutions and one
    deletion each, so the aligners have something to align."""
    generator = random.Random(seed)
    ancestor = "".join(generator.choice(AMINO) for _ in range(length))
    members = []
    for index in range(count):
        sequence = list(ancestor)
        for _ in range(6):
            sequence[generator.randrange(length)] = generator.choice(AMINO)
        cut = generator.randrange(10, length - 10)
        del sequence[cut:cut + index % 3]
        members.append(("Gene%d.t1" % (index + 1), "M" + "".join(sequence)))
    return members


class Steps(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="gene-family-sequence-")
        self.inputs = os.path.join(self.root, "inputs")
        self.workspace = os.path.join(self.root, "workspace")
        os.makedirs(self.inputs)
        os.makedirs(self.workspace)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def plant_family(self, members):
        write(self.workspace, "identify/family.pep.fa", fasta(members))

    def assertRefused(self, outcome, text):
        self.assertEqual(outcome.status, 2, outcome.stderr)
        lines = outcome.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, outcome.stderr)
        self.assertTrue(lines[0].startswith("错误："), lines[0])
        self.assertIn(text, lines[0])


class Alignment(Steps):
    # Each aligner gives rows of one length that are the members' proteins
    # once the gaps are taken out, and a figure naming every member.
    def test_aligners(self):
        members = planted_family()
        self.plant_family([(name, seq + "*") for name, seq in members])
        for tool in ("mafft", "muscle", "clustalo"):
            with self.subTest(tool):
                outcome = run_step("msa", self.inputs, self.workspace, tool=tool)
                self.assertEqual(outcome.status, 0, outcome.stderr)
                rows = read_fasta(os.path.join(self.workspace, "msa", "alignment.fasta"))
                self.assertEqual({name: row.replace("-", "") for name, row in rows.items()}, dict(members))
                self.assertEqual(len({len(row) for row in rows.values()}), 1)
                self.assertEqual(set(svg_texts(os.path.join(self.workspace, "msa", "alignment.svg")))
                                 & set(rows), set(rows))

    # The run's report takes the step in, with its figure.
    def test_in_the_report(self):
        self.plant_family(planted_family(count=3))
        for step in ("msa", "gene_family_report"):
            outcome = run_step(step, self.inputs, self.workspace)
            self.assertEqual(outcome.status, 0, outcome.stderr)
        with open(os.path.join(self.workspace, "gene_family_report", "report.html"), encoding="utf-8") as handle:
            self.assertIn('<img src="../msa/alignment.svg"', handle.read())

    def test_refusals(self):
        self.plant_family(planted_family(count=1))
        write(self.inputs, "bad.fa", ">a\nMKT1\n>b\nMKT\n")
        for values, text in (({}, "至少需要 2 条序列"), ({"fasta": "bad.fa"}, "非法字符"),
                             ({"fasta": "none.fa"}, "蛋白序列文件不存在：none.fa"),
                             ({"tool": "tcoffee"}, "参数错误")):
            with self.subTest(values):
                self.assertRefused(run_step("msa", self.inputs, self.workspace, **values), text)


# Five columns whose conservation is worked out by hand: entropy in bits
# over the residues, identity over all sequences, the share of gaps.
HAND_ALIGNMENT = ">s1\nACDE-\n>s2\nACDF-\n>s3\nAC-FG\n>s4\nGCDFG\n"
SKEWED = -(0.75 * math.log(0.75, 2) + 0.25 * math.log(0.25, 2))
HAND_COLUMNS = {1: ("A", 0.75, SKEWED, 0.0), 2: ("C", 1.0, 0.0, 0.0), 3: ("D", 0.75, 0.0, 0.25),
                4: ("F", 0.75, SKEWED, 0.0), 5: ("G", 0.5, 0.0, 0.5)}


class RegionPlot(Steps):
    def region(self, **values):
        outcome = run_step("msa_region_plot", self.inputs, self.workspace, alignment="hand.fa", **values)
        self.assertEqual(outcome.status, 0, outcome.stderr)
        folder = os.path.join(self.workspace, "msa_region_plot")
        svg_texts(os.path.join(folder, "region.svg"))
        return read_tsv(os.path.join(folder, "region_conservation.tsv"))

    # The columns of a region, in alignment or in reference coordinates (the
    # reference's own gap column kept between its residues), carry the hand
    # values, whatever the figure's style.
    def test_conservation_by_hand(self):
        write(self.inputs, "hand.fa", HAND_ALIGNMENT)
        for values, columns, positions in (
                ({}, [1, 2, 3, 4, 5], [""] * 5),
                ({"start": 2, "end": 4, "style": "bars", "score": "identity"}, [2, 3, 4], [""] * 3),
                ({"start": 2, "end": 3, "coordinates": "reference", "reference": "s3"}, [2, 3, 4], ["2", "", "3"]),
                ({"start": 4, "coordinates": "reference", "reference": "s1"}, [4], ["4"])):
            with self.subTest(values):
                rows = self.region(**values)
                self.assertEqual([int(row["column"]) for row in rows], columns)
                self.assertEqual([row["reference_position"] for row in rows], positions)
                for row in rows:
                    consensus, identity, entropy, gaps = HAND_COLUMNS[int(row["column"])]
                    self.assertEqual(row["consensus"], consensus)
                    self.assertAlmostEqual(float(row["identity"]), identity, places=4)
                    self.assertAlmostEqual(float(row["entropy_bits"]), entropy, places=4)
                    self.assertAlmostEqual(float(row["gap_fraction"]), gaps, places=4)

    # Without a file the alignment step's result is used, else the phylogeny's.
    def test_earlier_alignment(self):
        for step in ("phylogeny", "msa"):
            write(self.workspace, step + "/alignment.fasta", HAND_ALIGNMENT.replace("s1", step))
            outcome = run_step("msa_region_plot", self.inputs, self.workspace, reference=step)
            self.assertEqual(outcome.status, 0, outcome.stderr)

    def test_refusals(self):
        write(self.inputs, "hand.fa", HAND_ALIGNMENT)
        write(self.inputs, "ragged.fa", ">a\nAC-D\n>b\nACD\n")
        for values, text in (
                ({"alignment": ""}, "缺少比对结果"),
                ({"alignment": "ragged.fa"}, "不是比对结果：序列 b 长 3"),
                ({"start": 4, "end": 2}, "区域终点（2）小于起点（4）"),
                ({"start": 3, "end": 9}, "区域 3-9 超出比对长度 5"),
                ({"coordinates": "reference"}, "须填写参考序列编号"),
                ({"coordinates": "reference", "reference": "s9"}, "比对中没有参考序列 s9"),
                ({"coordinates": "reference", "reference": "s3", "end": 5}, "超出参考序列 s3 的长度 4"),
                ({"start": 0}, "区域起点须为正整数")):
            with self.subTest(values):
                values = dict({"alignment": "hand.fa"}, **values)
                self.assertRefused(run_step("msa_region_plot", self.inputs, self.workspace, **values), text)


EXTRACT_SOURCE = ">AT1G01010.1 NAC001\nMEDQVG\n>AT1G01010.2\nMEDQ\n>AT1G01020.1 ARV1\nMAASS\n>AT2G01010.1\nmkkl\n"


class ExtractById(Steps):
    # Which records come out, in which order, and which ids are reported
    # missing: exact ids on the first word, prefixes only when chosen,
    # duplicates once, the list file and the typed ids together.
    def test_cases(self):
        write(self.inputs, "source.fa", EXTRACT_SOURCE)
        write(self.inputs, "ids.txt", "# wanted\nAT1G01020.1\tfirst column only\n>AT1G01010.1\n\nAT1G01020.1\n")
        for values, expected, missing in (
                ({"ids": "ids.txt"}, ["AT1G01020.1", "AT1G01010.1"], []),
                ({"id_text": "AT2G01010.1, AT1G01010 NAC001"}, ["AT2G01010.1"], ["AT1G01010", "NAC001"]),
                ({"id_text": "AT1G01010;AT1G0", "match": "prefix"}, ["AT1G01010.1", "AT1G01010.2", "AT1G01020.1"], []),
                ({"ids": "ids.txt", "id_text": "AT1G01010.2 AT9G99999.1"},
                 ["AT1G01020.1", "AT1G01010.1", "AT1G01010.2"], ["AT9G99999.1"])):
            with self.subTest(values):
                outcome = run_step("sequence_extract_by_id", self.inputs, self.workspace, fasta="source.fa", **values)
                self.assertEqual(outcome.status, 0, outcome.stderr)
                folder = os.path.join(self.workspace, "sequence_extract_by_id")
                with open(os.path.join(folder, "sequences.fa"), encoding="utf-8") as handle:
                    headers = [line[1:].split()[0] for line in handle if line.startswith(">")]
                self.assertEqual(headers, expected)
                with open(os.path.join(folder, "missing_ids.txt"), encoding="utf-8") as handle:
                    self.assertEqual(handle.read().split(), missing)
        self.assertEqual(read_fasta(os.path.join(folder, "sequences.fa"))["AT1G01010.1"], "MEDQVG")

    # Without a file the genome preparation's proteins are the source.
    def test_prepared_proteins(self):
        write(self.workspace, "genome_prepare/pep.fa", EXTRACT_SOURCE)
        outcome = run_step("sequence_extract_by_id", self.inputs, self.workspace, id_text="AT2G01010.1")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        self.assertEqual(read_fasta(os.path.join(self.workspace, "sequence_extract_by_id", "sequences.fa")),
                         {"AT2G01010.1": "MKKL"})

    def test_refusals(self):
        write(self.inputs, "source.fa", EXTRACT_SOURCE)
        write(self.inputs, "twice.fa", ">a\nMK\n>a\nMK\n")
        write(self.inputs, "comments.txt", "# nothing\n")
        for values, text in (
                ({"fasta": "source.fa"}, "缺少编号"),
                ({"fasta": "source.fa", "ids": "comments.txt"}, "缺少编号"),
                ({"fasta": "source.fa", "id_text": "AT9G1 AT9G2"}, "找不到任何所列编号（共 2 个"),
                ({"fasta": "source.fa", "id_text": "AT1G.*"}, "编号 AT1G.* 含有通配符"),
                ({"fasta": "source.fa", "id_text": "AT1G0101?", "match": "prefix"}, "含有通配符"),
                ({"fasta": "twice.fa", "id_text": "a"}, "序列名称重复：a"),
                ({"fasta": "../source.fa", "id_text": "a"}, "须为输入文件夹内的相对路径"),
                ({"id_text": "a"}, "缺少序列文件")):
            with self.subTest(values):
                self.assertRefused(run_step("sequence_extract_by_id", self.inputs, self.workspace, **values), text)


# Ten annotated genes, three of them the family: GO:0000001 on G1, G2 and
# two others, GO:0000002 on the three members only, GO:0000004 on G3 alone
# (below the least background size), GO:0000003 on the other five.
TERMS = {"G1": ["GO:0000001", "GO:0000002"], "G2": ["GO:0000001", "GO:0000002"], "G3": ["GO:0000002", "GO:0000004"],
         "X1": ["GO:0000001"], "X2": ["GO:0000001"], "X3": ["GO:0000003"], "X4": ["GO:0000003"],
         "X5": ["GO:0000003"], "X6": ["GO:0000003"], "X7": ["GO:0000003"]}
OBO = ("format-version: 1.2\n\n[Term]\nid: GO:0000001\nname: planted binding\nnamespace: molecular_function\n\n"
       "[Term]\nid: GO:0000002\nname: planted process\nnamespace: biological_process\nalt_id: GO:0000009\n\n"
       "[Typedef]\nid: part_of\nname: part of\n")
# By hand: P(X >= 3) = C(3,3) C(7,0) / C(10,3) = 1/120 and P(X >= 2) =
# (C(4,2) C(6,1) + C(4,3) C(6,0)) / C(10,3) = 40/120; Benjamini-Hochberg
# over the two: 2/120 and 1/3.
ENRICHED = {"GO:0000002": ("GO:BP", "planted process", 3, 3, 1 / 120.0, 2 / 120.0),
            "GO:0000001": ("GO:MF", "planted binding", 2, 4, 1 / 3.0, 1 / 3.0)}


def annotation_files(folder):
    """The same annotations as a gene-to-term table, an eggNOG-mapper table
    and an InterProScan TSV, the latter two keyed by transcript."""
    write(folder, "terms.tsv", "".join("%s\t%s\n" % (gene, term) for gene in TERMS for term in TERMS[gene]))
    write(folder, "eggnog.tsv", "## emapper-2.1.12\n#query\tseed_ortholog\tGOs\tKEGG_ko\tKEGG_Pathway\n" + "".join(
        "%s.t1\tx\t%s\t-\t%s\n" % (gene, ",".join(TERMS[gene]), "ko00010,map00010" if gene == "G1" else "-")
        for gene in TERMS))
    write(folder, "interpro.tsv", "".join(
        "%s.t1\tmd5\t100\tPfam\tPF00001\tdomain\t1\t90\t1e-10\tT\t01-01-2026\tIPR000001\tdomain\t%s\t-\n"
        % (gene, "|".join(term + "(InterPro)" for term in TERMS[gene])) for gene in TERMS))
    write(folder, "go.obo", OBO)


class Annotation(Steps):
    def setUp(self):
        super().setUp()
        self.plant_family([("G1", "MKT"), ("G2", "MKS"), ("G3", "MKA")])
        write(self.workspace, "genome_prepare/genes.tsv", "gene\ttranscript\tseqid\tstart\tend\tstrand\n" + "".join(
            "%s\t%s.t1\tchr1\t%d\t%d\t+\n" % (gene, gene, 100 * i + 1, 100 * i + 90) for i, gene in enumerate(TERMS)))
        annotation_files(self.inputs)

    # Each format gives the members' terms and the enrichment worked out by
    # hand; the OBO file names the terms and their GO aspect.
    def test_formats_and_enrichment(self):
        for name in ("terms.tsv", "eggnog.tsv", "interpro.tsv"):
            with self.subTest(name):
                outcome = run_step("annotation", self.inputs, self.workspace, annotations=name, go_obo="go.obo")
                self.assertEqual(outcome.status, 0, outcome.stderr)
                folder = os.path.join(self.workspace, "annotation")
                terms = {(row["member"], row["term"]) for row in read_tsv(os.path.join(folder, "member_terms.tsv"))}
                expected = {(gene, term) for gene in ("G1", "G2", "G3") for term in TERMS[gene]}
                if name == "eggnog.tsv":
                    expected.add(("G1", "map00010"))
                self.assertEqual(terms, expected)
                rows = {row["term"]: row for row in read_tsv(os.path.join(folder, "enrichment.tsv"))}
                self.assertEqual(set(rows), set(ENRICHED))
                for term, (category, title, hits, size, pvalue, padj) in ENRICHED.items():
                    row = rows[term]
                    self.assertEqual((row["category"], row["name"], int(row["member_count"]),
                                      int(row["background_count"]), int(row["background_size"])),
                                     (category, title, hits, size, 10))
                    self.assertAlmostEqual(float(row["pvalue"]), pvalue, places=6)
                    self.assertAlmostEqual(float(row["padj"]), padj, places=6)
                for figure in ("term_counts.svg", "enrichment.svg"):
                    self.assertIn("GO:0000002 planted process", svg_texts(os.path.join(folder, figure)))

    # A background the user names replaces the annotated genes: with only
    # the members and X1, GO:0000001 has 3 of 4 genes and is drawn by 2 of 3.
    def test_background(self):
        write(self.inputs, "background.txt", "G1\nG2\nG3\nX1\n")
        outcome = run_step("annotation", self.inputs, self.workspace, annotations="terms.tsv",
                           background="background.txt")
        self.assertEqual(outcome.status, 0, outcome.stderr)
        rows = {row["term"]: row for row in read_tsv(os.path.join(self.workspace, "annotation", "enrichment.tsv"))}
        # P(X >= 2) = (C(3,2) C(1,1) + C(3,3) C(1,0)) / C(4,3) = 4/4.
        self.assertEqual((rows["GO:0000001"]["background_count"], rows["GO:0000001"]["background_size"]), ("3", "4"))
        self.assertAlmostEqual(float(rows["GO:0000001"]["pvalue"]), 1.0, places=6)

    def test_refusals(self):
        write(self.inputs, "others.tsv", "X1\tGO:0000001\n")
        write(self.inputs, "headless.tsv", "## emapper-2.1.12\nG1\tx\tGO:0000001\n")
        for values, text in (
                ({}, "缺少注释表"),
                ({"annotations": "others.tsv"}, "注释表中没有任何家族成员的条目"),
                ({"annotations": "headless.tsv", "format": "eggnog"}, "缺少以 #query 开头的表头行"),
                ({"annotations": "terms.tsv", "padj_cutoff": 0}, "校正 p 值阈值须在 0 到 1 之间"),
                ({"annotations": "terms.tsv", "go_obo": "terms.tsv"}, "GO OBO 文件中没有 [Term] 条目")):
            with self.subTest(values):
                self.assertRefused(run_step("annotation", self.inputs, self.workspace, **values), text)


# A STRING-style table keyed by network ids (each pair listed both ways, as
# STRING does): members A, B, C map to 9.A, 9.B, 9.C; N1 and N2 are
# neighbours, F is a neighbour's neighbour only.
STRING_TABLE = ("protein1 protein2 combined_score\n"
                "9.A 9.B 900\n9.B 9.A 900\n9.A 9.C 300\n9.C 9.A 300\n9.B 9.N1 700\n9.N1 9.B 700\n"
                "9.C 9.N2 450\n9.N1 9.N2 500\n9.N2 9.F 990\n9.A 9.A 999\n")
MAPPING = "A\t9.A\nB\t9.B\nC\t9.C\nZ\t9.Z\n"


class Interactions(Steps):
    def setUp(self):
        super().setUp()
        self.plant_family([("A", "MKT"), ("B", "MKS"), ("C", "MKA"), ("D", "MKL")])
        write(self.inputs, "string.txt", STRING_TABLE)
        write(self.inputs, "mapping.tsv", MAPPING)
        write(self.inputs, "pairs.tsv", "A\tB\nC\tX\nX\tY\n")

    # The sub-network's edges and degrees, exactly: the threshold, the
    # first neighbours (with the edges among them, not beyond them), a
    # two-column table matched by name.
    def test_sub_networks(self):
        for values, edges, degrees in (
                ({"score_min": 400}, {("A", "B", "900")}, {"A": 1, "B": 1, "C": 0}),
                ({"score_min": 0}, {("A", "B", "900"), ("A", "C", "300")}, {"A": 2, "B": 1, "C": 1}),
                ({"score_min": 400, "neighbours": True},
                 {("A", "B", "900"), ("B", "9.N1", "700"), ("C", "9.N2", "450"), ("9.N1", "9.N2", "500")},
                 {"A": 1, "B": 2, "C": 1, "9.N1": 2, "9.N2": 2}),
                ({"score_min": 600, "neighbours": True}, {("A", "B", "900"), ("B", "9.N1", "700")},
                 {"A": 1, "B": 2, "C": 0, "9.N1": 1}),
                ({"interactions": "pairs.tsv", "mapping": "", "neighbours": True},
                 {("A", "B", ""), ("C", "X", "")}, {"A": 1, "B": 1, "C": 1, "X": 1})):
            with self.subTest(values):
                values = dict({"interactions": "string.txt", "mapping": "mapping.tsv"}, **values)
                outcome = run_step("ppi", self.inputs, self.workspace, **values)
                self.assertEqual(outcome.status, 0, outcome.stderr)
                folder = os.path.join(self.workspace, "ppi")
                found = {(row["node1"], row["node2"], row["score"]) for row in read_tsv(os.path.join(folder, "edges.tsv"))}
                self.assertEqual({(min(a, b), max(a, b), score) for a, b, score in found},
                                 {(min(a, b), max(a, b), score) for a, b, score in edges})
                nodes = read_tsv(os.path.join(folder, "nodes.tsv"))
                self.assertEqual({row["node"]: int(row["degree"]) for row in nodes}, degrees)
                self.assertEqual({row["node"] for row in nodes if row["type"] == "member"}, {"A", "B", "C"})
                self.assertTrue(set(degrees) <= set(svg_texts(os.path.join(folder, "network.svg"))))

    # The layout is the same on every run of the same network.
    def test_layout_is_deterministic(self):
        figures = []
        for _ in range(2):
            outcome = run_step("ppi", self.inputs, self.workspace, interactions="string.txt", mapping="mapping.tsv",
                               neighbours=True)
            self.assertEqual(outcome.status, 0, outcome.stderr)
            with open(os.path.join(self.workspace, "ppi", "network.svg"), encoding="utf-8") as handle:
                figures.append(handle.read())
        self.assertEqual(figures[0], figures[1])

    def test_refusals(self):
        write(self.inputs, "others.txt", "P Q 900\n")
        write(self.inputs, "badscore.txt", "A B high\n")
        write(self.inputs, "twice.tsv", "A\t9.A\nB\t9.A\n")
        for values, text in (
                ({}, "缺少互作表"),
                ({"interactions": "others.txt"}, "互作表中找不到任何家族成员"),
                ({"interactions": "badscore.txt"}, "第 1 行的分数不是数字：high"),
                ({"interactions": "string.txt", "mapping": "twice.tsv"}, "9.A 对应到两个家族编号"),
                ({"interactions": "string.txt", "score_min": -1}, "分数阈值不能为负")):
            with self.subTest(values):
                self.assertRefused(run_step("ppi", self.inputs, self.workspace, **values), text)


# An unrooted tree as IQ-TREE writes it, supports on the inner branches.
TREE = "(A:0.1,(B:0.2,(C:0.1,D:0.3)60:0.05)95:0.1,(E:0.2,F:0.1)99:0.4);\n"


def svg_elements(path, tag):
    return list(ElementTree.parse(path).getroot().iter(SVG + tag))


def root_split(newick_text):
    """The leaves on each side of the root of a rooted Newick text."""
    depth, cut, text = 0, None, newick_text.strip().rstrip(";")[1:-1]
    for index, char in enumerate(text):
        depth += {"(": 1, ")": -1}.get(char, 0)
        if char == "," and depth == 0:
            cut = index
    sides = [text[:cut], text[cut + 1:]]
    return [set(re.findall(r"([A-Za-z]\w*)(?=[:,)]|$)", re.sub(r"\)[^,():;]*", ")", side))) for side in sides]


class TreeRevision(Steps):
    def setUp(self):
        super().setUp()
        write(self.workspace, "phylogeny/tree.nwk", TREE)
        write(self.inputs, "groups.tsv", "A\tclade1\nB\tclade1\nE\tclade2\nZ\tclade3\n")

    # Whatever the layout, root and labels, the revised tree keeps the
    # tree's leaves and its splits; an outgroup becomes one side of the
    # root; names take their group's colour; supports below the threshold
    # are not shown.
    def test_revisions(self):
        for values, outgroup in (({}, None), ({"layout": "circular"}, None),
                                 ({"outgroup": "E,F", "groups": "groups.tsv"}, {"E", "F"}),
                                 ({"outgroup": "D", "layout": "circular", "support_min": 90}, {"D"}),
                                 ({"outgroup": "C D", "labels": False, "supports": False}, {"C", "D"})):
            with self.subTest(values):
                outcome = run_step("tree_plot_revise", self.inputs, self.workspace, **values)
                self.assertEqual(outcome.status, 0, outcome.stderr)
                folder = os.path.join(self.workspace, "tree_plot_revise")
                with open(os.path.join(folder, "tree_revised.nwk"), encoding="utf-8") as handle:
                    revised = handle.read()
                self.assertEqual(bipartitions(revised), bipartitions(TREE))
                if outgroup:
                    self.assertIn(outgroup, root_split(revised))
                figure = os.path.join(folder, "tree_revised.svg")
                texts = set(svg_texts(figure))
                leaves = {"A", "B", "C", "D", "E", "F"}
                self.assertEqual(texts & leaves, set() if values.get("labels") is False else leaves)
                supports = {"60", "95", "99"} & texts
                expected = {"95", "99"} if values.get("support_min") else {"60", "95", "99"}
                self.assertEqual(supports, set() if values.get("supports") is False else expected)
                if "groups" in values:
                    fills = {element.text: element.get("fill") for element in svg_elements(figure, "text")}
                    self.assertEqual((fills["A"], fills["B"], fills["E"]), ("#1f77b4", "#1f77b4", "#ff7f0e"))
                    self.assertNotIn(fills["C"], ("#1f77b4", "#ff7f0e"))

    def test_refusals(self):
        write(self.inputs, "strangers.tsv", "X\tg\n")
        write(self.inputs, "broken.nwk", "(A,(B,C);")
        for values, text in (
                ({"outgroup": "A,C"}, "外类群 A, C 在树中不是单系群"),
                ({"outgroup": "A,Q"}, "外类群 Q 不在树中"),
                ({"outgroup": "A B C D E F"}, "外类群不能包含树中的全部序列"),
                ({"groups": "strangers.tsv"}, "分组表中没有树上的序列名"),
                ({"tree": "broken.nwk"}, "系统发育树格式错误"),
                ({"support_min": -1}, "支持率阈值不能为负")):
            with self.subTest(values):
                self.assertRefused(run_step("tree_plot_revise", self.inputs, self.workspace, **values), text)
        shutil.rmtree(os.path.join(self.workspace, "phylogeny"))
        self.assertRefused(run_step("tree_plot_revise", self.inputs, self.workspace), "缺少前序步骤 phylogeny 的结果")


class PromoterRevision(Steps):
    def setUp(self):
        super().setUp()
        write(self.workspace, "promoter/promoters.tsv",
              "protein\tseqid\tstart\tend\tstrand\tlength\nG1\tchr1\t1\t1000\t+\t1000\nG2\tchr1\t5001\t5600\t-\t600\n")
        write(self.workspace, "tfbs/tfbs.tsv", "protein\telement\tupstream\tstrand\tsite\tfunction\n"
              "G1\tABRE\t900\t+\tACGTG\tABA\nG1\tMYB\t150\t-\tCAACTG\tMYB binding\n"
              "G2\tABRE\t80\t+\tACGTG\tABA\nG2\tTATA\t30\t+\tTATAAA\tcore\n")
        write(self.workspace, "tfbs/counts.tsv", "protein\tABRE\tMYB\tTATA\tLTR\nG1\t1\t1\t0\t0\nG2\t1\t0\t1\t0\n")

    # The sites shown follow the element choice and the window; a colour
    # given is the colour its sites are drawn in.
    def test_revisions(self):
        for values, shown in (
                ({}, {("G1", "ABRE", "900"), ("G1", "MYB", "150"), ("G2", "ABRE", "80"), ("G2", "TATA", "30")}),
                ({"elements": "ABRE,TATA"}, {("G1", "ABRE", "900"), ("G2", "ABRE", "80"), ("G2", "TATA", "30")}),
                ({"window": 200, "colours": "MYB=#00aa00"}, {("G1", "MYB", "150"), ("G2", "ABRE", "80"),
                                                              ("G2", "TATA", "30")}),
                ({"elements": "LTR"}, set())):
            with self.subTest(values):
                outcome = run_step("promoter_plot_revise", self.inputs, self.workspace, **values)
                self.assertEqual(outcome.status, 0, outcome.stderr)
                folder = os.path.join(self.workspace, "promoter_plot_revise")
                rows = read_tsv(os.path.join(folder, "sites_shown.tsv"))
                self.assertEqual({(row["protein"], row["element"], row["upstream"]) for row in rows}, shown)
                figure = os.path.join(folder, "promoter_revised.svg")
                self.assertTrue({"G1", "G2"} <= set(svg_texts(figure)))
                if "colours" in values:
                    fills = [element.get("fill") for element in svg_elements(figure, "rect")]
                    # One site box and the legend's key.
                    self.assertEqual(fills.count("#00aa00"), 2)

    def test_refusals(self):
        for values, text in (
                ({"elements": "ABRE,WRKY"}, "顺式元件结果中没有元件 WRKY"),
                ({"colours": "ABRE=red"}, "元件 ABRE 的颜色 red 无效"),
                ({"colours": "ABRE"}, "应写成 元件=#RRGGBB"),
                ({"elements": "MYB", "colours": "ABRE=#ff0000"}, "元件 ABRE 不在所显示的元件中"),
                ({"window": -5}, "显示窗口不能为负")):
            with self.subTest(values):
                self.assertRefused(run_step("promoter_plot_revise", self.inputs, self.workspace, **values), text)
        shutil.rmtree(os.path.join(self.workspace, "tfbs"))
        self.assertRefused(run_step("promoter_plot_revise", self.inputs, self.workspace), "缺少前序步骤 tfbs 的结果")


class Fetching(unittest.TestCase):
    # Downloading from a public database needs the network the servers'
    # runs do not have: the step has no program, so it shows as unavailable,
    # and its description says why and what to do instead.
    def test_fetch_step_is_unavailable_with_its_reason(self):
        step = steps_by_id()["ncbi_fetch_sequences"]
        self.assertFalse(os.path.exists(os.path.join(BUNDLE, step["entry"])))
        self.assertTrue(step["description"].startswith("不可用："), step["description"])
        self.assertIn("互联网", step["description"])


if __name__ == "__main__":
    unittest.main()
