"""rvk-batch: folder trees to .rvk files and back, run as users run it (the
build-tree script as a subprocess), locally and on a Dask cluster; the reading
policy through the task function itself."""

import contextlib
import io
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import rvk
from rvk import batch

COMMAND = [os.environ["RVK_BATCH"]] if os.environ.get("RVK_BATCH") else [sys.executable, "-m", "rvk.batch"]

PNG_TRANSPARENT = "PNG has transparent pixels: encoding would lose their transparency"
BMP_TRANSPARENT = "Bitmap has an alpha channel that is not fully opaque: 24-bit pixels would lose its transparency"


def run_batch(*args, **kwargs):
    return subprocess.run(COMMAND + [str(a) for a in args], capture_output=True, text=True, timeout=300, **kwargs)


@contextlib.contextmanager
def started(*args):
    """rvk-batch running in the background; killed if the test ends before it."""
    process = subprocess.Popen(COMMAND + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()


def counts(result):
    match = re.search(r"^converted (\d+), skipped (\d+), failed (\d+) in ", result.stdout, re.M)
    assert match, result.stdout + result.stderr
    return tuple(int(n) for n in match.groups())


def failures(result):
    return dict(re.findall(r"^rvk-batch: failed: (\S+): (.*)$", result.stderr, re.M))


def noise(height, width, seed, levels=256):
    return np.random.default_rng(seed).integers(0, levels, (height, width, 3), dtype=np.uint8)


def save(image, path):
    path.parent.mkdir(parents=True, exist_ok=True)
    image.save(path, format={".png": "PNG", ".bmp": "BMP", ".ppm": "PPM", ".pnm": "PPM"}[path.suffix.lower()])


def read_bmp24(path):
    """A 24-bit bitmap's pixels, parsed here so that the photos' reference does not come from Pillow."""
    data = Path(path).read_bytes()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    assert struct.unpack_from("<H", data, 28)[0] == 24
    stride = (3 * width + 3) & ~3
    rows = np.frombuffer(data, np.uint8, stride * abs(height), offset).reshape(abs(height), stride)
    pixels = rows[:, : 3 * width].reshape(abs(height), width, 3)[:, :, ::-1]
    return np.ascontiguousarray(pixels[::-1] if height > 0 else pixels)


@pytest.fixture(scope="module")
def photos(samples_dir):
    """The folder of real photographs (24-bit BMP) that conftest fetches."""
    return samples_dir


PHOTOS = ["astronaut", "camera", "chelsea", "coffee", "ihc"]


def copy_photos(photos, folder):
    folder.mkdir()
    for name in PHOTOS:
        shutil.copy(photos / f"{name}.bmp", folder)


def build_tree(root, photos, with_failures=True):
    """Writes a nested tree of sources under root. Returns the outputs expected (relative
    path -> pixels) and, with_failures, the failures expected (relative path -> message)."""
    expected = {}

    def put(relative, pixels, image=None):
        save(image or Image.fromarray(pixels), root / relative)
        expected[str(Path(relative).with_suffix(".rvk"))] = pixels

    for name, x, y in [("astronaut", 100, 40), ("coffee", 250, 120), ("rocket", 0, 300)]:
        put(f"photos/{name}.bmp", read_bmp24(photos / f"{name}.bmp")[y : y + 90, x : x + 120])
    for name, x, y in [("chelsea", 200, 100), ("motorcycle_left", 330, 211), ("hubble_deep_field", 17, 500)]:
        put(f"photos/deep/er/{name}.png", read_bmp24(photos / f"{name}.bmp")[y : y + 77, x : x + 101])
    (root / "photos/chelsea.bmp").write_bytes((photos / "chelsea.bmp").read_bytes())
    expected["photos/chelsea.rvk"] = read_bmp24(photos / "chelsea.bmp")

    palette = noise(1, 16, 7)[0]
    indices = np.random.default_rng(8).integers(0, 16, (17, 33), dtype=np.uint8)
    indexed = Image.fromarray(indices, "P")
    indexed.putpalette(palette.tobytes())
    put("synthetic/palette.png", palette[indices], indexed)
    put("synthetic/palette8.bmp", palette[indices], indexed)
    grey = np.random.default_rng(9).integers(0, 256, (20, 31), dtype=np.uint8)
    put("synthetic/grey.png", np.stack([grey] * 3, axis=2), Image.fromarray(grey, "L"))
    put("synthetic/grey8.pnm", np.stack([grey] * 3, axis=2), Image.fromarray(grey, "L"))
    bits = grey > 127
    put("synthetic/bilevel.png", np.stack([bits * np.uint8(255)] * 3, axis=2), Image.fromarray(bits))
    rgb = noise(9, 14, 10)
    put("synthetic/opaque.png", rgb, Image.fromarray(np.dstack([rgb, np.full((9, 14), 255, np.uint8)]), "RGBA"))
    put("synthetic/tiny.ppm", noise(1, 1, 11))
    put("synthetic/SHOUT.BMP", noise(5, 3, 12))
    known = noise(12, 10, 13, levels=4)
    (root / "encoded").mkdir()
    (root / "encoded/known.rvk").write_bytes(rvk.encode(known))
    expected["encoded/known.png"] = known
    (root / "notes.txt").write_text("not an image; left alone\n")
    if not with_failures:
        return expected, {}
    translucent = np.dstack([noise(6, 6, 14), np.full((6, 6), 255, np.uint8)])
    translucent[2, 3, 3] = 254
    save(Image.fromarray(translucent, "RGBA"), root / "bad/translucent.png")
    damaged = rvk.encode(noise(16, 16, 15))[:-40]
    (root / "bad/damaged.rvk").write_bytes(damaged)
    with pytest.raises(rvk.Error) as library:
        rvk.decode(damaged)
    return expected, {"bad/translucent.png": PNG_TRANSPARENT, "bad/damaged.rvk": f"decoding failed: {library.value}"}


def check_outputs(out, expected, to="png"):
    """Exactly the expected files (so no partial or temporary ones), each holding the expected pixels."""
    found = sorted(str(p.relative_to(out)) for p in Path(out).rglob("*") if p.is_file())
    assert found == sorted(expected)
    for relative, pixels in expected.items():
        if relative.endswith(".rvk"):
            got = rvk.decode((out / relative).read_bytes())
        else:
            with Image.open(out / relative) as image:
                assert image.format == {"png": "PNG", "bmp": "BMP", "ppm": "PPM"}[to]
                got = np.asarray(image.convert("RGB"))
        np.testing.assert_array_equal(got, pixels, err_msg=relative)


def check_figures(result, source, out, expected):
    """The summary's bytes and bits per pixel are those of the files on disk."""
    sources = [p for p in Path(source).rglob("*") if p.suffix.lower() in (".png", ".bmp", ".ppm", ".pnm", ".rvk")]
    outputs = {str(p.relative_to(out)): p.stat().st_size for p in Path(out).rglob("*") if p.is_file()}
    converted = {str(p.relative_to(source)) for p in sources} - set(failures(result))
    bytes_in = sum((Path(source) / r).stat().st_size for r in converted)
    assert f"bytes in {bytes_in}, bytes out {sum(outputs.values())}" in result.stdout
    encoded = {r: s for r, s in outputs.items() if r.endswith(".rvk")}
    pixels = sum(expected[r].shape[0] * expected[r].shape[1] for r in encoded)
    assert (f"bits per pixel of the .rvk outputs: {8 * sum(encoded.values()) / pixels:.3f} "
            f"({len(encoded)} files, {pixels} pixels)") in result.stdout


def test_tree_is_converted_verified_and_resumed(tmp_path, photos):
    source, out = tmp_path / "source", tmp_path / "out"
    expected, failed = build_tree(source, photos)
    first = run_batch(source, out, "-j", 2)
    assert first.returncode == 1, first.stderr
    assert counts(first) == (len(expected), 0, len(failed))
    assert failures(first) == failed
    check_outputs(out, expected)
    check_figures(first, source, out, expected)

    stamps = {p: p.stat().st_mtime_ns for p in out.rglob("*")}
    again = run_batch(source, out, "-j", 2)
    assert (again.returncode, counts(again), failures(again)) == (1, (0, len(expected), len(failed)), failed)
    assert {p: p.stat().st_mtime_ns for p in out.rglob("*")} == stamps

    quiet = run_batch(source, out, "--quiet")
    assert (quiet.returncode, quiet.stdout, failures(quiet)) == (1, "", failed)

    # A source newer than its output is converted again; --force redoes everything.
    touched = source / "photos/deep/er/chelsea.png"
    later = out.joinpath("photos/deep/er/chelsea.rvk").stat().st_mtime_ns + 5_000_000_000
    os.utime(touched, ns=(later, later))
    newer = run_batch(source, out, "-j", 2)
    assert counts(newer) == (1, len(expected) - 1, len(failed))
    forced = run_batch(source, out, "-j", 2, "--force")
    assert counts(forced) == (len(expected), 0, len(failed))
    check_outputs(out, expected)


@pytest.fixture(scope="module")
def encoded_tree(tmp_path_factory, photos):
    """A tree without failures encoded once: exit status 0. Returns (folder of .rvk files, pixels)."""
    root = tmp_path_factory.mktemp("clean")
    expected, _ = build_tree(root / "source", photos, with_failures=False)
    result = run_batch(root / "source", root / "out")  # the default jobs
    assert result.returncode == 0, result.stderr
    assert counts(result) == (len(expected), 0, 0) and "failed:" not in result.stderr
    check_outputs(root / "out", expected)
    out = root / "out"
    (out / "encoded/known.png").unlink()
    return out, {r: p for r, p in expected.items() if r.endswith(".rvk")}


@pytest.mark.parametrize("to", ["png", "bmp", "ppm"])
def test_decodes_to_each_format(tmp_path, encoded_tree, to):
    encoded, pixels = encoded_tree
    result = run_batch(encoded, tmp_path, "--to", to, "-j", 2)
    assert result.returncode == 0, result.stderr
    expected = {str(Path(r).with_suffix("." + to)): p for r, p in pixels.items()}
    assert counts(result) == (len(expected), 0, 0)
    check_outputs(tmp_path, expected, to)


def png(width, height, depth, colour_type, samples):
    """A PNG written here, for forms Pillow does not write (16-bit RGB, grey with alpha)."""

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    rows = b"".join(b"\0" + row.tobytes() for row in samples)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def bmp32(rgba, alpha_mask=False):
    """A 32-bit bitmap: without masks (the fourth byte unused) or with a header whose masks name alpha."""
    height, width = rgba.shape[:2]
    pixels = rgba[::-1, :, [2, 1, 0, 3]].tobytes()
    if alpha_mask:
        info = struct.pack("<IiiHHIIiiII", 108, width, height, 1, 32, 3, len(pixels), 0, 0, 0, 0)
        info += struct.pack("<IIII", 0xFF0000, 0xFF00, 0xFF, 0xFF000000) + bytes(108 - 56)
    else:
        info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, len(pixels), 0, 0, 0, 0)
    offset = 14 + len(info)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + info + pixels


