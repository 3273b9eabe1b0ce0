#!/usr/bin/env bash
# Builds everything and runs all tests (unit, end-to-end, fuzz seed replays, the
# viewer page in a headless browser).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRVK_PYTHON=ON -DRVK_PIXBUF=ON ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)"
# The WebAssembly module for the viewer page's browser tests, which must run here.
bash web/build.sh >/dev/null
export RVK_WEB_TESTS=required
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
