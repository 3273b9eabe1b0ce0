#!/usr/bin/env bash
# Installs the build and test tools when they are missing (needs root, as CI has).
# Arguments name further packages a caller found missing (scripts/fuzz.sh).
set -euo pipefail
need=("$@")
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -x /usr/bin/convert ] || need+=(imagemagick)
[ -f /usr/include/png.h ] || need+=(libpng-dev)
# Builds the installed-library consumer the way users do.
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v cc >/dev/null || need+=(gcc)
# Runs the programs with the calendar clock crossing midnight.
[ -e /usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 ] || need+=(faketime)
# The Python module, its Pillow plugin and rvk-batch (tests: pytest; clusters: Dask).
# Debian's own interpreter, whose packages these are.
[ -x /usr/bin/python3 ] || need+=(python3)
[ -f /usr/include/pybind11/pybind11.h ] || need+=(pybind11-dev)
/usr/bin/python3 -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(sysconfig.get_path("include") + "/Python.h"))' 2>/dev/null ||
  need+=(python3-dev)
for module in numpy:python3-numpy PIL:python3-pil pytest:python3-pytest tqdm:python3-tqdm dask:python3-dask \
    distributed:python3-distributed; do
  /usr/bin/python3 -c "import ${module%%:*}" 2>/dev/null || need+=("${module#*:}")
done
# The image viewers' loader and its tests (gdk-pixbuf-thumbnailer, gdk-pixbuf-query-loaders).
[ -f /usr/include/gdk-pixbuf-2.0/gdk-pixbuf/gdk-pixbuf.h ] || need+=(libgdk-pixbuf-2.0-dev)
command -v gdk-pixbuf-thumbnailer >/dev/null || need+=(libgdk-pixbuf2.0-bin)
# The viewer page's tests: headless Chromium driven through the DevTools protocol
# (web/build.sh installs Emscripten for the module itself).
[ -x /usr/bin/chromium ] || need+=(chromium)
/usr/bin/python3 -c 'import websocket' 2>/dev/null || need+=(python3-websocket)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing: ${need[*]} (install them, e.g. sudo apt-get install -y ${need[*]})" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}" >/dev/null
fi
