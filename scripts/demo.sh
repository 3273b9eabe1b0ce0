#!/usr/bin/env bash
# The main job: build the programs, encode a real photograph to RVK-LS, decode it back
# and verify that every pixel is restored.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target encoder decoder
samples=$(bash scripts/fetch-samples.sh)
mkdir -p out
src=$samples/astronaut.bmp
./build/encoder "$src" out/astronaut.rvk
./build/decoder out/astronaut.rvk out/astronaut.bmp
# Same width and height, and the same pixel array (both files hold it at offset 54).
pixels=$(($(stat -c %s out/astronaut.bmp) - 54))
if cmp -s -i 18:18 -n 8 "$src" out/astronaut.bmp && cmp -s -i 54:54 -n "$pixels" "$src" out/astronaut.bmp; then
  echo "astronaut.bmp: $(stat -c %s "$src") bytes -> out/astronaut.rvk: $(stat -c %s out/astronaut.rvk) bytes; decoded pixels identical"
else
  echo "MISMATCH: decoded pixels differ from the original" >&2
  exit 1
fi
