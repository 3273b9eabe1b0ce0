"""Shared fixtures of the Python tests.

ctest runs each test file with the build-tree package on PYTHONPATH and these
variables set: RVK_SOURCE_DIR (the source tree), RVK_ENCODER and RVK_DECODER
(the built programs), RVK_BATCH (the build-tree rvk-batch).
"""

import os
import pathlib
import struct
import subprocess
import zlib

import numpy as np
import pytest
from PIL import Image

SOURCE_DIR = pathlib.Path(os.environ.get("RVK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[3]))


def _program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} is not set (ctest sets it to the built program)")
    return pathlib.Path(path)


@pytest.fixture(scope="session")
def encoder_program():
    return _program("RVK_ENCODER")


@pytest.fixture(scope="session")
def decoder_program():
    return _program("RVK_DECODER")


@pytest.fixture(scope="session")
def samples_dir():
    """Folder of real photographs (24-bit BMP), fetched once from Debian's archive."""
    script = SOURCE_DIR / "scripts" / "fetch-samples.sh"
    result = subprocess.run(["bash", str(script)], check=True, capture_output=True, text=True)
    return pathlib.Path(result.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="session")
def load_photo(samples_dir):
    """load_photo(name, crop=None) -> (height, width, 3) uint8 array of a real photograph,
    cut to its top-left (height, width) when crop is given."""
    cache = {}

    def load(name, crop=None):
        if name not in cache:
            with Image.open(samples_dir / f"{name}.bmp") as image:
                cache[name] = np.asarray(image.convert("RGB"))
        pixels = cache[name]
        if crop is not None:
            pixels = pixels[: crop[0], : crop[1]]
            assert pixels.shape[:2] == crop, f"{name} is smaller than {crop}"
        return pixels

    return load


@pytest.fixture
def program_encoding(encoder_program, tmp_path):
    """program_encoding(pixels, flags) -> the bytes the encoder program writes for
    the pixels (handed over as a PPM file) with those command-line flags."""

    def encode(pixels, flags):
        height, width, _ = pixels.shape
        source, target = tmp_path / "pixels.ppm", tmp_path / "program.rvk"
        source.write_bytes(b"P6\n%d %d\n255\n" % (width, height) + np.ascontiguousarray(pixels).tobytes())
        subprocess.run([str(encoder_program), "-q", *flags, str(source), str(target)], check=True)
        return target.read_bytes()

    return encode


SIGNATURE_SIZE = 11


def chunks(data):
    """The (type, payload) chunks of a well-formed RVK-LS file."""
    position, found = SIGNATURE_SIZE, []
    while position < len(data):
        (length,) = struct.unpack(">I", data[position : position + 4])
        found.append((data[position + 4 : position + 8], data[position + 8 : position + 8 + length]))
        position += 12 + length
    return found


def with_chunks(data, chunk_list):
    """data's signature followed by the given chunks, each with a correct length and CRC,
    so that damage inside a chunk reaches the decoder behind the CRC check."""
    out = bytearray(data[:SIGNATURE_SIZE])
    for kind, payload in chunk_list:
        out += struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))
    return bytes(out)


def flip_byte(data, index):
    damaged = bytearray(data)
    damaged[index] ^= 0xFF
    return bytes(damaged)
