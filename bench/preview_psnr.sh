#!/usr/bin/env bash
# How good a preview of a file cut short looks: encodes real photographs, keeps
# 10, 30, 60 and 100 % of each file's bytes, lets `decoder -p` write what each
# cut holds and measures its PSNR against the original with ImageMagick's
# compare (Debian: imagemagick). Prints one Markdown table per photo.
#
# Usage: bench/preview_psnr.sh ENCODER DECODER [PHOTO...]
#   PHOTO: names from scripts/fetch-samples.sh (default: astronaut coffee chelsea
#   camera motorcycle_left)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
encoder=$(realpath "$1")
decoder=$(realpath "$2")
shift 2
photos=("$@")
[ ${#photos[@]} -gt 0 ] || photos=(astronaut coffee chelsea camera motorcycle_left)
command -v compare >/dev/null || { echo "needs ImageMagick's compare (apt-get install imagemagick)" >&2; exit 1; }
samples=$(bash "$here/../scripts/fetch-samples.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for photo in "${photos[@]}"; do
  src=$samples/$photo.bmp
  "$encoder" "$src" "$work/full.rvk" >/dev/null
  size=$(stat -c %s "$work/full.rvk")
  dims=$(identify -format '%wx%h' "$src")
  echo
  echo "$photo ($dims, $size bytes encoded)"
  echo
  echo "| bytes kept | level reached | pixels decoded | PSNR (dB) |"
  echo "|---|---|---|---|"
  for percent in 10 30 60 100; do
    kept=$((size * percent / 100))
    head -c "$kept" "$work/full.rvk" >"$work/cut.rvk"
    line=$("$decoder" -p "$work/cut.rvk" "$work/preview.bmp" | grep '^Preview: ')
    level=$(sed -E 's/^Preview: level ([0-9]+ of [0-9]+).*/\1/' <<<"$line")
    if [[ $line == *"% of the pixels decoded"* ]]; then
      decoded=$(sed -E 's/.*, ([0-9.]+% of the pixels) decoded$/\1/' <<<"$line")
    else
      decoded="100% of the pixels"
    fi
    # compare prints the metric on standard error and exits 1 when the images differ.
    psnr=$(compare -metric PSNR "$src" "$work/preview.bmp" null: 2>&1 || true)
    [[ $psnr == inf* || $psnr == 0 ]] && psnr="identical"
    printf '| %d %% (%d) | %s | %s | %s |\n' "$percent" "$kept" "$level" "$decoded" "$psnr"
  done
done