def bmp16(words):
    """A 16-bit 5-5-5 bitmap without masks, whose top bit is unused."""
    height, width = words.shape
    stride = (2 * width + 3) & ~3
    rows = np.zeros((height, stride), np.uint8)
    rows[:, : 2 * width] = words[::-1].astype("<u2").view(np.uint8).reshape(height, 2 * width)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 16, 0, rows.size, 0, 0, 0, 0)
    return b"BM" + struct.pack("<IHHI", 54 + rows.size, 0, 0, 54) + info + rows.tobytes()


def encoded(image, format_name, **params):
    buffer = io.BytesIO()
    image.save(buffer, format=format_name, **params)
    return buffer.getvalue()


RGB = noise(4, 5, 20)
GREY = RGB[:, :, 0]
OPAQUE = np.full((4, 5), 255, np.uint8)
TRANSLUCENT = OPAQUE.copy()
TRANSLUCENT[3, 4] = 0
PALETTE = noise(1, 8, 21)[0]  # entries 4..7 unused
INDICES = np.arange(20, dtype=np.uint8).reshape(4, 5) % 4


def indexed(**info):
    image = Image.fromarray(INDICES, "P")
    image.putpalette(PALETTE.tobytes())
    image.info.update(info)
    return image


def flat(pixels):
    return np.stack([pixels] * 3, axis=2) if pixels.ndim == 2 else pixels


