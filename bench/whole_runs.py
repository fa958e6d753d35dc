#!/usr/bin/env python3
"""Whole runs of programs on image files, interleaved: each round starts
every (program, input) pair once, in a fresh random order, in a scratch
working directory; the table gives the median wall time of each pair and
its ratio to the first program on the same input.

  bench/whole_runs.py [--rounds N] --image IMAGE [--image IMAGE ...] PROGRAM[=LABEL] ...
"""

import argparse
import os
import random
import statistics
import sys
import tempfile
import time


def run_once(program, image, workdir):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(program, [program, image], os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{program} {image} failed")
    return elapsed / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--image", action="append", required=True)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    programs = []
    for item in args.programs:
        path, _, label = item.partition("=")
        programs.append((os.path.abspath(path), label or os.path.basename(path)))
    images = [os.path.abspath(image) for image in args.image]
    pairs = [(p, i) for p in range(len(programs)) for i in images]
    times = {pair: [] for pair in pairs}
    with tempfile.TemporaryDirectory() as workdir:
        os.chdir(workdir)
        for pair in pairs:  # one warm-up run each
            run_once(programs[pair[0]][0], pair[1], workdir)
        for _ in range(args.rounds):
            random.shuffle(pairs)
            for pair in pairs:
                times[pair].append(run_once(programs[pair[0]][0], pair[1], workdir))
    print(f"{args.rounds} interleaved rounds, median wall time of a whole run (ms)\n")
    print("| input | " + " | ".join(label for _, label in programs) + " |")
    print("|---|" + "---|" * len(programs))
    for image in images:
        medians = [statistics.median(times[(p, image)]) for p in range(len(programs))]
        cells = [f"{medians[0]:.2f}"] + [f"{m:.2f} ({m / medians[0]:.2f}x)" for m in medians[1:]]
        print(f"| {os.path.basename(image)} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
