#!/usr/bin/env python3
# The single-cell workflow's default steps on one node at the size of a real
# experiment: the cell simulator's matrix (50,000 cells by default, four
# 10x samples) through prepare, qc, normalize, pca, embedding, cluster and
# markers, each stage run by the stage runner of the built bundle as the
# runner starts it, one after the other. Figures per stage: wall time, CPU
# time (user + system) and peak resident memory of the stage's process (its
# figures by GNU time), and the size of the AnnData it hands on.
#
#   python3 -B bench/cells_default_road.py [--cells N] [--genes N]
#       [--data DIR] [--repeat N] [--profile] [--json FILE]
#
# --data keeps the simulated experiment between runs (made when missing);
# --profile runs each stage once more under cProfile (not timed) and prints
# its heaviest calls, to show where a stage's time goes. The stages get the
# processors this process may run on (pin it: taskset -c 0,1 ...). A stage
# the bundle does not hold yet (no module for it) is left out, and the next
# one starts from the simulator's matrix as prepare would hand it on.
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CELLS_TESTS = os.path.join(HERE, "..", "tests", "remote", "workflows", "cells")
sys.path.insert(0, CELLS_TESTS)

import cells_kit  # noqa: E402
import road_kit  # noqa: E402
import simulate  # noqa: E402

# The default road's settings, as the runner fills them (the catalogue's
# defaults for the rest).
STEPS = (("prepare", dict(cells_kit.PREPARE)), ("qc", {}), ("normalize", {}), ("pca", {}), ("embedding", {}),
         ("cluster", {}), ("markers", {}))
PROFILE_LINES = 12
TIME = "/usr/bin/time"


def present(bundle, step):
    rows = json.load(open(os.path.join(bundle, "zelqa_extensions", "stages.json"), encoding="utf-8"))
    module = rows.get("singlecell_" + step, {}).get("module", "")
    return bool(module) and os.path.isfile(os.path.join(bundle, "zelqa_extensions", module + ".py"))


def run_once(bundle, stage, input_dir, workspace, config, profile=None):
    """(wall s, cpu s, peak RSS MiB) of one stage's process; fails loudly."""
    os.makedirs(workspace, exist_ok=True)
    settings = os.path.join(workspace, ".settings-%s.json" % stage)
    with open(settings, "w", encoding="utf-8") as handle:
        json.dump(config, handle)
    program = [os.path.join(bundle, "zelqa_extensions", "run_stage.py")]
    if profile:
        program = ["-m", "cProfile", "-o", profile] + program
    argv = [sys.executable, "-B"] + program + ["--stage", stage, "--input-dir", input_dir, "--workspace", workspace,
                                               "--config-file", settings, "--prefix", "bench", "--job-id", "bench"]
    # GNU time measures the stage: a child forked from this process would
    # report this process's own peak memory when it is the larger.
    figures = os.path.join(workspace, ".time-%s" % stage)
    argv = [TIME, "-o", figures, "-f", "%e %U %S %M"] + argv
    completed = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if completed.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (stage, completed.returncode,
                                                 completed.stderr.decode("utf-8", "replace").strip()[-2000:]))
    with open(figures, encoding="utf-8") as handle:
        wall, user, system, peak_kib = handle.read().split()[-4:]
    os.remove(figures)
    return float(wall), float(user) + float(system), float(peak_kib) / 1024.0


def heaviest(profile):
    import io
    import pstats
    text = io.StringIO()
    pstats.Stats(profile, stream=text).sort_stats("cumulative").print_stats(PROFILE_LINES)
    return text.getvalue()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=50000)
    parser.add_argument("--genes", type=int, default=10000)
    parser.add_argument("--data", default="")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--profile", action="store_true")
    parser.add_argument("--json", default="")
    args = parser.parse_args()

    holder = tempfile.mkdtemp(prefix="cells-bench-")
    try:
        data = args.data or os.path.join(holder, "data")
        if not os.path.isfile(os.path.join(data, "truth.json")):
            started = time.monotonic()
            truth = simulate.simulate(data, kind="singlecell", cells=args.cells, genes=args.genes)
            print("simulated %d cells x %d genes in %.0f s" % (truth["cell_count"], args.genes,
                                                             time.monotonic() - started), flush=True)
        else:
            truth = simulate.read_truth(data)
        bundle = cells_kit.bundle()
        steps = [(step, config) for step, config in STEPS if present(bundle, step)]
        missing = [step for step, _ in STEPS if not present(bundle, step)]
        if "prepare" in missing and not os.path.isfile(os.path.join(data, road_kit.START)):
            # What prepare and qc would hand on: the cells of good quality.
            road_kit.write_start(data, truth)
        print("processors: %d; stages: %s%s" % (len(os.sched_getaffinity(0)), ", ".join(s for s, _ in steps),
                                               "; not in the bundle: " + ", ".join(missing) if missing else ""))
        results = {}
        for attempt in range(args.repeat):
            workspace = os.path.join(holder, "run-%d" % attempt)
            previous = None
            for step, config in steps:
                stage = "singlecell_" + step
                settings = dict(config)
                if previous is None and step != "prepare":
                    settings["adata"] = road_kit.START
                elif previous is not None:
                    settings["adata"] = os.path.join(previous, "adata.h5ad")
                wall, cpu, peak = run_once(bundle, stage, data, workspace, settings)
                previous = os.path.join(workspace, stage)
                handed = os.path.join(previous, "adata.h5ad")
                size = os.path.getsize(handed) / 2 ** 20 if os.path.isfile(handed) else 0.0
                results.setdefault(step, []).append({"wall_s": wall, "cpu_s": cpu, "peak_mib": peak,
                                                     "adata_mib": size})
                print("%-10s wall %7.1f s  cpu %7.1f s  peak %7.0f MiB  adata %6.0f MiB"
                      % (step, wall, cpu, peak, size), flush=True)
            if args.profile and attempt == args.repeat - 1:
                previous = None
                for step, config in steps:
                    stage = "singlecell_" + step
                    settings = dict(config)
                    settings["adata"] = (road_kit.START if previous is None else
                                         os.path.join(previous, "adata.h5ad"))
                    if step == "prepare":
                        settings.pop("adata")
                    profile = os.path.join(holder, stage + ".prof")
                    run_once(bundle, stage, data, workspace, settings, profile)
                    previous = os.path.join(workspace, stage)
                    print("== %s\n%s" % (stage, heaviest(profile)))
            if attempt < args.repeat - 1:
                shutil.rmtree(workspace)
        if args.json:
            with open(args.json, "w", encoding="utf-8") as handle:
                json.dump({"cells": truth["cell_count"], "genes": args.genes, "steps": results}, handle, indent=1)
    finally:
        shutil.rmtree(holder, ignore_errors=True)


if __name__ == "__main__":
    main()