# (case, the extension's kind, file bytes, the pixels read or the refusal's message, what the
# encoder program does with the same file: the "same" (same bytes, or refused with the same
# message), "refuses" too in other words, or "differs": it takes an animation's first frame and
# goes by the content alone (PAM files too), while plain and bilevel PNM forms are read here)
READING = [
    ("png rgb", "PNG", encoded(Image.fromarray(RGB), "PNG"), RGB, "same"),
    ("png palette", "PNG", encoded(indexed(), "PNG"), PALETTE[INDICES], "same"),
    ("png palette, transparent entry unused", "PNG", encoded(indexed(), "PNG", transparency=bytes([255] * 4 + [0] * 4)), PALETTE[INDICES], "same"),
    ("png palette, transparent entry used", "PNG", encoded(indexed(), "PNG", transparency=bytes([255, 0, 255, 255])), PNG_TRANSPARENT, "same"),
    ("png grey", "PNG", encoded(Image.fromarray(GREY), "PNG"), flat(GREY), "same"),
    ("png grey, transparent level used", "PNG", encoded(Image.fromarray(GREY), "PNG", transparency=int(GREY[1, 1])), PNG_TRANSPARENT, "same"),
    ("png bilevel", "PNG", encoded(Image.fromarray(GREY > 99), "PNG"), flat((GREY > 99) * np.uint8(255)), "same"),
    ("png rgb, transparent colour absent", "PNG", encoded(Image.fromarray(RGB), "PNG", transparency=(1, 2, 3)), RGB, "same"),
    ("png rgb, transparent colour present", "PNG", encoded(Image.fromarray(RGB), "PNG", transparency=tuple(int(v) for v in RGB[2, 2])), PNG_TRANSPARENT, "same"),
    ("png rgba opaque", "PNG", encoded(Image.fromarray(np.dstack([RGB, OPAQUE])), "PNG"), RGB, "same"),
    ("png rgba translucent", "PNG", encoded(Image.fromarray(np.dstack([RGB, TRANSLUCENT])), "PNG"), PNG_TRANSPARENT, "same"),
    ("png grey+alpha opaque", "PNG", png(5, 4, 8, 4, np.dstack([GREY, OPAQUE])), flat(GREY), "same"),
    ("png grey+alpha translucent", "PNG", png(5, 4, 8, 4, np.dstack([GREY, TRANSLUCENT])), PNG_TRANSPARENT, "same"),
    ("png 16-bit rgb", "PNG", png(5, 4, 16, 2, (RGB.astype(np.uint16) * 257).astype(">u2")), "PNG has 16-bit samples: encoding would lose their precision", "same"),
    ("png 16-bit grey", "PNG", png(5, 4, 16, 0, (GREY.astype(np.uint16) * 257).astype(">u2")), "PNG has 16-bit samples: encoding would lose their precision", "same"),
    ("png animated", "PNG", encoded(Image.fromarray(RGB), "PNG", save_all=True, append_images=[Image.fromarray(RGB[::-1])]), "PNG file holds 2 frames: only single images are converted", "differs"),
    ("png beyond the pixel limit", "PNG", png(20000, 20000, 8, 0, np.zeros((1, 1), np.uint8)), "Image exceeds the pixel limit", "same"),
    ("png truncated", "PNG", encoded(Image.fromarray(noise(64, 64, 22)), "PNG")[:4000], "can't read the PNG file: ", "refuses"),
    ("png holding a bitmap", "PNG", encoded(Image.fromarray(RGB), "BMP"), "not a PNG file: its content is a BMP image", "differs"),
    ("png holding text", "PNG", b"PNG, honestly\n", "not a PNG file: its content is not a PNG, BMP or PNM image", "refuses"),
    ("bmp 24-bit", "BMP", encoded(Image.fromarray(RGB), "BMP"), RGB, "same"),
    ("bmp palette", "BMP", encoded(indexed(), "BMP"), PALETTE[INDICES], "same"),
    ("bmp grey", "BMP", encoded(Image.fromarray(GREY), "BMP"), flat(GREY), "same"),
    ("bmp 32-bit, fourth byte all clear", "BMP", bmp32(np.dstack([RGB, OPAQUE * 0])), RGB, "same"),
    ("bmp 32-bit, fourth byte all set", "BMP", bmp32(np.dstack([RGB, OPAQUE])), RGB, "same"),
    ("bmp 32-bit, fourth byte varies", "BMP", bmp32(np.dstack([RGB, TRANSLUCENT])), BMP_TRANSPARENT, "same"),
    ("bmp 32-bit, alpha mask, opaque", "BMP", bmp32(np.dstack([RGB, OPAQUE]), alpha_mask=True), RGB, "same"),
    ("bmp 32-bit, alpha mask, translucent", "BMP", bmp32(np.dstack([RGB, TRANSLUCENT]), alpha_mask=True), BMP_TRANSPARENT, "same"),
    ("bmp 16-bit, top bit varies", "BMP", bmp16(np.where(TRANSLUCENT == 0, 0x8000, 0).astype(np.uint16) | 0x1234), BMP_TRANSPARENT, "same"),
    ("ppm binary", "PNM", b"P6\n# made here\n5 4\n255\n" + RGB.tobytes(), RGB, "same"),
    ("pgm binary", "PNM", b"P5 5 4 255\n" + GREY.tobytes(), flat(GREY), "same"),
    ("ppm plain", "PNM", b"P3\n2 1\n255\n0 1 2 253 254 255\n", np.array([[[0, 1, 2], [253, 254, 255]]], np.uint8), "differs"),
    ("pbm binary", "PNM", b"P4\n8 1\n\xa5", flat(np.array([[0, 255, 0, 255, 255, 0, 255, 0]], np.uint8)), "differs"),
    ("ppm maxval 15", "PNM", b"P6\n5 4\n15\n" + (RGB >> 4).tobytes(), "PNM maxval below 255 is not supported: its samples would need rescaling to 8 bits", "same"),
    ("ppm 16-bit", "PNM", b"P6\n5 4\n65535\n" + ((RGB.astype(np.uint16) * 257).astype(">u2")).tobytes(), "PNM has 16-bit samples: encoding would lose their precision", "same"),
    ("pam", "PNM", b"P7\nWIDTH 5\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + RGB.tobytes(), "PAM (P7) files are not read by rvk-batch; the encoder program reads them", "differs"),
    ("ppm truncated", "PNM", b"P6\n5 4\n255\n" + RGB.tobytes()[:30], "can't read the PNM file: ", "refuses"),
]


@pytest.mark.parametrize("kind, data, wanted", [row[1:4] for row in READING], ids=[row[0] for row in READING])
def test_reading_policy(kind, data, wanted):
    outcome = batch.convert("encode", kind, data, batch.Settings())
    if isinstance(wanted, str):
        assert outcome.data == b"" and outcome.error.startswith(wanted), outcome.error
    else:
        assert outcome.error == ""
        np.testing.assert_array_equal(rvk.decode(outcome.data), wanted)
        assert outcome.pixels == wanted.shape[0] * wanted.shape[1]


AGREED = [row for row in READING if row[4] != "differs"]


@pytest.mark.parametrize("kind, data, wanted, program", [row[1:] for row in AGREED], ids=[row[0] for row in AGREED])
def test_reading_policy_is_the_encoder_programs(tmp_path, encoder_program, kind, data, wanted, program):
    source, target = tmp_path / ("in." + kind.lower()), tmp_path / "out.rvk"
    source.write_bytes(data)
    result = subprocess.run([str(encoder_program), "-q", str(source), str(target)], capture_output=True, text=True)
    if isinstance(wanted, str):
        assert result.returncode != 0 and not target.exists()
        assert program == "refuses" or wanted in result.stderr, result.stderr
    else:
        assert result.returncode == 0, result.stderr
        assert target.read_bytes() == batch.convert("encode", kind, data, batch.Settings()).data


@pytest.mark.parametrize("to", ["png", "bmp", "ppm"])
def test_decoding_task_writes_and_verifies(to):
    outcome = batch.convert("decode", "RVK", rvk.encode(RGB), batch.Settings(to=to))
    assert outcome.error == ""
    with Image.open(io.BytesIO(outcome.data)) as image:
        assert image.format == {"png": "PNG", "bmp": "BMP", "ppm": "PPM"}[to]
        np.testing.assert_array_equal(np.asarray(image), RGB)
    empty = batch.convert("decode", "RVK", rvk.encode(np.zeros((0, 3, 3), np.uint8)), batch.Settings(to=to))
    assert empty.error == f"the image has no pixels: a {to.upper()} file cannot hold it"


# (options, the rvk.encode arguments they stand for)
OPTIONS = [
    ([], {}),
    (["--level", "fastest"], {"level": "fastest"}),
    (["--level", "3", "--no-replacement"], {"level": 3, "replacement": False}),
    (["--statistics", "--no-color-model", "--level", "1"], {"statistics": True, "color_model": False, "level": 1}),
]


@pytest.mark.parametrize("options, arguments", OPTIONS, ids=[" ".join(o) or "defaults" for o, _ in OPTIONS])
def test_encoder_options(tmp_path, photos, options, arguments):
    pixels = read_bmp24(photos / "coffee.bmp")[:96, :128]
    save(Image.fromarray(pixels), tmp_path / "in/coffee.png")
    result = run_batch(tmp_path / "in", tmp_path / "out", "-j", 1, *options)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out/coffee.rvk").read_bytes() == rvk.encode(pixels, **arguments)


def test_options_change_the_bytes(photos):
    """The premise of test_encoder_options: on its image every option set gives other bytes."""
    pixels = read_bmp24(photos / "coffee.bmp")[:96, :128]
    assert len({rvk.encode(pixels, **arguments) for _, arguments in OPTIONS}) == len(OPTIONS)


A, B, C = noise(3, 4, 30), noise(4, 3, 31), noise(2, 2, 32)

# (case, files (path -> pixels; .rvk ones are encoded), SOURCE_DIR, OUT_DIR, refused sources -> message, outputs written)
OVERWRITES = [
    ("out is source", {"a.png": A, "a.rvk": B, "b.png": C, "s/c.rvk": C}, ".", ".",
     {"a.png": "would overwrite a source file", "a.rvk": "would overwrite a source file"},
     {"b.rvk": C, "s/c.png": C}),
    ("out contains source", {"src/a.png": A, "src/src/a.rvk": B}, "src", ".",
     {"src/a.rvk": "would overwrite a source file"}, {"a.rvk": A}),
    ("two sources, one output", {"x/a.bmp": A, "x/a.png": B}, "x", "y",
     {"a.png": "is also the output of a.bmp"}, {"y/a.rvk": A}),
]


@pytest.mark.parametrize("files, source, out, refused, written", [row[1:] for row in OVERWRITES],
                         ids=[row[0] for row in OVERWRITES])
def test_sources_are_never_overwritten(tmp_path, files, source, out, refused, written):
    for relative, pixels in files.items():
        path = tmp_path / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        if path.suffix == ".rvk":
            path.write_bytes(rvk.encode(pixels))
        else:
            save(Image.fromarray(pixels), path)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    result = run_batch(tmp_path / source, tmp_path / out, "-j", 2)
    assert result.returncode == 1
    assert counts(result) == (len(written), 0, len(refused))
    got = failures(result)
    assert sorted(got) == sorted(refused)
    for relative, message in refused.items():
        assert message in got[relative]
    assert {p: p.read_bytes() for p in before} == before
    after = {str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file()}
    assert after == {str(p.relative_to(tmp_path)) for p in before} | set(written)
    for relative, pixels in written.items():
        if relative.endswith(".rvk"):
            np.testing.assert_array_equal(rvk.decode((tmp_path / relative).read_bytes()), pixels)
        else:
            with Image.open(tmp_path / relative) as image:
                np.testing.assert_array_equal(np.asarray(image.convert("RGB")), pixels)


def test_out_dir_inside_source_is_not_walked(tmp_path):
    save(Image.fromarray(A), tmp_path / "x.png")
    (tmp_path / "y.rvk").write_bytes(rvk.encode(B))
    for _ in range(2):
        result = run_batch(tmp_path, tmp_path / "out", "--force", "-j", 1)
        assert (result.returncode, counts(result)) == (0, (2, 0, 0))
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file()) == [
        "out/x.rvk", "out/y.png", "x.png", "y.rvk"]


