"""The Pillow plugin that `import rvk` registers: opening by signature, saving
with the encoder's options, image modes, damaged files."""

import io

import numpy as np
import pytest
from PIL import Image, UnidentifiedImageError

import rvk
from conftest import chunks, flip_byte, with_chunks

SAVE_OPTIONS = [
    {},
    {"level": "fastest"},
    {"level": 1},
    {"level": "maximal"},
    {"replacement": False},
    {"statistics": True},
    {"color_model": False},
    {"level": 3, "replacement": False, "statistics": True, "color_model": False},
]


@pytest.fixture(scope="module")
def photo(load_photo):
    return load_photo("chelsea", (121, 150))


@pytest.mark.parametrize("options", SAVE_OPTIONS, ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()) or "defaults")
def test_save_and_open_round_trip(photo, tmp_path, options):
    path = tmp_path / "photo.rvk"
    Image.fromarray(photo).save(path, **options)
    # The options reached the encoder: the file is what rvk.encode writes with them.
    assert path.read_bytes() == rvk.encode(photo, **options)
    with Image.open(path) as image:
        assert (image.format, image.mode, image.size) == ("RVK", "RGB", (150, 121))
        assert image.get_format_mimetype() == "image/x-rvk"
        np.testing.assert_array_equal(np.asarray(image), photo)


@pytest.mark.parametrize("name", ["astronaut", "coffee"])
def test_whole_photo_through_pillow(load_photo, tmp_path, name):
    pixels = load_photo(name)
    Image.fromarray(pixels).save(tmp_path / "photo.rvk")
    with Image.open(tmp_path / "photo.rvk") as image:
        np.testing.assert_array_equal(np.asarray(image), pixels)


def _png_bytes(pixels):
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, format="PNG")
    return out.getvalue()


@pytest.mark.parametrize(
    "file_name,content,expected_format",
    [
        ("photo.bin", "rvk", "RVK"),
        ("photo.png", "rvk", "RVK"),
        ("no_extension", "rvk", "RVK"),
        (None, "rvk", "RVK"),  # a file object
        ("photo.rvk", "png", "PNG"),
    ],
)
def test_format_is_recognised_by_content(photo, tmp_path, file_name, content, expected_format):
    data = rvk.encode(photo) if content == "rvk" else _png_bytes(photo)
    if file_name is None:
        source = io.BytesIO(data)
    else:
        source = tmp_path / file_name
        source.write_bytes(data)
    with Image.open(source) as image:
        assert image.format == expected_format
        np.testing.assert_array_equal(np.asarray(image.convert("RGB")), photo)


@pytest.mark.parametrize("target", ["file object", "other extension"])
def test_format_argument_selects_the_plugin(photo, tmp_path, target):
    options = {"level": "maximal", "statistics": True}
    if target == "file object":
        out = io.BytesIO()
        Image.fromarray(photo).save(out, format="RVK", **options)
        written = out.getvalue()
    else:
        Image.fromarray(photo).save(tmp_path / "photo.dat", format="RVK", **options)
        written = (tmp_path / "photo.dat").read_bytes()
    assert written == rvk.encode(photo, **options)


class CountingReader(io.BytesIO):
    """A file that remembers how far into it anything was read."""

    furthest = 0

    def read(self, size=-1):
        data = super().read(size)
        self.furthest = max(self.furthest, self.tell())
        return data


def test_open_reads_the_header_only(load_photo):
    data = rvk.encode(load_photo("astronaut"))
    reader = CountingReader(data)
    image = Image.open(reader)
    assert image.size == (512, 512)
    assert reader.furthest <= 64
    image.load()
    assert reader.furthest == len(data)


def _opaque_alpha(image, mode):
    rgba = image.convert("RGBA")
    return rgba.convert(mode)


def _with_translucent_pixel(image, mode):
    rgba = image.convert("RGBA")
    rgba.putpixel((3, 2), rgba.getpixel((3, 2))[:3] + (254,))
    return rgba.convert(mode) if mode != "PA" else _palette_with_alpha(rgba)


def _palette_with_alpha(rgba):
    # Pillow converts to "PA" only from "P": the palette from the colours, the alpha band kept.
    palette = rgba.convert("RGB").convert("P", palette=Image.Palette.ADAPTIVE)
    pa = palette.convert("PA")
    pa.putalpha(rgba.getchannel("A"))
    return pa


def _transparent(image, mode, used):
    """image in `mode` with a transparent colour (Pillow's "transparency" entry),
    one its pixels use or not."""
    # A palette of fewer than 256 colours leaves indices no pixel uses.
    converted = image.convert(mode, palette=Image.Palette.ADAPTIVE, colors=200) if mode == "P" else image.convert(mode)
    if used:
        converted.info["transparency"] = converted.getpixel((0, 0))
    elif mode == "P":
        colours = {index for _, index in converted.getcolors()}
        converted.info["transparency"] = next(i for i in range(256) if i not in colours)
    elif mode == "RGB":
        colours = {colour for _, colour in converted.getcolors(1 << 24)}
        converted.info["transparency"] = next(c for c in ((v, 0, 255 - v) for v in range(256)) if c not in colours)
    else:
        converted.info["transparency"] = next(v for v in range(256) if v not in set(converted.getdata()))
    return converted


