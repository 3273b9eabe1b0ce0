#!/usr/bin/env bash
# Installs the project into scratch prefixes, once with a static and once with a
# shared rvk, checks what was installed, and builds and runs the C example
# against each install through find_package(rvk) and through pkg-config.
#
#   consumer_test.sh SOURCE_DIR WORK_DIR [CMAKE [GENERATOR [CXX_COMPILER]]]
#
# VARIANTS="static shared" (the default) chooses the builds.
set -euo pipefail
src=$(cd "$1" && pwd)
work=$2
cmake=${3:-cmake}
generator=${4:-}
cxx=${5:-}
jobs=$(nproc 2>/dev/null || echo 2)
cc=${CC:-cc}
generator_args=()
[ -n "$generator" ] && generator_args=(-G "$generator")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Runs a command quietly; its output is shown only when it fails.
quiet() {
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    fail "$*"
  fi
  rm -f "$log"
}
elapsed() { echo "  $1: $((SECONDS - $2)) s"; }

have_pkg_config=1
if ! command -v pkg-config >/dev/null; then
  have_pkg_config=0
  echo "NOTE: pkg-config is not installed (apt-get install pkg-config): the pkg-config builds are skipped"
fi

# A folder of its own, so that runs from two ctest invocations in one build tree do not collide.
mkdir -p "$work"
work=$(mktemp -d "$(cd "$work" && pwd)/run.XXXXXX")
trap '[ $? -eq 0 ] || echo "kept $work for inspection" >&2' EXIT

# A 61 x 37 picture: gradients with some noise, nothing a trivial coder gets for free.
ppm=$work/sample.ppm
LC_ALL=C awk -v w=61 -v h=37 'BEGIN {
  printf "P6\n# rvk consumer test\n%d %d\n255\n", w, h
  srand(7)
  for (y = 0; y < h; y++)
    for (x = 0; x < w; x++)
      printf "%c%c%c", (x * 4 + y) % 256, (y * 6 + int(rand() * 8)) % 256, (x * y) % 256
}' >"$ppm"
[ "$(wc -c <"$ppm")" -eq $((33 + 61 * 37 * 3)) ] || fail "sample PPM has the wrong size"

