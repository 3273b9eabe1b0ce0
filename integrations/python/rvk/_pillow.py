"""Pillow plugin for RVK-LS files, registered by ``import rvk``.

Opening: Image.open() recognises the file by its signature, whatever its name,
and reads only the header; the pixels are decoded on load(). Files open as
"RGB". A damaged file raises OSError (Pillow's convention) whose message ends
with the library's and whose __cause__ is the rvk.Error with the status code.

Saving: Image.save("x.rvk") or format="RVK", with the parameters of
rvk.encode: level=, replacement=, statistics=, color_model=. "RGB" is written
as it is; "1", "L" and "P" become RGB without loss. Images with an alpha channel
or a transparent colour ("RGBA", "LA", "PA", or a "transparency" entry) are
written only when every pixel is opaque, since the format has no alpha; other
modes (16-bit, float, CMYK, ...) raise OSError.
"""

import numpy
from PIL import Image, ImageFile

from ._rvk import Error, decode, encode, read_info

FORMAT = "RVK"
SIGNATURE = b"\x89RVK-LS\r\n\x1a\n"
# The signature, then the header chunk's length and type.
_CHUNK_START = len(SIGNATURE) + 8
# More than the header chunk ever holds; a larger length is damage that
# read_info reports as the decoder would.
_HEADER_READ_LIMIT = 64


def _accept(prefix):
    return prefix[: len(SIGNATURE)] == SIGNATURE


def _set_mode(image, mode):
    # Pillow 10.1 made `mode` a read-only property backed by `_mode`.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


class RvkImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "RVK-LS lossless image"

    def _open(self):
        head = self.fp.read(_CHUNK_START)
        if not _accept(head):
            raise SyntaxError("not an RVK-LS file")
        length = int.from_bytes(head[len(SIGNATURE) : len(SIGNATURE) + 4], "big")
        head += self.fp.read(min(length, _HEADER_READ_LIMIT) + 4)  # the chunk's data and CRC
        try:
            width, height = read_info(head)
        except Error as error:
            raise OSError(f"cannot read RVK-LS header: {error}") from error
        _set_mode(self, "RGB")
        self._size = (width, height)
        self.tile = [(FORMAT, (0, 0) + self.size, 0, None)]


class _RvkDecoder(ImageFile.PyDecoder):
    # The whole file is decoded at once: it reads the file itself.
    _pulls_fd = True

    def decode(self, buffer):
        try:
            pixels = decode(self.fd.read())
        except Error as error:
            raise OSError(f"cannot decode RVK-LS file: {error}") from error
        if pixels.shape[:2] != (self.state.ysize, self.state.xsize):
            raise OSError("RVK-LS file changed while it was read")
        self.set_as_raw(pixels, "RGB")
        return -1, 0


def _opaque(image):
    """Whether every pixel of an image with an alpha channel is opaque."""
    if image.width == 0 or image.height == 0:
        return True
    return image.getchannel("A").getextrema() == (255, 255)


def _rgb_for_saving(image):
    mode = image.mode
    if mode in ("RGBA", "LA", "PA") or (mode in ("1", "L", "P", "RGB") and "transparency" in image.info):
        rgba = image.convert("RGBA")
        if not _opaque(rgba):
            raise OSError(f"cannot write mode {mode} with transparent pixels as {FORMAT}: the format has no alpha")
        return rgba.convert("RGB")
    if mode == "RGB":
        return image
    if mode in ("1", "L", "P"):
        return image.convert("RGB")
    raise OSError(f"cannot write mode {mode} as {FORMAT}: only 8-bit RGB, grey and palette images")


def _save(image, fp, filename):
    options = image.encoderinfo
    pixels = numpy.asarray(_rgb_for_saving(image))
    fp.write(
        encode(
            pixels,
            level=options.get("level", "default"),
            replacement=options.get("replacement", True),
            statistics=options.get("statistics", False),
            color_model=options.get("color_model", True),
        )
    )


def register():
    Image.register_open(FORMAT, RvkImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_extension(FORMAT, ".rvk")
    Image.register_mime(FORMAT, "image/x-rvk")
    Image.register_decoder(FORMAT, _RvkDecoder)
