#!/usr/bin/env bash
# Prints speed (megapixels per second), size (bits per pixel) and peak memory of the
# encoder and decoder on real photographs and a 16-megapixel image, per setting, with
# lossless PNG (ImageMagick) on the same images for comparison. Prints figures only.
# Usage: bench/run.sh [build-dir]   (needs hyperfine and /usr/bin/time)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
enc=$build/encoder
dec=$build/decoder
samples=$(bash "$root/scripts/fetch-samples.sh")
big=$samples/big16mp.bmp
[ -s "$big" ] || convert "$samples/retina.bmp" -resize 4096x4096! -type TrueColor "BMP3:$big"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "compiler: $(c++ --version | head -n 1)"
printf '%-18s %-6s %9s %9s %9s %9s %9s %9s\n' image opts pixels bpp enc_MP/s dec_MP/s enc_MiB dec_MiB
for img in astronaut coffee hubble_deep_field retina big16mp; do
  src=$samples/$img.bmp
  w=$(od -An -t d4 -j 18 -N 4 "$src" | tr -d ' ')
  h=$(od -An -t d4 -j 22 -N 4 "$src" | tr -d ' ')
  px=$((w * h))
  for opts in "-F" "" "-M -S"; do
    # shellcheck disable=SC2086
    enc_s=$(hyperfine -N -w 1 -r 3 --export-json "$work/e.json" "$enc $opts $src $work/o.rvk" >/dev/null 2>&1 &&
            grep -m1 '"median"' "$work/e.json" | tr -dc '0-9.')
    dec_s=$(hyperfine -N -w 1 -r 3 --export-json "$work/d.json" "$dec $work/o.rvk $work/o.bmp" >/dev/null 2>&1 &&
            grep -m1 '"median"' "$work/d.json" | tr -dc '0-9.')
    # shellcheck disable=SC2086
    enc_kb=$(/usr/bin/time -f %M "$enc" $opts "$src" "$work/o.rvk" 2>&1 >/dev/null | tail -n 1)
    dec_kb=$(/usr/bin/time -f %M "$dec" "$work/o.rvk" "$work/o.bmp" 2>&1 >/dev/null | tail -n 1)
    size=$(stat -c %s "$work/o.rvk")
    awk -v img="$img" -v o="[${opts}]" -v px="$px" -v sz="$size" -v es="$enc_s" -v ds="$dec_s" -v ek="$enc_kb" -v dk="$dec_kb" \
      'BEGIN { printf "%-18s %-6s %9d %9.3f %9.2f %9.2f %9.1f %9.1f\n", img, o, px, sz * 8 / px, px / es / 1e6, px / ds / 1e6, ek / 1024, dk / 1024 }'
  done
  png_s=$(hyperfine -N -w 0 -r 2 --export-json "$work/p.json" "convert $src -define png:compression-level=9 $work/o.png" >/dev/null 2>&1 &&
          grep -m1 '"median"' "$work/p.json" | tr -dc '0-9.')
  awk -v img="$img" -v px="$px" -v sz="$(stat -c %s "$work/o.png")" -v es="$png_s" \
    'BEGIN { printf "%-18s %-6s %9d %9.3f %9.2f %9s %9s %9s\n", img, "png-9", px, sz * 8 / px, px / es / 1e6, "-", "-", "-" }'
done