for variant in ${VARIANTS:-static shared}; do
  echo "== $variant rvk"
  case $variant in
    static) shared=OFF ;;
    shared) shared=ON ;;
    *) fail "unknown variant $variant" ;;
  esac
  dir=$work/$variant
  prefix=$dir/prefix
  rm -rf "$dir"
  mkdir -p "$dir"

  start=$SECONDS
  configure=("$cmake" -S "$src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=$shared
    -DRVK_TESTS=OFF -DRVK_FUZZERS=OFF -DRVK_BENCHMARKS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" "${generator_args[@]}")
  [ -n "$cxx" ] && configure+=(-DCMAKE_CXX_COMPILER="$cxx")
  quiet "${configure[@]}"
  quiet "$cmake" --build "$dir/build" -j "$jobs"
  quiet "$cmake" --install "$dir/build"
  elapsed "build and install" "$start"

  # --- what was installed
  pc=$(find "$prefix" -name rvk.pc -path '*/pkgconfig/*')
  [ -n "$pc" ] || fail "no rvk.pc installed"
  libdir=$(dirname "$(dirname "$pc")")
  for f in bin/encoder bin/decoder; do [ -x "$prefix/$f" ] || fail "$f not installed"; done
  headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
  [ "$headers" = "./rvk/rvk.h ./rvk/rvk.hpp " ] || fail "installed headers: $headers (internal ones must stay out)"
  for f in rvkConfig.cmake rvkConfigVersion.cmake rvkTargets.cmake; do
    [ -f "$libdir/cmake/rvk/$f" ] || fail "$f not installed"
  done
  for page in encoder.1 decoder.1; do
    if [ -f "$src/tools/$page" ]; then
      [ -f "$prefix/share/man/man1/$page" ] || fail "manual page $page not installed"
    fi
  done
  if [ $variant = static ]; then
    [ -f "$libdir/librvk.a" ] || fail "librvk.a not installed"
    ! ls "$libdir"/librvk.so* >/dev/null 2>&1 || fail "a static build installed a shared library"
  else
    [ -f "$libdir/librvk.so.1.0.0" ] || fail "librvk.so.1.0.0 not installed"
    [ "$(readlink "$libdir/librvk.so.1")" = librvk.so.1.0.0 ] || fail "librvk.so.1 does not point to librvk.so.1.0.0"
    [ "$(readlink "$libdir/librvk.so")" = librvk.so.1 ] || fail "librvk.so does not point to librvk.so.1"
    soname=$(readelf -d "$libdir/librvk.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = librvk.so.1 ] || fail "SONAME is '$soname'"
    # Everything but the C interface stays hidden.
    exported=$(nm -D --defined-only "$libdir/librvk.so.1.0.0" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort)
    others=$(echo "$exported" | grep -v '^rvk_' || true)
    [ -z "$others" ] || fail "the shared library exports more than the C interface: $(echo "$others" | head -5)"
    [[ $'\n'$exported$'\n' == *$'\n'rvk_encode_rgb$'\n'* ]] || fail "rvk_encode_rgb is not exported"
  fi

  # --- the example through find_package(rvk)
  start=$SECONDS
  quiet "$cmake" -S "$src/examples" -B "$dir/example" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-Wall -Wextra -pedantic -Werror" "${generator_args[@]}"
  quiet "$cmake" --build "$dir/example"
  "$dir/example/rvk_roundtrip" "$ppm" "$dir/cmake.rvk" || fail "the CMake-built example failed"
  elapsed "example with find_package" "$start"

  # The library writes exactly what the installed program writes (the example uses level 3, -M).
  quiet "$prefix/bin/encoder" -M "$ppm" "$dir/program.rvk"
  cmp "$dir/cmake.rvk" "$dir/program.rvk" || fail "the library and the encoder program wrote different files"

  # --- the example through pkg-config, and the C++ header
  if [ $have_pkg_config = 1 ]; then
    start=$SECONDS
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    read -r -a flags <<<"$(pkg-config --cflags --libs rvk)"
    quiet "$cc" -std=c99 -Wall -Wextra -pedantic -Werror -o "$dir/rvk_roundtrip_pc" "$src/examples/rvk_roundtrip.c" "${flags[@]}"
    LD_LIBRARY_PATH=$libdir "$dir/rvk_roundtrip_pc" "$ppm" "$dir/pc.rvk" || fail "the pkg-config-built example failed"
    cmp "$dir/pc.rvk" "$dir/program.rvk" || fail "pkg-config build wrote a different file"
    if [ $variant = shared ]; then
      # Not piped into grep -q: ldd dying of SIGPIPE would fail the pipeline.
      libraries=$(LD_LIBRARY_PATH=$libdir ldd "$dir/rvk_roundtrip_pc")
      [[ $libraries == *"librvk.so.1 => $libdir/librvk.so.1 "* ]] ||
        fail "the pkg-config build does not use the installed librvk.so.1: $libraries"
    fi

    cat >"$dir/hpp.cpp" <<'EOF'
#include <rvk/rvk.hpp>
#include <cstdio>
int main() {
  const uint8_t rgb[6] = {1, 2, 3, 250, 251, 252};
  const rvk::buffer file = rvk::encode_rgb(rgb, 2, 1, 6);
  const rvk::image image = rvk::decode_rgb(file.data(), file.size());
  try {
    rvk::decode_rgb(file.data(), 3);
    return 1;
  } catch (const rvk::error& e) {
    std::printf("C++ header: %ux%u, %zu bytes; a cut file: %s\n", image.width, image.height, file.size(), e.what());
  }
  return image.rgb.size() == 6 && image.rgb[3] == 250 ? 0 : 1;
}
EOF
    quiet "${CXX:-c++}" -std=c++17 -Wall -Wextra -pedantic -Werror -o "$dir/hpp" "$dir/hpp.cpp" "${flags[@]}"
    LD_LIBRARY_PATH=$libdir "$dir/hpp" || fail "the C++ header example failed"
    elapsed "examples with pkg-config" "$start"
  fi
done
rm -rf "$work"
echo "consumer test passed in $SECONDS s"
