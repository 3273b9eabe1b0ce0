#!/usr/bin/env bash
# Checks the encoder's bytes on the benchmark's large images (8.7 to 20.4 megapixels)
# against the pinned hashes in tests/tools/output_hashes_large.txt, at every option set
# listed there on two threads, and at the default and -M -S also on one.
# Usage: output-hashes-large.sh ENCODER
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
encoder=$1
list=$(bash "$root/bench/corpus.sh")
failures=0
checks=0
check() {  # image file, name, options (with _ for spaces, "none" for none), expected hash, thread option
  local opts=${3//_/ }
  [ "$opts" = none ] && opts=""
  # shellcheck disable=SC2086
  local got
  got=$("$encoder" -q $opts "$5" "$1" - | sha256sum | cut -d' ' -f1)
  checks=$((checks + 1))
  if [ "$got" != "$4" ]; then
    echo "CHANGED $2 [$opts] $5: $got, pinned $4"
    failures=$((failures + 1))
  fi
}
while read -r name opts hash; do
  case $name in ''|'#'*) continue;; esac
  file=$(awk -F '\t' -v n="$name" '$1 == n {print $2}' "$list")
  [ -s "$file" ] || { echo "missing image $name"; exit 1; }
  check "$file" "$name" "$opts" "$hash" -T2
  case $opts in none|-M_-S) check "$file" "$name" "$opts" "$hash" -T1;; esac
done < "$root/tests/tools/output_hashes_large.txt"
echo "$checks encodings of large images, $failures changed"
[ "$failures" -eq 0 ]
