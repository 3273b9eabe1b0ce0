"""Runs the browser tests (ctest's web_viewer), after bringing web/dist up to
date with the sources when Emscripten is at hand.

Without the module, Chromium or a Python module they need, the tests are
skipped (exit 77, which ctest reports as skipped) with what is missing, unless
RVK_WEB_TESTS=required (scripts/test.sh sets it), where that is a failure."""
import importlib.util
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, '..', '..'))
DIST = os.path.join(ROOT, 'web', 'dist')
SKIP = 77


def main():
    missing = []
    if shutil.which('em++') and shutil.which('emcmake'):
        # Incremental: a moment when nothing changed, and the module never lags the sources.
        build = subprocess.run(['bash', os.path.join(ROOT, 'web', 'build.sh')], stdout=subprocess.DEVNULL)
        if build.returncode != 0:
            print('web tests: bash web/build.sh failed', flush=True)
            return 1
    if not all(os.path.exists(os.path.join(DIST, f)) for f in ('rvk.js', 'rvk-core.js', 'rvk-core.wasm')):
        missing.append('the WebAssembly module (bash web/build.sh)')
    if not os.access(os.environ.get('RVK_CHROMIUM', '/usr/bin/chromium'), os.X_OK):
        missing.append('chromium')
    for module, package in (('websocket', 'python3-websocket'), ('numpy', 'python3-numpy'),
                            ('PIL', 'python3-pil'), ('pytest', 'python3-pytest')):
        if importlib.util.find_spec(module) is None:
            missing.append(package)
    if missing:
        print('web tests not run, missing: ' + ', '.join(missing), flush=True)
        return 1 if os.environ.get('RVK_WEB_TESTS') == 'required' else SKIP
    import pytest
    return pytest.main(['-q', '-p', 'no:cacheprovider', '--rootdir', HERE, HERE])


if __name__ == '__main__':
    sys.exit(main())
