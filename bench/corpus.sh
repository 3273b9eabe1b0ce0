#!/usr/bin/env bash
# Builds the benchmark images as 24-bit PPM files in bench/.cache/corpus: Debian's
# skimage photographs and large wallpaper photographs and a render, fetched from
# Debian's archive without installing them (needs apt-get, dpkg-deb and
# ImageMagick). Prints the path of the list (name, file, source; tab-separated).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cache=$here/.cache
mkdir -p "$cache/corpus"
convert=/usr/bin/convert

corpus=$cache/corpus
list=$corpus/corpus.tsv
: > "$list.new"
to_ppm() {  # source image, name: a 24-bit PPM (grey photographs too)
  [ -s "$corpus/$2.ppm" ] || "$convert" "$1" -alpha off -type TrueColor -depth 8 "PPM:$corpus/$2.ppm"
}

samples=$(bash "$root/scripts/fetch-samples.sh")
for p in astronaut chelsea coffee motorcycle_left ihc hubble_deep_field retina rocket camera; do
  to_ppm "$samples/$p.bmp" "$p"
  printf '%s\t%s\t%s\n' "$p" "$corpus/$p.ppm" "photograph, python3-skimage" >> "$list.new"
done

# Large images: three photographs and a render, 8.7 to 20.4 megapixels, from wallpaper
# packages fetched without installing them.
large=(
  "dragonfly|lomiri-wallpapers-16.04|usr/share/backgrounds/Dragonfly_*.jpg|photograph (JPEG original)"
  "sunset|lomiri-wallpapers-16.04|usr/share/backgrounds/sunset_*.jpg|photograph (JPEG original)"
  "nuthatch|lomiri-wallpapers-20.04|usr/share/backgrounds/Kleiber_*.jpg|photograph (JPEG original)"
  "goldfish|ukui-wallpapers|usr/share/backgrounds/goldfish.png|render (PNG original)"
)
for entry in "${large[@]}"; do
  IFS='|' read -r name package pattern source <<< "$entry"
  if [ ! -s "$corpus/$name.ppm" ]; then
    debs=$cache/debs
    mkdir -p "$debs"
    if ! ls "$debs/${package}"_*.deb >/dev/null 2>&1; then
      (cd "$debs" && apt-get download "$package" >/dev/null 2>&1) || {
        apt-get update -qq >/dev/null 2>&1
        (cd "$debs" && apt-get download "$package" >/dev/null 2>&1)
      }
    fi
    x=$debs/x-$package
    [ -d "$x" ] || dpkg-deb -x "$debs/${package}"_*.deb "$x"
    # shellcheck disable=SC2086  # the pattern is meant to be expanded
    to_ppm "$(ls $x/$pattern | head -n 1)" "$name"
  fi
  printf '%s\t%s\t%s\n' "$name" "$corpus/$name.ppm" "$source, Debian package $package" >> "$list.new"
done
mv "$list.new" "$list"
rm -rf "$cache/debs"  # only the converted images are kept
echo "$list"
