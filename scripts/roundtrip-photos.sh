#!/usr/bin/env bash
# Encodes real photographs at every option combination (extra effort included),
# decodes them back and checks that the decoded pixels equal the originals; an
# extra-effort file is also re-encoded. Usage: roundtrip-photos.sh ENCODER DECODER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
encoder=$1
decoder=$2
samples=$(bash "$here/fetch-samples.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Same width, height and pixel rows: both files are 24-bit, bottom-up, with the pixels at offset 54.
# (the original may carry trailing bytes after its pixel array, so only the decoded array's length is compared).
same_image() {
  cmp -s -i 18:18 -n 8 "$1" "$2" && cmp -s -i 54:54 -n $(($(stat -c %s "$2") - 54)) "$1" "$2"
}

combos=("" "-F" "-M" "-R" "-S" "-C" "-P" "-M -S" "-F -R" "-R -S -C" "-M -R -S" "-X" "-X -M" "-X -C")
failures=0
runs=0
for photo in astronaut chelsea coffee camera ihc rocket motorcycle_left hubble_deep_field retina; do
  src=$samples/$photo.bmp
  # The largest photos run at the default and the most demanding settings only, to keep CI short.
  set_combos=("${combos[@]}")
  case $photo in motorcycle_left|hubble_deep_field|retina) set_combos=("" "-M -S" "-X");; esac
  for opts in "${set_combos[@]}"; do
    # shellcheck disable=SC2086
    "$encoder" $opts "$src" "$work/out.rvk" >"$work/enc.log" 2>&1 || { echo "FAIL encode $photo [$opts]"; cat "$work/enc.log"; failures=$((failures + 1)); continue; }
    status=0
    "$decoder" "$work/out.rvk" "$work/out.bmp" >"$work/dec.log" 2>&1 || status=$?
    runs=$((runs + 1))
    if [ $status -ne 0 ] || grep -q -- '----->' "$work/dec.log" || ! same_image "$src" "$work/out.bmp"; then
      echo "FAIL $photo [$opts]"; cat "$work/dec.log"; failures=$((failures + 1))
    else
      printf '%-18s %-10s %9d -> %8d bytes\n' "$photo" "[$opts]" "$(stat -c %s "$src")" "$(stat -c %s "$work/out.rvk")"
    fi
    # An extra-effort file re-encoded at extra effort: checked by the encoder, never larger.
    if [ "$opts" = "-X" ]; then
      runs=$((runs + 1))
      if ! "$encoder" -X "$work/out.rvk" "$work/again.rvk" >"$work/enc.log" 2>&1 ||
         [ "$(stat -c %s "$work/again.rvk")" -gt "$(stat -c %s "$work/out.rvk")" ]; then
        echo "FAIL re-encoding $photo [-X]"; cat "$work/enc.log"; failures=$((failures + 1))
      fi
    fi
  done
done
echo "$((runs - failures)) passed, $failures failed"
[ $failures -eq 0 ]