def test_interrupted_run_leaves_only_complete_outputs(tmp_path, photos):
    source, out = tmp_path / "photos", tmp_path / "out"
    copy_photos(photos, source)
    names = sorted(p.stem for p in source.glob("*.bmp"))
    with started(source, out, "-j", 2) as process:
        while process.poll() is None and not any(out.glob("*.rvk")):
            time.sleep(0.01)
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=120)
    assert process.returncode in (0, 130), stderr  # 0: it ended before the signal came
    done = sorted(p.name for p in out.iterdir())
    assert set(done) <= {n + ".rvk" for n in names}  # no temporary or partial files
    for name in done:
        np.testing.assert_array_equal(rvk.decode((out / name).read_bytes()), read_bmp24(source / (name[:-4] + ".bmp")))
    rest = run_batch(source, out, "-j", 2)
    assert (rest.returncode, counts(rest)) == (0, (len(names) - len(done), len(done), 0))


def test_a_killed_worker_costs_no_file(tmp_path, photos):
    """A worker killed (as by the out-of-memory killer) breaks the local pool: its tasks
    are retried on a new one, and the run ends normally."""
    psutil = pytest.importorskip("psutil")
    source, out = tmp_path / "photos", tmp_path / "out"
    copy_photos(photos, source)
    with started(source, out, "-j", 2) as process:
        workers = []
        while process.poll() is None and not workers:
            # The pool's workers are forked by the fork server, a child of the program.
            workers = [w for c in psutil.Process(process.pid).children() for w in c.children()]
        if workers:
            workers[0].kill()
        stdout, stderr = process.communicate(timeout=120)
    assert process.returncode == 0, stderr
    assert re.search(rf"^converted {len(PHOTOS)}, skipped 0, failed 0 ", stdout, re.M)
    for path in source.iterdir():
        np.testing.assert_array_equal(rvk.decode((out / (path.stem + ".rvk")).read_bytes()), read_bmp24(path))


