"""rvk.encode, rvk.decode and rvk.read_info: round trips of real photographs,
the encoder program's bytes, array layouts, bad input, damaged data, the GIL."""

import concurrent.futures
import mmap
import os
import subprocess
import sys
import textwrap
import threading
import tracemalloc

import numpy as np
import pytest

import rvk
from conftest import chunks, flip_byte, with_chunks

# Cut to assorted sizes, odd ones included, to keep the option table quick.
PHOTOS = [
    ("astronaut", (256, 256)),
    ("chelsea", (201, 255)),  # odd width and height
    ("camera", (192, 320)),  # grey: equal channels
    ("coffee", (240, 333)),
]

# rvk.encode's options beside the encoder program's flags for the same settings
# (None: the program has no flag for that level).
OPTIONS = [
    ({}, []),
    ({"level": "fastest"}, ["-F"]),
    ({"level": 1}, None),
    ({"level": "maximal"}, ["-M"]),
    ({"replacement": False}, ["-R"]),
    ({"statistics": True}, ["-S"]),
    ({"color_model": False}, ["-C"]),
    ({"level": "maximal", "statistics": True}, ["-M", "-S"]),
    ({"level": "fastest", "replacement": False}, ["-F", "-R"]),
    ({"replacement": False, "statistics": True, "color_model": False}, ["-R", "-S", "-C"]),
    ({"level": 3, "replacement": False, "statistics": True, "color_model": False}, ["-M", "-R", "-S", "-C"]),
]


def option_id(case):
    return ",".join(f"{k}={v}" for k, v in case[0].items()) or "defaults"


@pytest.mark.parametrize("photo,crop", PHOTOS, ids=[p[0] for p in PHOTOS])
@pytest.mark.parametrize("options,flags", OPTIONS, ids=[option_id(c) for c in OPTIONS])
def test_photo_round_trip_and_program_bytes(load_photo, program_encoding, photo, crop, options, flags):
    pixels = load_photo(photo, crop)
    data = rvk.encode(pixels, **options)
    assert isinstance(data, bytes)
    assert rvk.read_info(data) == (crop[1], crop[0])
    decoded = rvk.decode(data)
    assert decoded.dtype == np.uint8 and decoded.shape == pixels.shape
    np.testing.assert_array_equal(decoded, pixels)
    if flags is not None:
        assert data == program_encoding(pixels, flags), f"encoder {' '.join(flags)} wrote other bytes"


@pytest.mark.parametrize("photo", ["astronaut", "motorcycle_left", "rocket"])
def test_whole_photo_round_trip(load_photo, photo):
    pixels = load_photo(photo)
    np.testing.assert_array_equal(rvk.decode(rvk.encode(pixels)), pixels)


@pytest.mark.parametrize(
    "level,same_as",
    [(0, "fastest"), (2, "default"), (3, "maximal"), (np.int64(3), "maximal"), (np.uint8(0), "fastest")],
)
def test_integer_levels_match_named_ones(load_photo, level, same_as):
    pixels = load_photo("camera", (96, 128))
    assert rvk.encode(pixels, level=level) == rvk.encode(pixels, level=same_as)


def test_options_change_the_bytes(load_photo):
    # Guards the comparison with the program: were the options dropped on the
    # way, every row of the table above would still agree with the default.
    pixels = load_photo("astronaut", (256, 256))
    encodings = {option_id(case): rvk.encode(pixels, **case[0]) for case in OPTIONS}
    assert len(set(encodings.values())) >= 6, encodings.keys()


def _layouts():
    rng = np.random.default_rng(7)
    base = rng.integers(0, 256, (37, 53, 3), dtype=np.uint8)
    padded = rng.integers(0, 256, (37, 53, 4), dtype=np.uint8)
    readonly = base.copy()
    readonly.setflags(write=False)
    return [
        ("contiguous", base),
        ("crop of a larger image", base[5:30, 7:40]),
        ("every other row", base[::2]),
        ("every other column", base[:, ::2]),
        ("rows upside down", base[::-1]),
        ("columns reversed", base[:, ::-1]),
        ("Fortran order", np.asfortranarray(base)),
        ("transposed", base.transpose(1, 0, 2)),
        ("RGB of RGBX pixels", padded[..., :3]),
        ("one column", base[:, 11:12]),
        ("one row", base[20:21]),
        ("one row, every other column", base[20:21, ::2]),
        ("broadcast row", np.broadcast_to(base[3:4], (12, 53, 3))),
        ("read-only", readonly),
    ]


