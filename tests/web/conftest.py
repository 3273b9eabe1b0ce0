"""Fixtures of the browser tests: the test files (a real photograph encoded by
the native encoder, and damaged copies of it), the static server and one
headless Chromium for the whole run, a fresh tab per test.

Environment: RVK_ENCODER and RVK_DECODER name the native programs (ctest sets
them; by default build/encoder and build/decoder)."""
import hashlib
import os
import re
import subprocess

import pytest
from PIL import Image

from browser import Browser
from server import Server

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
ENCODER = os.environ.get('RVK_ENCODER', os.path.join(ROOT, 'build', 'encoder'))
DECODER = os.environ.get('RVK_DECODER', os.path.join(ROOT, 'build', 'decoder'))


class Photo:
    """A photograph, its pixels and its native encoding."""

    def __init__(self, folder, bmp):
        self.name = os.path.splitext(os.path.basename(bmp))[0]
        self.bmp = bmp
        image = Image.open(bmp).convert('RGB')
        self.width, self.height = image.size
        self.rgb = image.tobytes()
        self.decoded = f'{self.width}x{self.height} {hashlib.sha256(self.rgb).hexdigest()}'
        self.rvk = os.path.join(folder, self.name + '.rvk')
        self.rvk_bytes = native_encode(bmp, self.rvk)
        # Raw pixels for encoding through the module's functions.
        with open(os.path.join(folder, self.name + '.rgb'), 'wb') as f:
            f.write(self.rgb)


def native_encode(bmp, out, flags=()):
    subprocess.run([ENCODER, *flags, bmp, out], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out, 'rb') as f:
        return f.read()


def native_decode_message(path):
    """The message the decoder program prints for a file it refuses."""
    run = subprocess.run([DECODER, path, path + '.bmp'], capture_output=True, text=True)
    assert run.returncode != 0, f'the decoder program accepted {path}'
    found = re.search(r'-----> (.*)', run.stdout + run.stderr)
    assert found, run.stdout + run.stderr
    return found.group(1).strip()


@pytest.fixture(scope='session')
def files(tmp_path_factory):
    return tmp_path_factory.mktemp('files')


@pytest.fixture(scope='session')
def samples():
    for program in (ENCODER, DECODER):
        assert os.access(program, os.X_OK), f'{program} is not built (set RVK_ENCODER and RVK_DECODER)'
    return subprocess.run(['bash', os.path.join(ROOT, 'scripts', 'fetch-samples.sh')], check=True,
                          capture_output=True, text=True).stdout.strip()


@pytest.fixture(scope='session')
def photo(files, samples):
    """512 x 512, 365 KB encoded: large enough for a download in stages."""
    return Photo(str(files), os.path.join(samples, 'astronaut.bmp'))


@pytest.fixture(scope='session')
def small_photo(files, samples):
    """451 x 300: encoded at every option set in the page."""
    return Photo(str(files), os.path.join(samples, 'chelsea.bmp'))


@pytest.fixture(scope='session')
def server(files):
    server = Server(str(files)).start()
    yield server
    server.stop()


@pytest.fixture(scope='session')
def browser():
    browser = Browser()
    yield browser
    browser.close()


@pytest.fixture
def page(browser, server):
    page = browser.new_page()
    yield page
    page.close()