USAGE = [
    ([], "the following arguments are required"),
    (["missing", "out"], "SOURCE_DIR missing is not a folder"),
    (["src", "file"], "OUT_DIR file is not a folder"),
    (["src", "out", "--to", "gif"], "invalid choice: 'gif'"),
    (["src", "out", "--level", "4"], "invalid choice: 4"),
    (["src", "out", "--jobs", "0"], "--jobs must be at least 1"),
]


@pytest.mark.parametrize("args, message", USAGE, ids=[" ".join(a) or "none" for a, _ in USAGE])
def test_usage_errors(tmp_path, args, message):
    (tmp_path / "src").mkdir()
    (tmp_path / "file").write_text("")
    result = run_batch(*args, cwd=tmp_path)
    assert result.returncode == 2 and message in result.stderr, result.stderr
    assert not (tmp_path / "out").exists()


@pytest.fixture(scope="module")
def cluster():
    import distributed

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as local:
        yield local.scheduler_address


# The program as a script and as `python3 -m rvk.batch`, whose tasks must still name importable functions.
@pytest.mark.filterwarnings("ignore::DeprecationWarning:tornado")
@pytest.mark.parametrize("command", [COMMAND, [sys.executable, "-m", "rvk.batch"]], ids=["script", "module"])
def test_dask_cluster(tmp_path, photos, cluster, command):
    source, out = tmp_path / "source", tmp_path / "out"
    expected, failed = build_tree(source, photos)
    result = subprocess.run(command + [str(source), str(out), "--scheduler", cluster], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 1, result.stderr
    assert counts(result) == (len(expected), 0, len(failed))
    assert failures(result) == failed
    check_outputs(out, expected)
    check_figures(result, source, out, expected)
