#!/usr/bin/env bash
# The gdk-pixbuf loader as desktops use it: registered in a private loaders
# cache, .rvk files known to a private MIME database, images opened by a C
# program (pixbuf_loader_check.c) and thumbnailed by the installed thumbnailer
# entry, on a real photograph, on small odd-sized images and on damaged files.
#
# Usage: pixbuf_loader_test.sh WORK CHECK ENCODER MODULE QUERY_LOADERS SYSTEM_MODULEDIR
#                              THUMBNAILER_ENTRY MIME_XML FETCH_SAMPLES [PRELOAD]
# PRELOAD is put in LD_PRELOAD of the system programs that load the module
# (the sanitizers' runtime when the module is built with them); what those
# programs leave allocated at exit is theirs, so their leak check is off.
set -euo pipefail
work=$1 check=$2 encoder=$3 module=$4 query_loaders=$5 system_moduledir=$6
thumbnailer_entry=$7 mime_xml=$8 fetch_samples=$9 preload=${10:-}

rm -rf "$work"
mkdir -p "$work"
# A misused glib or gdk-pixbuf function (a critical warning) is a failure too.
export G_DEBUG=fatal-criticals
fail() { echo "FAIL: $*" >&2; exit 1; }
with_preload() {
  if [ -n "$preload" ]; then
    LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}" ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" "$@"
  else
    "$@"
  fi
}

# Only our module, plus the system's PNG loader when it is a module rather
# than built into the library: the thumbnailer writes PNG and the check reads it.
modules=("$module")
[ -e "$system_moduledir/libpixbufloader-png.so" ] && modules+=("$system_moduledir/libpixbufloader-png.so")
with_preload "$query_loaders" "${modules[@]}" > "$work/loaders.cache"
grep -q '"image/x-rvk"' "$work/loaders.cache" || fail "the module did not register: $(cat "$work/loaders.cache")"
export GDK_PIXBUF_MODULE_FILE=$work/loaders.cache

# gdk-pixbuf picks a module by the MIME type the shared database finds in the
# content, so the package file must teach it the signature. The user's data
# folder comes before the system's, which keeps PNG known.
mkdir -p "$work/xdg/mime/packages"
cp "$mime_xml" "$work/xdg/mime/packages/rvk.xml"
# (It warns that the folder is not searched: it is, through XDG_DATA_HOME below.)
update-mime-database "$work/xdg/mime" > "$work/update-mime-database.log" 2>&1 ||
  fail "update-mime-database: $(cat "$work/update-mime-database.log")"
export XDG_DATA_HOME=$work/xdg

# The command line of the thumbnailer entry, as a file manager runs it.
grep -qx 'MimeType=image/x-rvk;' "$thumbnailer_entry" || fail "entry lacks the MIME type"
exec_line=$(sed -n 's/^Exec=//p' "$thumbnailer_entry")
thumbnail() { # SIZE INPUT OUTPUT
  local line=${exec_line//%s/$1}
  line=${line//%u/file:\/\/$2}
  line=${line//%o/$3}
  # shellcheck disable=SC2086  # the entry's own words
  with_preload $line
}

# Inputs: a crop of a real photograph and synthetic images of odd sizes.
samples=$(bash "$fetch_samples")
convert "$samples/chelsea.bmp" -crop 211x157+40+30 +repage "$work/photo.ppm"
images=(photo)
for size in 1x1 3x5 17x1 1x17 33x20; do
  "$check" synth "${size%x*}" "${size#*x}" "$work/synth-$size.ppm"
  images+=("synth-$size")
done
for image in "${images[@]}"; do
  "$encoder" "$work/$image.ppm" "$work/$image.rvk" > /dev/null
done

for image in "${images[@]}"; do
  "$check" pixels "$work/$image.rvk" "$work/$image.ppm" || fail "$image: loads"
  # At the image's own size the thumbnail holds its pixels; at half of it, scaled ones.
  read -r width height < <(sed -n 2p "$work/$image.ppm")
  longer=$((width > height ? width : height))
  sizes=("$longer")
  [ "$longer" -gt 1 ] && sizes+=($((longer / 2)))
  for size in "${sizes[@]}"; do
    thumbnail "$size" "$work/$image.rvk" "$work/$image-$size.png" || fail "$image: thumbnail $size"
    "$check" thumbnail "$work/$image-$size.png" "$work/$image.ppm" "$size" || fail "$image: thumbnail $size"
  done
done
echo "pixels and thumbnails: ${images[*]}"

# Files a viewer cannot show: damaged copies of the photograph, a forged
# header and empty images. Each gives a GError with the library's message from
# both loading paths, a failing thumbnailer that writes nothing, no crash.
refused=(
  # file           error code             message
  "cut-in-header   corrupt-image          Cannot read the RVK-LS image: Invalid CRC"
  "cut-in-data     corrupt-image          Cannot read the RVK-LS image: Invalid CRC"
  "header-crc      corrupt-image          Cannot read the RVK-LS image: Invalid CRC"
  "last-crc        corrupt-image          Cannot read the RVK-LS image: Invalid CRC"
  "data-byte       corrupt-image          Cannot read the RVK-LS image: Corrupt arithmetic code: value beyond the frequency total"
  "garbage         corrupt-image          Cannot read the RVK-LS image: Invalid CRC"
  "huge            insufficient-memory    Cannot read the RVK-LS image: Image dimensions too large"
  "empty-0x0       failed                 Cannot show the RVK-LS image: it has no pixels (0 x 0)"
  "empty-0x5       failed                 Cannot show the RVK-LS image: it has no pixels (0 x 5)"
)
for row in "${refused[@]}"; do
  read -r name code message <<< "$row"
  file=$work/refused-$name.rvk
  if [[ $name == empty-* ]]; then
    size=${name#empty-}
    printf 'P6\n%s %s\n255\n' "${size%x*}" "${size#*x}" > "$work/$name.ppm"
    "$encoder" "$work/$name.ppm" "$file" > /dev/null
  else
    "$check" damage "$work/photo.rvk" "$file" "$name"
  fi
  status=0
  output=$("$check" load "$file") || status=$?
  [ "$status" -eq 1 ] || fail "$name: load exited $status: $output"
  [ "$output" = "error ($code): $message" ] || fail "$name: $output"
  status=0
  errors=$(thumbnail 64 "$file" "$work/refused-$name.png" 2>&1) || status=$?
  { [ "$status" -ne 0 ] && [ "$status" -lt 128 ]; } || fail "$name: thumbnailer exited $status"
  [[ $errors == *"$message"* ]] || fail "$name: thumbnailer said $errors"
  [ ! -e "$work/refused-$name.png" ] || fail "$name: thumbnailer wrote a thumbnail"
done
echo "refused files: ${#refused[@]}"

"$check" sweep "$work/synth-3x5.rvk" "$work/synth-3x5.ppm" || fail "sweep"