@pytest.mark.parametrize("name,pixels", _layouts(), ids=[c[0] for c in _layouts()])
def test_any_memory_layout_encodes_the_same_pixels(name, pixels):
    expected = rvk.encode(np.ascontiguousarray(pixels))
    assert rvk.encode(pixels) == expected
    np.testing.assert_array_equal(rvk.decode(expected), pixels)


def test_array_likes_are_accepted(load_photo):
    from PIL import Image

    pixels = load_photo("chelsea", (40, 60))
    assert rvk.encode(Image.fromarray(pixels)) == rvk.encode(pixels)


@pytest.mark.parametrize("shape", [(0, 0, 3), (0, 17, 3), (23, 0, 3)])
def test_empty_image(shape):
    data = rvk.encode(np.zeros(shape, np.uint8))
    assert rvk.read_info(data) == (shape[1], shape[0])
    decoded = rvk.decode(data)
    assert decoded.shape == shape and decoded.dtype == np.uint8


@pytest.mark.parametrize(
    "image,error,message",
    [
        (np.zeros((4, 4, 3), np.uint16), TypeError, "dtype uint8, not uint16"),
        (np.zeros((4, 4, 3), np.int8), TypeError, "dtype uint8, not int8"),
        (np.zeros((4, 4, 3), np.float32), TypeError, "dtype uint8, not float32"),
        (np.zeros((4, 4, 3), bool), TypeError, "dtype uint8, not bool"),
        ([[[1, 2, 3]]], TypeError, "dtype uint8, not int64"),
        (None, TypeError, "dtype uint8, not object"),
        (np.zeros((4, 4), np.uint8), ValueError, "shape (height, width, 3), not (4, 4)"),
        (np.zeros((4, 4, 4), np.uint8), ValueError, "not (4, 4, 4)"),
        (np.zeros((4, 4, 3, 1), np.uint8), ValueError, "not (4, 4, 3, 1)"),
        (np.zeros((12,), np.uint8), ValueError, "not (12,)"),
        (np.zeros((3, 4, 4), np.uint8).transpose(2, 0, 1), ValueError, "not (4, 3, 4)"),
    ],
    ids=["uint16", "int8", "float32", "bool", "list", "None", "2-D", "RGBA", "4-D", "1-D", "planar"],
)
def test_unsuitable_arrays_are_refused(image, error, message):
    with pytest.raises(error) as caught:
        rvk.encode(image)
    assert not isinstance(caught.value, rvk.Error)
    assert message in str(caught.value)


@pytest.mark.parametrize(
    "level,error",
    [("fast", ValueError), ("", ValueError), (4, ValueError), (-1, ValueError), (2**40, ValueError), (-(2**70), ValueError),
     (True, TypeError), (2.0, TypeError), (None, TypeError), (b"default", TypeError)],
)
def test_bad_levels_are_refused(level, error):
    with pytest.raises(error, match="level"):
        rvk.encode(np.zeros((2, 2, 3), np.uint8), level=level)


HEADER_SIZE = 11 + 4 + 4 + 13 + 4  # signature, then the header chunk


def _replace_chunk(kind, change):
    return lambda data: with_chunks(data, [(k, change(p) if k == kind else p) for k, p in chunks(data)])


def _header_byte(offset, value):
    return _replace_chunk(b"IHDR", lambda p: p[:offset] + bytes([value]) + p[offset + 1 :])


