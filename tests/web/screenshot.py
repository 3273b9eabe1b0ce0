"""Makes web/screenshot.png: the viewer showing a real photograph that the
native encoder wrote, as the README shows it.
    /usr/bin/python3 tests/web/screenshot.py [encoder program]   (default build/encoder)
"""
import io
import os
import subprocess
import sys
import tempfile

from PIL import Image

from browser import Browser
from server import Server

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, '..', '..'))
PHOTO = 'chelsea'


def main():
    encoder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'build', 'encoder')
    samples = subprocess.run(['bash', os.path.join(ROOT, 'scripts', 'fetch-samples.sh')], check=True,
                             capture_output=True, text=True).stdout.strip()
    with tempfile.TemporaryDirectory() as files:
        subprocess.run([encoder, os.path.join(samples, PHOTO + '.bmp'), os.path.join(files, PHOTO + '.rvk')],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = Server(files).start()
        browser = Browser()
        try:
            page = browser.new_page(width=720, height=430)
            page.goto(f'{server.origin}/?src=/files/{PHOTO}.rvk')
            page.wait_for('document.body.dataset.decoded')
            png = page.screenshot()
        finally:
            browser.close()
            server.stop()
    # 256 colours keep it small enough for the repository.
    image = Image.open(io.BytesIO(png)).convert('RGB').quantize(256, dither=Image.Dither.NONE)
    out = os.path.join(ROOT, 'web', 'screenshot.png')
    image.save(out, optimize=True)
    print(out, os.path.getsize(out), 'bytes')


if __name__ == '__main__':
    main()
