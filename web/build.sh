#!/usr/bin/env bash
# Builds the codec as a WebAssembly ES module into web/dist/ (rvk.js, which the
# page imports, with rvk-core.js and rvk-core.wasm beside it). Installs Debian's
# Emscripten first when it is missing (needs root, as CI has).
# Usage: bash web/build.sh [build folder]   (default: web/build)
set -euo pipefail
web=$(cd "$(dirname "$0")" && pwd)
build=${1:-$web/build}

if ! command -v emcmake >/dev/null || ! command -v em++ >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing: emscripten (install it, e.g. sudo apt-get install -y emscripten)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends emscripten >/dev/null
fi

# Emscripten's JavaScript tools load Debian's node packages (acorn), which a
# node from elsewhere on PATH does not look for by itself.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
# Configuring runs Emscripten's compiler checks: only the first time.
if [ ! -f "$build/CMakeCache.txt" ]; then
  emcmake cmake -S "$web" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "$(nproc)"
echo "$web/dist"
