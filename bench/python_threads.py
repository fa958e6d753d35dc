#!/usr/bin/env python3
"""Throughput of dehaze.remove_haze from Python threads on 1080p frames.

usage: PYTHONPATH=BUILD/python python3 bench/python_threads.py [--rounds R] [--frames F]

Each round runs one thread, then eight, every thread dehazing F frames; the
rounds interleave the two so that a change in the machine's load hits both.
Prints the median frames per second of each and their ratio.
"""

import argparse
import statistics
import threading
import time

import numpy as np

import dehaze


def frames(count: int) -> list[np.ndarray]:
    """Hazy-looking 1920 x 1080 BGR frames: noise over a gradient veil."""
    rng = np.random.default_rng(0)
    veil = np.linspace(0.7, 0.2, 1080)[:, None, None]
    return [np.clip(rng.integers(0, 200, (1080, 1920, 3)) * (1 - veil) + 220 * veil, 0, 255)
            .astype(np.uint8) for _ in range(count)]


def throughput(images: list[np.ndarray], threads: int, per_thread: int) -> float:
    """Frames per second of `threads` threads, each dehazing `per_thread` frames."""
    barrier = threading.Barrier(threads + 1)

    def work(first: int) -> None:
        barrier.wait()
        for i in range(per_thread):
            dehaze.remove_haze(images[(first + i) % len(images)])

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    return threads * per_thread / (time.perf_counter() - start)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--frames", type=int, default=4, help="frames per thread per run")
    arguments = parser.parse_args()

    images = frames(8)
    dehaze.remove_haze(images[0])  # warm-up
    results = {1: [], 8: []}
    for _ in range(arguments.rounds):
        for threads in results:
            results[threads].append(throughput(images, threads, arguments.frames))
    one, eight = (statistics.median(results[t]) for t in (1, 8))
    print(f"1 thread:  {one:6.2f} frames/s (runs: {', '.join(f'{r:.2f}' for r in results[1])})")
    print(f"8 threads: {eight:6.2f} frames/s (runs: {', '.join(f'{r:.2f}' for r in results[8])})")
    print(f"ratio: {eight / one:.2f}x")


if __name__ == "__main__":
    main()
