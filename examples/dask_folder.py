#!/usr/bin/env python3
"""Dehazes every image in a folder on a Dask cluster.

usage: dask_folder.py IN_DIR OUT_DIR [--scheduler ADDRESS] [--workers N]
                      [--threads N] [--memory-limit SIZE] [--format FORMAT]
                      [--quality Q] [--report CSV]

Each image IN_DIR/NAME.EXT becomes OUT_DIR/NAME.EXT (or OUT_DIR/NAME.png when
EXT is a format no writer produces; --format chooses one for all) through
dehaze.process_file, one task per image, keeping the metadata. Without --scheduler the tasks run
on a LocalCluster of N worker processes on this machine; with it, on the
cluster whose scheduler listens there (every worker then needs the dehaze
module and the same paths to IN_DIR and OUT_DIR, a shared file system).

A failed task is tried once more. A file appears whole or not at all. A CSV
report (default OUT_DIR/dehaze_report.csv) gets one line per image: input,
output, airlight, seconds, worker, status ("ok" or the error). The exit
status is 0 when every image was dehazed, 1 when any failed, 2 when the
folders cannot be used.
"""

import argparse
import contextlib
import csv
import io
import os
import sys
import tempfile
import time
from pathlib import Path

from distributed import Client, LocalCluster, get_worker, progress

# The extensions of files taken from IN_DIR, in any case.
IMAGE_EXTENSIONS = {".bmp", ".dib", ".jpg", ".jpeg", ".jpe", ".png", ".tif", ".tiff", ".webp",
                    ".pbm", ".pgm", ".ppm", ".pnm", ".sr", ".ras", ".jp2"}
# The extensions the writers produce, and what --format offers.
WRITTEN_EXTENSIONS = {".bmp", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp"}
FORMATS = ["same", "png", "jpg", "tiff", "webp", "bmp"]
REPORT_FIELDS = ["input", "output", "airlight", "seconds", "worker", "status"]


def dehaze_on_worker(source: str, destination: str, quality: int) -> tuple[int, float, str]:
    """One task: dehazes `source` into `destination`; the airlight, the
    seconds it took and the worker's address."""
    # Imported here so that only the workers need the module.
    import dehaze

    start = time.perf_counter()
    airlight = dehaze.process_file(source, destination, quality)
    return airlight, time.perf_counter() - start, get_worker().address


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Dehazes every image in a folder on a Dask cluster.")
    parser.add_argument("in_dir", type=Path, help="folder of images")
    parser.add_argument("out_dir", type=Path, help="folder for the results (made if missing)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running scheduler, e.g. tcp://HOST:8786 (default: a LocalCluster)")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1, metavar="N",
                        help="worker processes of the LocalCluster (default: one per core)")
    parser.add_argument("--threads", type=int, default=1, metavar="N",
                        help="threads per worker process of the LocalCluster (default: 1)")
    parser.add_argument("--memory-limit", default="auto", metavar="SIZE",
                        help="memory per worker of the LocalCluster, e.g. 4GiB (default: auto)")
    parser.add_argument("--format", default="same", choices=FORMATS,
                        help="output format (default: same as the input, PNG where that "
                             "format cannot be written)")
    parser.add_argument("--quality", type=int, default=95, metavar="Q",
                        help="quality 1..100 of lossy output formats (default: 95)")
    parser.add_argument("--report", type=Path, metavar="CSV",
                        help="the report (default: OUT_DIR/dehaze_report.csv)")
    arguments = parser.parse_args(argv)
    if arguments.workers < 1 or arguments.threads < 1:
        parser.error("--workers and --threads must be at least 1")
    if not 1 <= arguments.quality <= 100:
        parser.error("--quality must be 1..100")
    return arguments


def output_extension(source: Path, output_format: str) -> str:
    if output_format != "same":
        return f".{output_format}"
    extension = source.suffix.lower()
    return extension if extension in WRITTEN_EXTENSIONS else ".png"


def plan_outputs(in_dir: Path, out_dir: Path, output_format: str) -> list[tuple[Path, Path]]:
    """(input, output) for each image in `in_dir`, sorted by name. Raises
    ValueError when two inputs would share an output."""
    sources = sorted(p for p in in_dir.iterdir()
                     if p.suffix.lower() in IMAGE_EXTENSIONS and p.is_file())
    pairs, taken = [], {}
    for source in sources:
        output = out_dir / (source.stem + output_extension(source, output_format))
        if output in taken:
            raise ValueError(f"'{taken[output]}' and '{source}' would both be written to '{output}'")
        taken[output] = source
        pairs.append((source, output))
    return pairs


def write_report(path: Path, rows: list[dict]) -> None:
    """Stores the CSV report whole or not at all."""
    text = io.StringIO()
    writer = csv.DictWriter(text, REPORT_FIELDS)
    writer.writeheader()
    writer.writerows(rows)
    descriptor, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    try:
        # mkstemp makes the file private; give it a plain new file's mode.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(descriptor, 0o666 & ~umask)
        with os.fdopen(descriptor, "w", newline="") as file:
            file.write(text.getvalue())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


@contextlib.contextmanager
def connect(arguments: argparse.Namespace):
    """A client of the scheduler given, or of a LocalCluster closed on exit."""
    if arguments.scheduler:
        with Client(arguments.scheduler) as client:
            yield client
        return
    with LocalCluster(n_workers=arguments.workers, threads_per_worker=arguments.threads,
                      memory_limit=arguments.memory_limit, processes=True) as cluster:
        with Client(cluster) as client:
            yield client


def run(arguments: argparse.Namespace, pairs: list[tuple[Path, Path]]) -> list[dict]:
    """Dehazes every pair on the cluster; one report row per pair."""
    with connect(arguments) as client:
        futures = client.map(dehaze_on_worker, [str(s) for s, _ in pairs],
                             [str(o) for _, o in pairs], quality=arguments.quality,
                             retries=1, pure=False)
        progress(futures)
        rows = []
        for (source, output), future in zip(pairs, futures):
            row = {"input": source, "output": output}
            if future.status == "finished":
                airlight, seconds, worker = future.result()
                row.update(airlight=airlight, seconds=f"{seconds:.3f}", worker=worker, status="ok")
            else:
                error = future.exception()
                print(f"dask_folder: {error}", file=sys.stderr)
                row.update(output="", status=str(error))
            rows.append(row)
    return rows


def main(argv: list[str]) -> int:
    arguments = parse_arguments(argv)
    try:
        pairs = plan_outputs(arguments.in_dir.resolve(), arguments.out_dir.resolve(),
                             arguments.format)
        arguments.out_dir.mkdir(parents=True, exist_ok=True)
    except (OSError, ValueError) as error:
        print(f"dask_folder: {error}", file=sys.stderr)
        return 2
    report = arguments.report or arguments.out_dir / "dehaze_report.csv"

    rows = run(arguments, pairs) if pairs else []
    write_report(report, rows)
    failed = sum(row["status"] != "ok" for row in rows)
    print(f"dask_folder: {len(rows) - failed} dehazed, {failed} failed; report in {report}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
