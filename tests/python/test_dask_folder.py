import csv
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from images import hazy_scene, read_result, run_command, write_bmp, write_png

pytest.importorskip("distributed")

SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "dask_folder.py"
SIZES = [(30, 41), (52, 19), (64, 64), (17, 33), (1, 12)]


@pytest.fixture
def folder(tmp_path):
    """A folder of small BMP and PNG scenes, a file that is no image, and
    files and folders the example must leave alone."""
    images = tmp_path / "in"
    images.mkdir()
    for i, (height, width) in enumerate(SIZES):
        write = write_png if i % 2 else write_bmp
        write(images / f"scene{i}.{'png' if i % 2 else 'bmp'}", hazy_scene(height, width, seed=i))
    # A format no writer produces: read through the OpenCV plug-in, written as PNG.
    ppm = hazy_scene(21, 13, seed=9)
    (images / "scene_netpbm.ppm").write_bytes(b"P6 13 21 255\n" + ppm[..., ::-1].tobytes())
    (images / "broken.png").write_text("not an image\n")
    (images / "notes.txt").write_text("not an input\n")
    (images / "nested").mkdir()
    write_bmp(images / "nested" / "inner.bmp", hazy_scene(8, 8))
    return images


def _run(arguments):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, arguments)],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)


def _report(path):
    with open(path, newline="") as file:
        return {Path(row["input"]).name: row for row in csv.DictReader(file)}


def _check_outputs_match_the_command(images, out, report_path, tmp_path, extension=None):
    work = tmp_path / "work"
    work.mkdir(exist_ok=True)
    report = _report(report_path)
    for source in sorted(images.glob("scene*")):
        expected, airlight = run_command(source, work)
        row = report[source.name]
        assert row["status"] == "ok" and int(row["airlight"]) == airlight, row
        output = out / (source.stem + (extension or source.suffix.replace(".ppm", ".png")))
        assert Path(row["output"]) == output
        np.testing.assert_array_equal(read_result(output), expected, err_msg=source.name)
    return report


def test_local_cluster_of_three_workers_dehazes_the_folder(command_available, folder, tmp_path):
    out = tmp_path / "out" / "deeper"
    run = _run([folder, out, "--workers", "3"])

    assert run.returncode == 1, run.stderr
    report = _check_outputs_match_the_command(folder, out, out / "dehaze_report.csv", tmp_path)
    assert set(report) == {p.name for p in folder.glob("scene*")} | {"broken.png"}
    assert len({row["worker"] for row in report.values() if row["worker"]}) >= 1
    failed = report["broken.png"]
    assert "cannot read" in failed["status"] and failed["output"] == ""
    assert f"dask_folder: cannot read '{folder / 'broken.png'}'" in run.stderr
    # Tried twice: the workers log each failed attempt.
    assert run.stderr.count("broken.png', '") == 2, run.stderr
    # Nothing partial nor stray: the results and the report, no more.
    assert sorted(p.name for p in out.iterdir()) == sorted(
        ["dehaze_report.csv", "scene_netpbm.png"] + [p.name for p in folder.glob("scene?.*")])


# The LocalCluster's event loop in this process warns about tornado's API.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_runs_on_the_scheduler_given(command_available, folder, tmp_path):
    from distributed import LocalCluster

    for extra in ["broken.png", "scene2.bmp", "scene3.png", "scene4.bmp", "scene_netpbm.ppm"]:
        (folder / extra).unlink()
    # The workers inherit PYTHONPATH, so they find the module of this build.
    with LocalCluster(n_workers=1, threads_per_worker=2, processes=True,
                      dashboard_address=None) as cluster:
        run = _run([folder, tmp_path / "out", "--scheduler", cluster.scheduler_address,
                    "--report", tmp_path / "report.csv", "--format", "bmp"])
        workers = set(cluster.scheduler_info["workers"])

    assert run.returncode == 0, run.stderr
    report = _check_outputs_match_the_command(folder, tmp_path / "out", tmp_path / "report.csv",
                                              tmp_path, extension=".bmp")
    assert {row["worker"] for row in report.values()} <= workers
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["scene0.bmp", "scene1.bmp"]


@pytest.mark.parametrize("arguments, message", [
    (["missing", "out"], "No such file"),
    (["in", "out", "--workers", "0"], "at least 1"),
    (["in", "out", "--quality", "0"], "1..100"),
])
def test_refuses_unusable_arguments(tmp_path, arguments, message):
    (tmp_path / "in").mkdir()
    run = _run([tmp_path / a if i < 2 else a for i, a in enumerate(arguments)])
    assert run.returncode == 2 and message in run.stderr, run.stderr
    assert not (tmp_path / "out").exists()


def test_refuses_two_inputs_with_one_output(tmp_path):
    (tmp_path / "in").mkdir()
    write_bmp(tmp_path / "in" / "a.bmp", hazy_scene(4, 4))
    write_png(tmp_path / "in" / "a.png", hazy_scene(4, 4))
    run = _run([tmp_path / "in", tmp_path / "out", "--workers", "1", "--format", "webp"])
    assert run.returncode == 2 and "would both be written" in run.stderr, run.stderr
    assert not (tmp_path / "out").exists()
