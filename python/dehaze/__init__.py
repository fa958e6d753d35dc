"""Haze removal from photographs.

remove_haze(image) works on numpy uint8 arrays of shape (H, W, 3);
process_file(src, dst) reads an image file and writes the dehazed result.
Both release the GIL while they work, so threads run side by side.
"""

from dehaze._dehaze import __version__, process_file, remove_haze

__all__ = ["__version__", "process_file", "remove_haze"]
