#!/usr/bin/env bash
# The main job: build the programs, encode a real photograph to RVK-LS, decode it back
# and verify that every pixel is restored; prints sizes and times.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target encoder decoder
samples=$(bash scripts/fetch-samples.sh)
mkdir -p out
src=$samples/astronaut.bmp
ms() { echo $(( $(date +%s%N) / 1000000 )); }

t0=$(ms)
./build/encoder "$src" out/astronaut.rvk
t1=$(ms)
./build/decoder out/astronaut.rvk out/astronaut.bmp
t2=$(ms)

# Same width and height, and the same pixel array (both files hold it at offset 54; the
# original may carry trailing bytes after it).
pixels=$(($(stat -c %s out/astronaut.bmp) - 54))
if cmp -s -i 18:18 -n 8 "$src" out/astronaut.bmp && cmp -s -i 54:54 -n "$pixels" "$src" out/astronaut.bmp; then
  echo
  echo "original   $src: $(stat -c %s "$src") bytes"
  echo "encoded    out/astronaut.rvk: $(stat -c %s out/astronaut.rvk) bytes in $((t1 - t0)) ms"
  echo "decoded    out/astronaut.bmp: $(stat -c %s out/astronaut.bmp) bytes in $((t2 - t1)) ms"
  echo "verified:  every pixel equals the original"
else
  echo "MISMATCH: decoded pixels differ from the original" >&2
  exit 1
fi