# (damage, status, message of decode, status of read_info or None when the header is intact).
DAMAGE = [
    ("empty", lambda d: b"", 100, "Not a RVK-LS file", 100),
    ("another format", lambda d: b"BM" + d[2:], 100, "Not a RVK-LS file", 100),
    ("signature byte", lambda d: flip_byte(d, 3), 100, "Not a RVK-LS file", 100),
    ("cut in half", lambda d: d[: len(d) // 2], 103, "Invalid CRC", None),
    ("last byte missing", lambda d: d[:-1], 103, "Invalid CRC", None),
    ("header only", lambda d: d[:HEADER_SIZE], 106, "Image Contains no Pixel Data", None),
    ("header cut short", lambda d: d[: HEADER_SIZE - 1], 103, "Invalid CRC", 103),
    ("header CRC", lambda d: flip_byte(d, HEADER_SIZE - 1), 103, "Invalid CRC", 103),
    ("header length", lambda d: d[:11] + b"\xff\xff\xff\xff" + d[15:], 102, "Block length too large", 102),
    ("data CRC", lambda d: flip_byte(d, len(d) - 13), 103, "Invalid CRC", None),
    ("data byte", lambda d: flip_byte(d, HEADER_SIZE + 30), 103, "Invalid CRC", None),
    ("data cut, CRC redone", _replace_chunk(b"IDAT", lambda p: p[: len(p) // 2]), 104, "IDAT Block Expected", None),
    ("data zeroed, CRC redone", _replace_chunk(b"IDAT", lambda p: bytes(len(p))), 127,
     "Invalid Compression Method - Not (8) Deflate", None),
    ("16-bit header, CRC redone", _header_byte(8, 16), 120,
     "Unsupported image type: only 8-bit RGB without interlace is decoded", 120),
]


@pytest.fixture(scope="module")
def photo_file(load_photo):
    return rvk.encode(load_photo("chelsea", (60, 80)))


@pytest.mark.parametrize("damage,status,message,info_status", [c[1:] for c in DAMAGE], ids=[c[0] for c in DAMAGE])
def test_damaged_data_raises_the_library_error(photo_file, damage, status, message, info_status):
    data = damage(photo_file)
    with pytest.raises(rvk.Error) as caught:
        rvk.decode(data)
    assert isinstance(caught.value, ValueError)
    assert str(caught.value) == message
    assert caught.value.status == status
    if info_status is None:
        assert rvk.read_info(data) == (80, 60)
    else:
        with pytest.raises(rvk.Error) as caught:
            rvk.read_info(data)
        assert caught.value.status == info_status


def test_error_survives_pickling():
    # Errors cross process boundaries in the batch tool's workers.
    import pickle

    with pytest.raises(rvk.Error) as caught:
        rvk.decode(b"")
    copy = pickle.loads(pickle.dumps(caught.value))
    assert type(copy) is rvk.Error and str(copy) == "Not a RVK-LS file" and copy.status == 100


def _bytes_likes(data, tmp_path):
    path = tmp_path / "file.rvk"
    path.write_bytes(data)
    with open(path, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    return [
        ("bytes", data),
        ("bytearray", bytearray(data)),
        ("memoryview", memoryview(data)),
        ("memoryview slice", memoryview(b"xyz" + data + b"!")[3:-1]),
        ("numpy array", np.frombuffer(data, np.uint8)),
        ("mmap", mapped),
    ]


def test_decode_and_read_info_take_any_bytes_like(load_photo, tmp_path):
    pixels = load_photo("coffee", (50, 70))
    data = rvk.encode(pixels)
    for name, source in _bytes_likes(data, tmp_path):
        np.testing.assert_array_equal(rvk.decode(source), pixels, err_msg=name)
        assert rvk.read_info(source) == (70, 50), name
        if isinstance(source, mmap.mmap):
            source.close()  # no view of it is left behind


@pytest.mark.parametrize(
    "source,error",
    [("text", TypeError), (12, TypeError), (None, TypeError), (memoryview(bytes(40))[::2], BufferError)],
    ids=["str", "int", "None", "strided memoryview"],
)
def test_decode_refuses_what_is_not_contiguous_bytes(source, error):
    for function in (rvk.decode, rvk.read_info):
        with pytest.raises(error):
            function(source)


def test_decoded_array_owns_the_library_buffer(load_photo):
    pixels = np.tile(load_photo("astronaut"), (2, 2, 1))
    data = rvk.encode(pixels, level="fastest")
    tracemalloc.start()
    try:
        decoded = rvk.decode(data)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # numpy reports its own allocations to tracemalloc; the library's are not.
    assert peak < pixels.nbytes // 10, "decode copied the pixels into a numpy buffer"
    assert type(decoded.base).__name__ == "PyCapsule"
    assert decoded.flags.c_contiguous and decoded.flags.writeable
    decoded[0, 0] = 255 - decoded[0, 0]  # the caller owns it
    np.testing.assert_array_equal(decoded[1:], pixels[1:])


def test_decoded_buffers_are_freed(load_photo, tmp_path):
    """Decoding the same 3 MB image 40 times in a child process leaves its peak
    memory near one image: every buffer went back when its array died."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer holds freed memory back, so the peak says nothing")
    pixels = np.tile(load_photo("astronaut"), (2, 2, 1))
    path = tmp_path / "big.rvk"
    path.write_bytes(rvk.encode(pixels, level="fastest"))
    script = textwrap.dedent(
        f"""
        import resource, sys
        import rvk
        data = open({str(path)!r}, "rb").read()
        rvk.decode(data)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for _ in range(40):
            rvk.decode(data)
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
        """
    )
    grown_kib = int(subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                                   text=True).stdout)
    assert grown_kib * 1024 < 4 * pixels.nbytes, f"peak grew by {grown_kib} KiB"


def _ran_beside(call, attempts=5):
    """Whether this thread got to run while call() was running in another one.

    With a switch interval far longer than the call, the interpreter never takes
    the GIL away from the worker: this thread runs before the call has returned
    only if the call gives the GIL up itself. The worker might still finish first
    if this thread were slow to wake, hence a few attempts."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(600)
    try:
        for _ in range(attempts):
            started = threading.Event()
            finished = []

            def work():
                started.set()
                call()
                finished.append(True)

            worker = threading.Thread(target=work)
            worker.start()
            started.wait()
            overlapped = not finished
            worker.join()
            if overlapped:
                return True
        return False
    finally:
        sys.setswitchinterval(previous)


@pytest.fixture(scope="module")
def large_image(load_photo):
    pixels = np.tile(load_photo("camera"), (3, 3, 1))
    return pixels, rvk.encode(pixels, level="fastest")


@pytest.mark.parametrize(
    "name,releases",
    [("encode", True), ("decode", True), ("pure Python (control)", False)],
)
def test_gil_is_released(large_image, name, releases):
    pixels, data = large_image
    calls = {
        "encode": lambda: rvk.encode(pixels, level="maximal"),
        "decode": lambda: rvk.decode(data),
        # Holds the GIL throughout: shows that the check can fail.
        "pure Python (control)": lambda: sum(i * i for i in range(3_000_000)),
    }
    assert _ran_beside(calls[name]) == releases


def test_threads_encode_and_decode_at_once(load_photo):
    images = [load_photo(name, crop) for name, crop in PHOTOS] * 2
    options = [OPTIONS[i % len(OPTIONS)][0] for i in range(len(images))]
    alone = [rvk.encode(image, **o) for image, o in zip(images, options)]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda args: rvk.encode(args[0], **args[1]), zip(images, options)))
        decoded = list(pool.map(rvk.decode, together))
    assert together == alone
    for image, pixels in zip(images, decoded):
        np.testing.assert_array_equal(pixels, image)


def test_version(encoder_program):
    printed = subprocess.run([str(encoder_program), "--version"], check=True, capture_output=True, text=True)
    assert rvk.__version__ and rvk.__version__ in printed.stdout
    assert rvk.encode.__doc__ and rvk.decode.__doc__ and rvk.read_info.__doc__ and rvk.Error.__doc__
