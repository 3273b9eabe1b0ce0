"""The viewer page and the WebAssembly module in headless Chromium: exact
images of files the native encoder wrote, previews while a file downloads,
the library's messages for damaged files, and the page's encoder writing the
native encoder's bytes."""
import hashlib
import io
import json
import os
import time
import urllib.parse

import numpy as np
import pytest
from PIL import Image

from conftest import native_decode_message, native_encode

DECODED = 'document.body.dataset.decoded'
ERROR = 'document.body.dataset.error'


def pixels(png):
    return np.asarray(Image.open(io.BytesIO(png)).convert('RGB'), dtype=np.int16)


def source(photo):
    return np.frombuffer(photo.rgb, np.uint8).reshape(photo.height, photo.width, 3).astype(np.int16)


def test_shows_the_exact_image_of_a_native_file(page, server, photo):
    page.goto(f'{server.origin}/?src=/files/{photo.name}.rvk')
    assert page.wait_for(f'{DECODED} || {ERROR}') == photo.decoded
    # What the canvas shows is the image itself, not a scaled or converted copy.
    assert np.array_equal(pixels(page.screenshot('#view')), source(photo))
    info = page.evaluate("document.getElementById('info').textContent")
    assert f'{photo.width} × {photo.height}' in info
    assert f'{len(photo.rvk_bytes) * 8 / (photo.width * photo.height):.3f}' in info  # bits per pixel


def test_previews_the_levels_that_arrived_while_downloading(page, server, photo):
    """The server stops after about 15 % and 50 % of the file; at each stop the
    page shows the preview of what it has, and the exact image at the end."""
    final = source(photo)
    stops = len(server.paused_at)
    src = urllib.parse.quote(f'/slow/{photo.name}.rvk?stops=0.15,0.5', safe='/')
    page.goto(f'{server.origin}/?src={src}')
    stages = []
    for stop in (1, 2):
        offset = server.wait_paused(stops + stop)
        # The page previews whatever has arrived a moment after the bytes stall.
        page.wait_for(f'document.body.dataset.previewBytes == {offset}')
        state = page.evaluate('({...document.body.dataset})')
        assert 'decoded' not in state
        stages.append((int(state['previewLevel']), int(state['previewLevels']), int(state['previewGridStep']),
                       pixels(page.screenshot('#view'))))
        server.release()
    assert page.wait_for(f'{DECODED} || {ERROR}') == photo.decoded

    (early_level, levels, early_step, early), (late_level, _, late_step, late) = stages
    assert 1 <= early_level < late_level < levels
    assert early_step > late_step >= 2
    errors = []
    for step, shown in ((early_step, early), (late_step, late)):
        assert shown.shape == final.shape
        # The pixels of the complete levels are exact ...
        assert np.array_equal(shown[::step, ::step], final[::step, ::step])
        # ... the others only near the image, and not it yet.
        error = np.abs(shown - final).mean()
        assert error > 1
        assert np.corrcoef(shown.ravel(), final.ravel())[0, 1] > 0.8
        errors.append(error)
    assert errors[1] < errors[0]


