#!/usr/bin/env bash
# Fetches real photographs from Debian's python3-skimage package (without installing
# it) and converts them to 24-bit bitmaps. Prints the folder that holds the .bmp files.
# Usage: scripts/fetch-samples.sh [folder]   (default: scripts/.cache/samples)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/.cache/samples}
mkdir -p "$out"
photos=(astronaut chelsea coffee motorcycle_left ihc hubble_deep_field retina rocket camera)
missing=0
for p in "${photos[@]}"; do [ -s "$out/$p.bmp" ] || missing=1; done
if [ $missing -eq 1 ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download python3-skimage >/dev/null 2>&1) || {
    [ "$(id -u)" -eq 0 ] && apt-get update -qq >/dev/null 2>&1
    (cd "$work" && apt-get download python3-skimage >/dev/null 2>&1)
  }
  dpkg-deb -x "$work"/python3-skimage_*.deb "$work/x"
  data=$(find "$work/x" -type d -path '*skimage/data' | head -n 1)
  for p in "${photos[@]}"; do
    src=$(ls "$data/$p".* 2>/dev/null | head -n 1)
    [ -n "$src" ] || { echo "no $p in the package" >&2; continue; }
    # -type TrueColor keeps grey photos at 24 bits; BMP3 is the plain 40-byte header form.
    convert "$src" -alpha off -type TrueColor "BMP3:$out/$p.bmp"
  done
fi
echo "$out"
