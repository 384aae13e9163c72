"""Extracts sequences by id from a FASTA file (the user's, or the
genome preparation's proteins): the ids come from a list file, one per
line, and/or typed as text. An id matches a record's first word exactly,
or the start of it when the prefix match is chosen; ids are plain text,
never patterns. Writes the sequences in the list's order and the ids not
found; a list of which none is found is refused."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, seqio  # noqa: E402
from gfa_core.step_io import (StepFailure, input_file, main, step_folder, write_report,  # noqa: E402
                              write_text_atomic)

SEPARATORS = re.compile(r"[\s,;]+")
# Characters of wildcards and regular expressions: an id holding one was
# meant as a pattern, which this step does not take.
PATTERN_CHARACTERS = set("*?[]{}()^$\\+")


def id_list(args):
    """The ids asked for, in order, and those asked for more than once."""
    words = []
    if args.ids:
        path = input_file(args.input_dir, args.ids, "编号列表文件")
        with open(path, encoding="utf-8", errors="replace") as handle:
            for line in handle:
                line = line.strip()
                if line and not line.startswith("#"):
                    words.append(SEPARATORS.split(line.lstrip(">").strip())[0])
    words += [word.lstrip(">") for word in SEPARATORS.split(args.id_text.strip()) if word.lstrip(">")]
    if not words:
        raise StepFailure("缺少编号：请提供编号列表文件或直接填写编号")
    ids, repeated = [], []
    for word in words:
        if set(word) & PATTERN_CHARACTERS:
            raise StepFailure("编号 %s 含有通配符或正则表达式字符：只能按普通编号提取" % word)
        if word in ids:
            if word not in repeated:
                repeated.append(word)
        else:
            ids.append(word)
    return ids, repeated


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--fasta", default="")
    p.add_argument("--ids", default="")
    p.add_argument("--id-text", dest="id_text", default="")
    p.add_argument("--match", choices=["exact", "prefix"], default="exact")
    args = p.parse_args(argv)
    ids, repeated = id_list(args)
    if args.fasta:
        path, origin = input_file(args.input_dir, args.fasta, "序列文件"), args.fasta
    else:
        path = os.path.join(args.workspace, family.PREPARE, "pep.fa")
        if not os.path.isfile(path):
            raise StepFailure("缺少序列文件：请指定序列文件，或先运行基因组准备步骤")
        origin = "基因组准备得到的蛋白序列"
    records = seqio.read_fasta(path, "protein", "序列文件")
    chosen, taken, missing = [], set(), []
    by_name = {record[0]: record for record in records}
    for wanted in ids:
        if args.match == "exact":
            hits = [by_name[wanted]] if wanted in by_name else []
        else:
            hits = [record for record in records if record[0].startswith(wanted)]
        if not hits:
            missing.append(wanted)
        for record in hits:
            if record[0] not in taken:
                taken.add(record[0])
                chosen.append(record)
    if not chosen:
        raise StepFailure("序列文件中找不到任何所列编号（共 %d 个，如 %s）" % (len(ids), ", ".join(ids[:3])))
    folder = step_folder(args.workspace, "sequence_extract_by_id")
    seqio.write_fasta(os.path.join(folder, "sequences.fa"), chosen)
    write_text_atomic(os.path.join(folder, "missing_ids.txt"), "".join("%s\n" % name for name in missing))
    write_report(folder, "按编号提取序列", [
        "- 序列来源：%s（%d 条）；匹配方式：%s" % (origin, len(records),
                                        "编号完全一致" if args.match == "exact" else "编号开头一致"),
        "- 所列编号 %d 个，提取序列 %d 条" % (len(ids), len(chosen)),
        "- 未找到的编号（%d 个）：%s" % (len(missing), ", ".join(missing) or "无"),
        "- 重复列出的编号：%s" % (", ".join(repeated) or "无")])


if __name__ == "__main__":
    main(run)