# Modes that are written: how the image is made, and what it must read back as.
WRITTEN_MODES = [
    ("1", lambda im: im.convert("1")),
    ("L", lambda im: im.convert("L")),
    ("P", lambda im: im.convert("P", palette=Image.Palette.ADAPTIVE)),
    ("P, transparent index unused", lambda im: _transparent(im, "P", used=False)),
    ("L, transparent grey unused", lambda im: _transparent(im, "L", used=False)),
    ("RGB, transparent colour unused", lambda im: _transparent(im, "RGB", used=False)),
    ("RGBA opaque", lambda im: _opaque_alpha(im, "RGBA")),
    ("LA opaque", lambda im: _opaque_alpha(im, "LA")),
    ("PA opaque", lambda im: _palette_with_alpha(im.convert("RGBA"))),
]


@pytest.mark.parametrize("name,make", WRITTEN_MODES, ids=[m[0] for m in WRITTEN_MODES])
def test_modes_written_without_loss(photo, tmp_path, name, make):
    image = make(Image.fromarray(photo))
    image.save(tmp_path / "mode.rvk")
    with Image.open(tmp_path / "mode.rvk") as reopened:
        assert reopened.mode == "RGB"
        expected = np.asarray(image.convert("RGBA"))[..., :3]
        np.testing.assert_array_equal(np.asarray(reopened), expected)


# Modes that are refused, and a part of the message.
REFUSED_MODES = [
    ("RGBA translucent", lambda im: _with_translucent_pixel(im, "RGBA"), "mode RGBA with transparent pixels"),
    ("LA translucent", lambda im: _with_translucent_pixel(im, "LA"), "mode LA with transparent pixels"),
    ("PA translucent", lambda im: _with_translucent_pixel(im, "PA"), "mode PA with transparent pixels"),
    ("P, transparent index used", lambda im: _transparent(im, "P", used=True), "mode P with transparent pixels"),
    ("L, transparent grey used", lambda im: _transparent(im, "L", used=True), "mode L with transparent pixels"),
    ("RGB, transparent colour used", lambda im: _transparent(im, "RGB", used=True), "mode RGB with transparent pixels"),
    ("16-bit grey", lambda im: im.convert("L").convert("I;16"), "mode I;16"),
    ("32-bit integer", lambda im: im.convert("I"), "mode I"),
    ("float", lambda im: im.convert("F"), "mode F"),
    ("CMYK", lambda im: im.convert("CMYK"), "mode CMYK"),
    ("YCbCr", lambda im: im.convert("YCbCr"), "mode YCbCr"),
]


@pytest.mark.parametrize("name,make,message", REFUSED_MODES, ids=[m[0] for m in REFUSED_MODES])
def test_modes_that_would_lose_data_are_refused(photo, tmp_path, name, make, message):
    image = make(Image.fromarray(photo))
    path = tmp_path / "refused.rvk"
    with pytest.raises(OSError, match=f"cannot write {message}"):
        image.save(path)
    assert not path.exists()


HEADER_SIZE = 11 + 4 + 4 + 13 + 4


def _replace_chunk(kind, change):
    return lambda data: with_chunks(data, [(k, change(p) if k == kind else p) for k, p in chunks(data)])


# (damage, whether Image.open or load() fails, the library's status and message)
DAMAGE = [
    ("header CRC", lambda d: flip_byte(d, HEADER_SIZE - 1), "open", 103, "Invalid CRC"),
    ("header cut short", lambda d: d[: HEADER_SIZE - 2], "open", 103, "Invalid CRC"),
    ("header length", lambda d: d[:11] + b"\xff\xff\xff\xff" + d[15:], "open", 102, "Block length too large"),
    ("16-bit header, CRC redone", _replace_chunk(b"IHDR", lambda p: p[:8] + b"\x10" + p[9:]), "open", 120,
     "Unsupported image type: only 8-bit RGB without interlace is decoded"),
    ("header only", lambda d: d[:HEADER_SIZE], "load", 106, "Image Contains no Pixel Data"),
    ("cut in half", lambda d: d[: len(d) // 2], "load", 103, "Invalid CRC"),
    ("data CRC", lambda d: flip_byte(d, len(d) - 13), "load", 103, "Invalid CRC"),
    ("data zeroed, CRC redone", _replace_chunk(b"IDAT", lambda p: bytes(len(p))), "load", 127,
     "Invalid Compression Method - Not (8) Deflate"),
]


@pytest.mark.parametrize("damage,stage,status,message", [c[1:] for c in DAMAGE], ids=[c[0] for c in DAMAGE])
def test_damaged_file_raises_oserror_with_the_library_message(photo, tmp_path, damage, stage, status, message):
    path = tmp_path / "damaged.rvk"
    path.write_bytes(damage(rvk.encode(photo)))
    with pytest.raises(OSError) as caught:
        with Image.open(path) as image:
            assert stage == "load", "Image.open accepted a damaged header"
            assert image.size == (150, 121)
            image.load()
    assert str(caught.value).endswith(": " + message)
    assert isinstance(caught.value.__cause__, rvk.Error) and caught.value.__cause__.status == status


def test_not_an_rvk_file_under_its_extension(tmp_path):
    path = tmp_path / "fake.rvk"
    path.write_bytes(b"\x89RVK-LX\r\n\x1a\n" + bytes(40))  # one letter off
    with pytest.raises(UnidentifiedImageError):
        Image.open(path)
