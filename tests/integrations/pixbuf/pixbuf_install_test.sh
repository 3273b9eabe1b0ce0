#!/usr/bin/env bash
# The install rules of the loader: where a package build (DESTDIR) and a
# --prefix install put the module, the thumbnailer entry and the MIME type,
# and which caches the install updates. Never touches the system's own folders.
#
# Usage: pixbuf_install_test.sh BUILD WORK CMAKE GDK_PIXBUF_PREFIX SYSTEM_MODULEDIR
set -euo pipefail
build=$1 work=$2 cmake=$3 gdk_prefix=$4 system_moduledir=$5
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_files() { # ROOT MODULEDIR
  [ -f "$2/libpixbufloader-rvk.so" ] || fail "no module in $2"
  [ -f "$1/share/thumbnailers/rvk.thumbnailer" ] || fail "no thumbnailer entry under $1"
  [ -f "$1/share/mime/packages/rvk.xml" ] || fail "no MIME package under $1"
}

# A package build: the system's folders below DESTDIR, and no cache touched,
# which is the package's own triggers' work on the target machine.
output=$(DESTDIR=$work/stage "$cmake" --install "$build" --component pixbuf --prefix "$gdk_prefix")
expect_files "$work/stage$gdk_prefix" "$work/stage$system_moduledir"
[[ $output == *"Staged install"* ]] || fail "staged install said: $output"
[ ! -e "$work/stage$gdk_prefix/share/mime/mime.cache" ] || fail "staged install updated the MIME database"

# Another prefix: the module folder keeps its place relative to the prefix, and
# the prefix's MIME database is built, but gdk-pixbuf's cache is left alone.
output=$("$cmake" --install "$build" --component pixbuf --prefix "$work/prefix")
expect_files "$work/prefix" "$work/prefix/${system_moduledir#"$gdk_prefix"/}"
[ -f "$work/prefix/share/mime/mime.cache" ] || fail "the MIME database of the prefix was not built"
grep -q 'image/x-rvk' "$work/prefix/share/mime/types" || fail "the MIME database lacks image/x-rvk"
[[ $output == *"which gdk-pixbuf does not search"* ]] || fail "prefix install said: $output"
echo "staged and prefix installs laid out as expected"
