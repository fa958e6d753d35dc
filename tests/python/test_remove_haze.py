import gc
import subprocess
import os
import threading
import time

import numpy as np
import pytest

import dehaze
from images import hazy_scene, read_bmp, run_command, write_bmp


@pytest.mark.parametrize("height, width", [(1, 1), (1, 9), (7, 5), (45, 67), (120, 161)])
def test_gives_the_commands_pixels_and_airlight(command_available, tmp_path, height, width):
    scene = hazy_scene(height, width, seed=height * 1000 + width)
    write_bmp(tmp_path / "in.bmp", scene)
    expected, expected_airlight = run_command(tmp_path / "in.bmp", tmp_path)

    for threads in (1, 0, 3):
        result, airlight = dehaze.remove_haze(scene, threads)
        assert airlight == expected_airlight, f"threads={threads}"
        np.testing.assert_array_equal(result, expected, err_msg=f"threads={threads}")


def _bgra(scene):
    bgra = np.full(scene.shape[:2] + (4,), 77, np.uint8)
    bgra[..., :3] = scene
    return bgra


def _read_only(scene):
    view = scene.view()
    view.flags.writeable = False
    return view


# Views whose pixels the module either reads in place or packs first.
STRIDED_VIEWS = {
    "crop": lambda s: s[3:40, 5:50],
    "single row of a crop": lambda s: s[10:11, 4:30],
    "single column": lambda s: s[:, 7:8],
    "every other row and third column": lambda s: s[::2, ::3],
    "first three channels of BGRA": lambda s: _bgra(s)[..., :3],
    "flipped both ways": lambda s: s[::-1, ::-1],
    "channels reversed": lambda s: s[..., ::-1],
    "column-major": np.asfortranarray,
    "transposed": lambda s: s.transpose(1, 0, 2),
    "one row broadcast": lambda s: np.broadcast_to(s[20:21], s.shape),
    "read-only": _read_only,
}


@pytest.mark.parametrize("make_view", STRIDED_VIEWS.values(), ids=STRIDED_VIEWS.keys())
def test_any_strides_give_the_result_of_the_packed_copy(make_view):
    scene = hazy_scene(48, 64, seed=5)
    view = make_view(scene)
    before = view.copy()
    expected, expected_airlight = dehaze.remove_haze(np.ascontiguousarray(view))

    result, airlight = dehaze.remove_haze(view)

    assert airlight == expected_airlight
    np.testing.assert_array_equal(result, expected)
    assert result.shape == view.shape and result.dtype == np.uint8
    assert result.flags.c_contiguous and result.flags.writeable
    assert not np.shares_memory(result, view)
    np.testing.assert_array_equal(view, before)


@pytest.mark.parametrize(
    "image, error",
    [
        ([[[1, 2, 3]]], TypeError),
        ("not an image", TypeError),
        (np.zeros((4, 4, 3), np.float32), TypeError),
        (np.zeros((4, 4, 3), np.int8), TypeError),
        (np.zeros((4, 4, 3), np.uint16), TypeError),
        (np.zeros((4, 4), np.uint8), ValueError),
        (np.zeros((4, 4, 4), np.uint8), ValueError),
        (np.zeros((4, 4, 1), np.uint8), ValueError),
        (np.zeros((2, 4, 4, 3), np.uint8), ValueError),
        (np.zeros((0, 4, 3), np.uint8), ValueError),
        (np.zeros((4, 0, 3), np.uint8), ValueError),
    ],
    ids=["list", "str", "float32", "int8", "uint16", "2-d", "4 channels", "1 channel", "4-d",
         "no rows", "no columns"],
)
def test_wrong_input_names_the_expected_shape_and_dtype(image, error):
    with pytest.raises(error, match=r"uint8 array of shape \(H, W, 3\)"):
        dehaze.remove_haze(image)


def test_negative_thread_count_is_rejected():
    with pytest.raises(ValueError, match="thread"):
        dehaze.remove_haze(hazy_scene(8, 8), threads=-1)


def test_veil_comes_with_the_same_result_and_outlives_it():
    scene = hazy_scene(40, 56, seed=9)
    plain, plain_airlight = dehaze.remove_haze(scene)

    result, airlight, veil = dehaze.remove_haze(scene[::-1][::-1], return_veil=True)
    np.testing.assert_array_equal(result, plain)
    assert airlight == plain_airlight
    assert veil.shape == (40, 56) and veil.dtype == np.uint8 and veil.flags.c_contiguous
    # The veil follows the haze: it thickens towards the top of the scene.
    assert veil[:10].mean() > veil[-10:].mean()

    kept = veil.copy()
    del result
    gc.collect()
    dehaze.remove_haze(hazy_scene(40, 56, seed=10), return_veil=True)
    np.testing.assert_array_equal(veil, kept)


def test_version_is_the_librarys(command_available):
    run = subprocess.run([os.environ["DEHAZE_EXE"], "--version"], capture_output=True, text=True,
                         check=True)
    assert run.stdout.split() == ["dehaze", dehaze.__version__]


def test_documentation_names_the_arguments():
    assert "return_veil" in dehaze.remove_haze.__doc__
    assert "quality" in dehaze.process_file.__doc__


def _files_call(tmp_path, scene):
    write_bmp(tmp_path / "in.bmp", scene)
    return lambda i: dehaze.process_file(tmp_path / "in.bmp", tmp_path / f"out{i}.bmp")


def _longest_stall(call):
    """Runs `call` while a pure-Python thread ticks about once a millisecond
    beside it, and returns the longest stretch of the call without a tick,
    and the call's duration. A call that kept the GIL would stall the ticker
    for all of its length; one that released it, hardly at all. This holds
    on one core too, where the scheduler shares it."""
    stop = threading.Event()
    ticks = []

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.02)
    begin = time.perf_counter()
    result = call()
    end = time.perf_counter()
    stop.set()
    thread.join()
    points = [begin] + [t for t in ticks if begin < t < end] + [end]
    return max(b - a for a, b in zip(points, points[1:])), end - begin, result


@pytest.mark.parametrize("kind", ["remove_haze", "process_file"])
def test_calls_release_the_gil(tmp_path, kind):
    scene = hazy_scene(1500, 2000, seed=3)
    expected, expected_airlight = dehaze.remove_haze(scene)
    if kind == "remove_haze":
        call = lambda: dehaze.remove_haze(scene)
    else:
        call = lambda: _files_call(tmp_path, scene)(0)

    attempts = []
    for _ in range(3):
        stall, duration, result = _longest_stall(call)
        if kind == "remove_haze":
            np.testing.assert_array_equal(result[0], expected)
            assert result[1] == expected_airlight
        else:
            assert result == expected_airlight
            np.testing.assert_array_equal(read_bmp(tmp_path / "out0.bmp"), expected)
        attempts.append((stall, duration))
        if stall < 0.5 * duration:
            break
    assert any(stall < 0.5 * duration for stall, duration in attempts), (
        f"longest stall of a Python thread beside the call, and the call's length: {attempts}")