def truncated(data):
    return data[:len(data) * 6 // 10]


def flipped(data):
    damaged = bytearray(data)
    damaged[len(data) // 2] ^= 0x10
    return bytes(damaged)


def not_rvk(data):
    return b'GIF89a, not an RVK-LS file at all' + data[64:128]


@pytest.mark.parametrize('damage', [truncated, flipped, not_rvk])
@pytest.mark.parametrize('how', ['src', 'open'])
def test_a_damaged_file_shows_the_librarys_message(page, server, files, photo, damage, how):
    name = f'{damage.__name__}.rvk'
    path = os.path.join(files, name)
    with open(path, 'wb') as f:
        f.write(damage(photo.rvk_bytes))
    expected = native_decode_message(path)
    if how == 'src':
        page.goto(f'{server.origin}/?src=/files/{name}')
    else:
        page.goto(f'{server.origin}/')
        page.wait_for('document.body.dataset.ready')
        page.set_files('#file', [path])
    assert page.wait_for(f'{ERROR} || {DECODED}') == expected
    assert page.evaluate("(e => !e.hidden && e.textContent)(document.getElementById('error'))") == expected


# The module's encode() options and the encoder program's switches for them.
ENCODE_OPTIONS = [
    ({}, []),
    ({'level': 0}, ['-F']),
    ({'level': 3}, ['-M']),
    ({'replacement': False}, ['-R']),
    ({'statistics': True}, ['-S']),
    ({'colorModel': False}, ['-C']),
    ({'level': 0, 'replacement': False, 'statistics': True, 'colorModel': False}, ['-F', '-R', '-S', '-C']),
]


def test_encodes_a_dropped_photo_to_the_native_encoders_bytes(page, server, photo):
    page.goto(f'{server.origin}/')
    page.wait_for('document.body.dataset.ready')
    page.set_files('#file', [photo.bmp])
    encoded = page.wait_for(f'document.body.dataset.encoded || {ERROR}', timeout=120)
    assert encoded == f'{len(photo.rvk_bytes)} {hashlib.sha256(photo.rvk_bytes).hexdigest()}'
    # It shows what the new file decodes to: the photo itself.
    assert page.evaluate(DECODED) == photo.decoded
    assert page.evaluate("document.getElementById('save-rvk').download") == f'{photo.name}.rvk'


@pytest.mark.parametrize('options, flags', ENCODE_OPTIONS, ids=lambda v: json.dumps(v) if isinstance(v, dict) else None)
def test_encode_options_give_the_native_encoders_bytes(page, server, files, small_photo, options, flags):
    expected = native_encode(small_photo.bmp, os.path.join(files, 'options.rvk'), flags)
    page.goto(f'{server.origin}/')
    page.wait_for('document.body.dataset.ready')
    result = page.evaluate(f"""(async () => {{
        const rvk = await import('/dist/rvk.js');
        const rgb = new Uint8Array(await (await fetch('/files/{small_photo.name}.rgb')).arrayBuffer());
        const bytes = rvk.encode(rgb, {small_photo.width}, {small_photo.height}, {json.dumps(options)});
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        return bytes.length + ' ' + Array.from(digest, b => b.toString(16).padStart(2, '0')).join('');
    }})()""")
    assert result == f'{len(expected)} {hashlib.sha256(expected).hexdigest()}'


def test_refuses_to_encode_a_translucent_image(page, server, files):
    rgba = np.zeros((24, 40, 4), np.uint8)
    rgba[..., 0] = np.arange(40) * 6
    rgba[..., 1] = np.arange(24)[:, None] * 10
    rgba[..., 3] = 255
    rgba[5:9, 7:30, 3] = 128
    path = os.path.join(files, 'translucent.png')
    Image.fromarray(rgba, 'RGBA').save(path)
    page.goto(f'{server.origin}/')
    page.wait_for('document.body.dataset.ready')
    page.set_files('#file', [path])
    page.wait_for(f'document.body.dataset.encoded || {ERROR}')
    assert page.evaluate(ERROR) == 'translucent.png has transparent pixels: encoding would lose their transparency'
    assert page.evaluate('document.body.dataset.encoded') is None
    assert page.evaluate("document.getElementById('save-rvk').hidden")


def test_saves_the_image_as_png(page, server, browser, files, photo):
    folder = os.path.join(files, 'downloads')
    os.makedirs(folder, exist_ok=True)
    browser.connection.call('Browser.setDownloadBehavior', behavior='allow', downloadPath=folder)
    page.goto(f'{server.origin}/?src=/files/{photo.name}.rvk')
    page.wait_for(DECODED)
    page.evaluate("document.getElementById('save-png').click()")
    saved = os.path.join(folder, f'{photo.name}.png')
    deadline = time.monotonic() + 30
    while not os.path.exists(saved) and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(saved, 'rb') as f:
        assert np.array_equal(pixels(f.read()), source(photo))


# The module's functions on the photo's file (`file`; its first 36 bytes are
# the signature and the header chunk), each expression's value against what
# the photo says it must be.
API_CASES = {
    'decode to R,G,B': ("sha256(rvk.decode(file, {format: 'rgb'}).rgb)", lambda p: p.decoded.split()[1]),
    'decode to R,G,B,A': ("(d => d.format + ' ' + d.rgba.length + ' ' + d.rgba.filter((v, i) => i % 4 == 3 && v != 255)"
                          ".length)(rvk.decode(file))", lambda p: f'rgba {p.width * p.height * 4} 0'),
    'dimensions from the header alone': ("JSON.stringify(rvk.readInfo(file.subarray(0, 36)))",
                                         lambda p: json.dumps({'width': p.width, 'height': p.height},
                                                              separators=(',', ':'))),
    'the whole file as a prefix': (
        "(d => [d.level == d.levels, d.complete, d.verified, d.gridStep, d.pixelsDecoded].join(' '))"
        "(rvk.decodePrefix(file))", lambda p: f'true true true 1 {p.width * p.height}'),
    'a prefix without image data': ("(d => [d.width, d.height, d.level, d.complete, d.rgb.some(v => v != 0)]"
                                    ".join(' '))(rvk.decodePrefix(file.subarray(0, 36), {format: 'rgb'}))",
                                    lambda p: f'{p.width} {p.height} 0 false false'),
    'a prefix cut in the header': ("(() => { try { rvk.decodePrefix(file.subarray(0, 20)); } "
                                   "catch (e) { return e.status + ' ' + e.message; } })()",
                                   lambda p: '44 Premature End-Of-File'),
    'an unknown level': ("(() => { try { rvk.encode(new Uint8Array(12), 2, 2, {level: 9}); } "
                         "catch (e) { return e.status; } })()", lambda p: 54),
    'pixels of neither layout': ("(() => { try { rvk.encode(new Uint8Array(13), 2, 2); } "
                                 "catch (e) { return e.name; } })()", lambda p: 'TypeError'),
}


@pytest.mark.parametrize('case', API_CASES)
def test_module_functions(page, server, photo, case):
    expression, expected = API_CASES[case]
    page.goto(f'{server.origin}/')
    page.wait_for('document.body.dataset.ready')
    value = page.evaluate(f"""(async () => {{
        const rvk = await import('/dist/rvk.js');
        const file = new Uint8Array(await (await fetch('/files/{photo.name}.rvk')).arrayBuffer());
        const sha256 = async (bytes) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)),
                                                   b => b.toString(16).padStart(2, '0')).join('');
        return await {expression};
    }})()""")
    assert value == expected(photo)
