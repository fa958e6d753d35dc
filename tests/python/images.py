"""Small image helpers for the tests: synthetic hazy scenes, BMP and PNG
files written and read without any imaging library, and runs of the
`dehaze` command."""

import os
import struct
import subprocess
import zlib
from pathlib import Path

import numpy as np


def hazy_scene(height: int, width: int, seed: int = 0) -> np.ndarray:
    """A BGR uint8 scene: coloured blocks and noise under a veil that thickens upwards."""
    rng = np.random.default_rng(seed)
    blocks = rng.integers(0, 160, size=(height // 8 + 1, width // 8 + 1, 3))
    scene = np.repeat(np.repeat(blocks, 8, axis=0), 8, axis=1)[:height, :width]
    scene = scene + rng.integers(0, 40, size=(height, width, 3))
    haze = np.linspace(0.8, 0.2, height)[:, None, None]
    hazy = scene * (1 - haze) + 225 * haze
    return np.clip(hazy, 0, 255).astype(np.uint8)


def write_bmp(path: Path, bgr: np.ndarray) -> None:
    """A 24-bit bottom-up BMP of a (H, W, 3) BGR image."""
    height, width, _ = bgr.shape
    row_bytes = (width * 3 + 3) & ~3
    rows = np.zeros((height, row_bytes), np.uint8)
    rows[:, : width * 3] = bgr[::-1].reshape(height, width * 3)
    pixels = rows.tobytes()
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    Path(path).write_bytes(header + info + pixels)


def read_bmp(path: Path) -> np.ndarray:
    """The (H, W, 3) BGR pixels of an uncompressed 24-bit BMP."""
    data = Path(path).read_bytes()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height, _, bits, compression = struct.unpack_from("<iiHHI", data, 18)
    assert data[:2] == b"BM" and bits == 24 and compression == 0, f"{path}: not a 24-bit BMP"
    row_bytes = (width * 3 + 3) & ~3
    rows = np.frombuffer(data, np.uint8, row_bytes * abs(height), offset)
    pixels = rows.reshape(abs(height), row_bytes)[:, : width * 3].reshape(abs(height), width, 3)
    return np.ascontiguousarray(pixels[::-1] if height > 0 else pixels)


def write_png(path: Path, bgr: np.ndarray, chunks: list[tuple[bytes, bytes]] = ()) -> None:
    """An 8-bit RGB PNG of a (H, W, 3) BGR image, with `chunks` (type,
    payload) before the image data."""
    height, width, _ = bgr.shape
    rgb = bgr[..., ::-1]
    raw = b"".join(b"\0" + rgb[y].tobytes() for y in range(height))

    def chunk(kind: bytes, payload: bytes) -> bytes:
        return (struct.pack(">I", len(payload)) + kind + payload
                + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
                           + b"".join(chunk(kind, payload) for kind, payload in chunks)
                           + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def png_chunks(path: Path) -> list[tuple[bytes, bytes]]:
    """(type, payload) of each chunk of a PNG file, in order."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: not a PNG"
    chunks, at = [], 8
    while at < len(data):
        size, kind = struct.unpack_from(">I4s", data, at)
        chunks.append((kind, data[at + 8: at + 8 + size]))
        at += 12 + size
    return chunks


def read_png(path: Path) -> np.ndarray:
    """The (H, W, 3) BGR pixels of an 8-bit RGB, non-interlaced PNG."""
    chunks = png_chunks(path)
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert (depth, colour, interlace) == (8, 2, 0), f"{path}: not 8-bit RGB, non-interlaced"
    raw = zlib.decompress(b"".join(payload for kind, payload in chunks if kind == b"IDAT"))
    stride = width * 3
    rows = np.frombuffer(raw, np.uint8).reshape(height, stride + 1)
    out = np.zeros((height, stride), np.int32)
    for y in range(height):
        kind, line = rows[y, 0], rows[y, 1:].astype(np.int32)
        up = out[y - 1] if y > 0 else np.zeros(stride, np.int32)
        if kind == 0:
            out[y] = line
        elif kind == 2:
            out[y] = (line + up) & 255
        else:  # sub, average and Paeth depend on the pixel to the left
            for x in range(stride):
                left = out[y, x - 3] if x >= 3 else 0
                up_left = up[x - 3] if x >= 3 else 0
                if kind == 1:
                    predictor = left
                elif kind == 3:
                    predictor = (left + up[x]) // 2
                else:
                    p = left + up[x] - up_left
                    distances = (abs(p - left), abs(p - up[x]), abs(p - up_left))
                    predictor = (left, up[x], up_left)[distances.index(min(distances))]
                out[y, x] = (line[x] + predictor) & 255
    return np.ascontiguousarray(out.astype(np.uint8).reshape(height, width, 3)[..., ::-1])


def read_result(path: Path) -> np.ndarray:
    """The BGR pixels of a BMP or PNG file written by the project."""
    return read_png(path) if Path(path).suffix.lower() == ".png" else read_bmp(path)


def run_command(image: Path, workdir: Path) -> tuple[np.ndarray, int]:
    """Runs the `dehaze` command of this build on `image` in `workdir`; its
    res.bmp pixels and printed airlight."""
    run = subprocess.run([os.environ["DEHAZE_EXE"], str(image)], cwd=workdir,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, check=True)
    airlight = int(run.stdout.split("airlight=")[1].split()[0])
    return read_bmp(Path(workdir) / "res.bmp"), airlight
