import os
from typing import Literal, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

_Path = Union[str, os.PathLike[str]]

@overload
def remove_haze(
    image: npt.NDArray[np.uint8], threads: int = 1, *, return_veil: Literal[False] = False
) -> tuple[npt.NDArray[np.uint8], int]:
    """Removes haze from a (H, W, 3) uint8 image; returns (result, airlight)."""

@overload
def remove_haze(
    image: npt.NDArray[np.uint8], threads: int = 1, *, return_veil: Literal[True]
) -> tuple[npt.NDArray[np.uint8], int, npt.NDArray[np.uint8]]:
    """Removes haze from a (H, W, 3) uint8 image; returns (result, airlight, veil)."""

def process_file(src: _Path, dst: _Path, quality: int = 95) -> int:
    """Dehazes the image file src into dst (format from its extension); returns the airlight."""
