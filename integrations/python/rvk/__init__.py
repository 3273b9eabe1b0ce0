"""RVK-LS lossless image codec for Python.

    import rvk
    data = rvk.encode(pixels)            # (height, width, 3) uint8 array -> bytes
    pixels = rvk.decode(data)            # bytes -> (height, width, 3) uint8 array
    width, height = rvk.read_info(data)  # from the header alone

Importing the package also registers the format with Pillow when Pillow is
installed: Image.open() recognises RVK-LS files by their signature and
Image.save() writes them for the extension .rvk or format="RVK".
"""

from ._rvk import Error, __version__, decode, encode, read_info

__all__ = ["Error", "decode", "encode", "read_info"]

try:
    import PIL  # noqa: F401  (only whether it is there)
except ImportError:
    pass
else:
    from . import _pillow

    _pillow.register()
