#!/usr/bin/env bash
# Installs the build and test tools when they are missing (needs root, as CI has).
# Arguments name further packages a caller found missing (scripts/fuzz.sh).
set -euo pipefail
need=("$@")
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -x /usr/bin/convert ] || need+=(imagemagick)
[ -f /usr/include/png.h ] || need+=(libpng-dev)
# Builds the installed-library consumer the way users do.
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v cc >/dev/null || need+=(gcc)
# Runs the programs with the calendar clock crossing midnight.
[ -e /usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 ] || need+=(faketime)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing: ${need[*]} (install them, e.g. sudo apt-get install -y ${need[*]})" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}" >/dev/null
fi
