#!/usr/bin/env bash
# Compares RVK-LS (its settings -F, default, -M -S, -X, -X -M and two threads)
# with other lossless codecs: bits per pixel, encode and decode
# megapixels per second (wall and CPU time, one core), peak memory against the raw
# image, on Debian's skimage photographs and large wallpaper photographs and
# renders; every round trip is checked pixel for pixel. Writes
# bench/results/results.md and bench/results/plot.png; prints figures only.
#
# Usage: bash bench/compare.sh [build-dir]     (default: build)
# Environment: RUNS (3), SLOW (10: seconds of wall time above which a measurement
# is not repeated), CPU (0: the core for single-threaded runs), MICRO (1: also run
# the micro-benchmarks when the build has them), ONLY (setting labels separated by ";",
# for example ONLY="RVK-LS default;RVK-LS -X;RVK-LS -X -M" for the extra-effort rows).
# Installs what is missing from Debian when run as root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" 2>/dev/null && pwd || echo "${1:-$root/build}")
cache=$here/.cache
mkdir -p "$cache/bin" "$cache/corpus"

# --- Tools ------------------------------------------------------------------
packages=(webp libjxl-tools imagemagick libcharls-dev libqoi-dev hyperfine time python3-matplotlib
          libbenchmark-dev g++ cmake libpng-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "missing packages (install as root): ${missing[*]}" >&2; exit 1; }
  echo "installing ${missing[*]}"
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# /usr/local/bin may hold a stand-in: the real ImageMagick is called by full path.
convert=/usr/bin/convert

if [ ! -x "$build/encoder" ] || [ ! -x "$build/decoder" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRVK_BENCHMARKS=ON >/dev/null
  cmake --build "$build" -j2 --target encoder decoder
fi

# The JPEG-LS and QOI peers come as libraries: our drivers make programs of them.
build_driver() {  # name, libraries...
  local name=$1 src=$here/drivers/$1.cpp
  shift
  if [ ! -x "$cache/bin/$name" ] || [ "$src" -nt "$cache/bin/$name" ] || [ "$here/drivers/ppm_io.h" -nt "$cache/bin/$name" ]; then
    c++ -std=c++17 -O2 -Wall -Wextra -o "$cache/bin/$name" "$src" "$@"
  fi
}
build_driver jpegls_ppm -lcharls
build_driver qoi_ppm

# --- Corpus -------------------------------------------------------------------
list=$(bash "$here/corpus.sh")
samples=$(bash "$root/scripts/fetch-samples.sh")

# --- Micro-benchmarks ---------------------------------------------------------
micro_json=$cache/micro.json
rm -f "$micro_json"
if [ "${MICRO:-1}" = 1 ] && [ ! -x "$build/bench/rvk_micro" ]; then
  # The target exists once the build is configured with Google Benchmark present.
  (cmake -S "$root" -B "$build" -DRVK_BENCHMARKS=ON >/dev/null &&
   cmake --build "$build" -j2 --target rvk_micro >/dev/null) || echo "micro-benchmarks not built: skipped"
fi
if [ "${MICRO:-1}" = 1 ] && [ -x "$build/bench/rvk_micro" ]; then
  echo "micro-benchmarks (one core):"
  RVK_MICRO_IMAGE=${RVK_MICRO_IMAGE:-$samples/retina.bmp} taskset -c "${CPU:-0}" "$build/bench/rvk_micro" \
    --benchmark_out="$micro_json" --benchmark_out_format=json
fi

# --- Measurements ---------------------------------------------------------------
args=(--build "$build" --bin "$cache/bin" --corpus "$list" --work "$cache/work" --out "$here/results"
      --runs "${RUNS:-3}" --slow "${SLOW:-10}" --cpu "${CPU:-0}")
[ -s "$micro_json" ] && args+=(--micro "$micro_json")
[ -n "${ONLY:-}" ] && args+=(--only "$ONLY")
# Debian's interpreter, which has the matplotlib installed above.
/usr/bin/python3 "$here/compare.py" "${args[@]}"
