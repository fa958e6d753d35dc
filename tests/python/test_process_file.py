from pathlib import Path

import numpy as np
import pytest

import dehaze
from images import (hazy_scene, png_chunks, read_bmp, read_result, run_command, write_bmp,
                    write_png)


def _sample(tmp_path, source_dir):
    return source_dir / "data" / "sample.png"


def _generated_bmp(tmp_path, source_dir):
    write_bmp(tmp_path / "scene.bmp", hazy_scene(37, 53, seed=1))
    return tmp_path / "scene.bmp"


def _generated_png(tmp_path, source_dir):
    write_png(tmp_path / "scene.png", hazy_scene(64, 31, seed=2))
    return tmp_path / "scene.png"


@pytest.mark.parametrize("make_input", [_sample, _generated_bmp, _generated_png],
                         ids=["bundled sample", "bmp", "png"])
@pytest.mark.parametrize("output_name", ["out.bmp", "OUT.BMP", "out.png"])
def test_lossless_output_has_the_commands_pixels_and_airlight(command_available, tmp_path,
                                                              source_dir, make_input, output_name):
    source = make_input(tmp_path, source_dir)
    expected, expected_airlight = run_command(source, tmp_path)

    airlight = dehaze.process_file(source, tmp_path / output_name)

    assert airlight == expected_airlight
    np.testing.assert_array_equal(read_result(tmp_path / output_name), expected)


# The first bytes each format starts with.
SIGNATURES = {".png": [b"\x89PNG"], ".jpg": [b"\xff\xd8\xff"], ".jpeg": [b"\xff\xd8\xff"],
              ".tif": [b"II*\0", b"MM\0*"], ".tiff": [b"II*\0", b"MM\0*"], ".webp": [b"RIFF"],
              ".bmp": [b"BM"]}


@pytest.mark.parametrize("extension", SIGNATURES)
def test_output_format_follows_the_extension_and_reads_back(tmp_path, extension):
    scene = hazy_scene(24, 40, seed=4)
    write_bmp(tmp_path / "in.bmp", scene)
    dehaze.process_file(tmp_path / "in.bmp", tmp_path / f"out{extension}")

    data = (tmp_path / f"out{extension}").read_bytes()
    assert any(data.startswith(signature) for signature in SIGNATURES[extension]), data[:12]
    # The project's reader takes it back, at the same size.
    dehaze.process_file(tmp_path / f"out{extension}", tmp_path / "back.bmp")
    assert read_bmp(tmp_path / "back.bmp").shape == scene.shape


@pytest.mark.parametrize("extension", [".jpg", ".webp"])
def test_quality_reaches_lossy_writers(tmp_path, extension):
    write_bmp(tmp_path / "in.bmp", hazy_scene(64, 64, seed=6))
    sizes = []
    for quality in (20, 95):
        dehaze.process_file(tmp_path / "in.bmp", tmp_path / f"q{quality}{extension}", quality)
        sizes.append((tmp_path / f"q{quality}{extension}").stat().st_size)
    assert sizes[0] < sizes[1]


XMP = b'<x:xmpmeta xmlns:x="adobe:ns:meta/">dehaze-test-marker</x:xmpmeta>'
EXIF = b"MM\0*\0\0\0\x08\0\0\0\0\0\0"  # big-endian, one empty IFD


@pytest.mark.parametrize("extension", [".png", ".jpg", ".tif", ".webp"])
def test_metadata_travels_to_the_output(tmp_path, extension):
    write_png(tmp_path / "in.png", hazy_scene(16, 16),
              [(b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0" + XMP), (b"eXIf", EXIF)])
    dehaze.process_file(tmp_path / "in.png", tmp_path / f"out{extension}")

    data = (tmp_path / f"out{extension}").read_bytes()
    assert XMP in data
    if extension == ".png":
        assert (b"eXIf", EXIF) in png_chunks(tmp_path / "out.png")


def test_takes_str_paths_and_replaces_an_earlier_output(tmp_path):
    write_bmp(tmp_path / "in.bmp", hazy_scene(20, 30))
    (tmp_path / "out.bmp").write_bytes(b"earlier")
    airlight = dehaze.process_file(str(tmp_path / "in.bmp"), str(tmp_path / "out.bmp"), quality=50)
    expected, expected_airlight = dehaze.remove_haze(hazy_scene(20, 30))
    assert airlight == expected_airlight
    np.testing.assert_array_equal(read_bmp(tmp_path / "out.bmp"), expected)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.bmp", "out.bmp"]


# Each case: how to spoil the call, the file the message must name, and a
# word of the reason.
def _missing_input(d):
    return d / "missing.png", d / "out.bmp", "missing.png", "No such file"


def _directory_input(d):
    (d / "folder.png").mkdir()
    return d / "folder.png", d / "out.bmp", "folder.png", "directory"


def _text_input(d):
    (d / "notes.png").write_text("not an image\n")
    return d / "notes.png", d / "out.bmp", "notes.png", "image"


def _truncated_input(d):
    write_png(d / "cut.png", hazy_scene(40, 40))
    data = (d / "cut.png").read_bytes()
    (d / "cut.png").write_bytes(data[: len(data) // 2])
    return d / "cut.png", d / "out.bmp", "cut.png", "truncated"


def _output_in_missing_folder(d):
    write_bmp(d / "in.bmp", hazy_scene(8, 8))
    return d / "in.bmp", d / "nowhere" / "out.bmp", "nowhere/out.bmp", "No such file"


def _output_is_a_folder(d):
    write_bmp(d / "in.bmp", hazy_scene(8, 8))
    (d / "taken.bmp").mkdir()
    return d / "in.bmp", d / "taken.bmp", "taken.bmp", "directory"


def _output_format_unknown(d):
    write_bmp(d / "in.bmp", hazy_scene(8, 8))
    return d / "in.bmp", d / "out.xyz", "out.xyz", "format"


@pytest.mark.parametrize("spoil", [_missing_input, _directory_input, _text_input, _truncated_input,
                                   _output_in_missing_folder, _output_is_a_folder,
                                   _output_format_unknown],
                         ids=lambda f: f.__name__.strip("_"))
def test_failure_names_the_file_and_leaves_nothing_behind(tmp_path, spoil):
    source, destination, named, reason = spoil(tmp_path)
    earlier = destination.parent.is_dir() and not destination.exists()
    if earlier:
        destination.write_bytes(b"earlier")
    before = sorted(tmp_path.rglob("*"))

    with pytest.raises(OSError, match=reason) as raised:
        dehaze.process_file(source, destination)

    assert f"'{tmp_path / named}'" in str(raised.value)
    assert sorted(tmp_path.rglob("*")) == before
    if earlier:
        assert destination.read_bytes() == b"earlier"


@pytest.mark.parametrize("quality", [0, 101, -5])
def test_quality_outside_1_to_100_is_rejected(tmp_path, quality):
    write_bmp(tmp_path / "in.bmp", hazy_scene(8, 8))
    with pytest.raises(ValueError, match="quality"):
        dehaze.process_file(tmp_path / "in.bmp", tmp_path / "out.bmp", quality)
    assert not (tmp_path / "out.bmp").exists()
