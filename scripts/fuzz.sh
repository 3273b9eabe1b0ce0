#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 under ASan and UBSan and fuzzes each
# one for a bounded time, starting from a scratch copy of its seed corpus (the
# committed corpus is never written). Exits non-zero when any target finds
# something. Each session keeps its findings, logs and grown corpora in
# <build-dir>/fuzz-findings/<date-time>/.
#
#   bash scripts/fuzz.sh [seconds-per-target (60)] [build-dir (build-fuzz)]
#
# Environment: FUZZ_TARGETS="roundtrip container" limits the targets;
# FUZZ_FLAGS adds libFuzzer flags (e.g. -max_len=12291); JOBS sets the build
# parallelism (2).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build-fuzz}
jobs=${JOBS:-2}

need=()
command -v clang++-14 >/dev/null || need+=(clang-14)
compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null || need+=(libclang-rt-14-dev)
bash scripts/install-deps.sh "${need[@]}"

# Optimised with line tables, so that reports point at source lines.
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRVK_LIBFUZZER=ON -DRVK_SANITIZE=ON -DRVK_TESTS=OFF -DRVK_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs"

findings="$build/fuzz-findings/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$findings"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

failed=()
for bin in "$build"/fuzz/*_fuzzer; do
  [ -x "$bin" ] || continue
  target=$(basename "$bin")
  name=${target%_fuzzer}
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  corpus="$findings/corpus/$name"
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  log="$findings/$name.log"
  echo "== $target: $seconds s from $(find "$corpus" -type f | wc -l) seeds (log: $log)"
  # -timeout: a single input takes milliseconds, so seconds mean a hang.
  # -rss_limit_mb: the readers may legitimately allocate up to ~800 MB for a
  # header at their pixel limit; ASan adds its own overhead on top.
  status=0
  # shellcheck disable=SC2086
  "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -print_final_stats=1 ${FUZZ_FLAGS:-} \
    -artifact_prefix="$findings/$name-" "$corpus" >"$log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]].*cov:' "$log" | tail -1 || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" | tr '\n' ' ' || true
  echo
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    echo "!! $target exited with status $status; the end of its log:"
    tail -n 60 "$log"
    # A CI run's clone goes away; small findings are printed whole.
    for artifact in "$findings/$name"-*; do
      [ -f "$artifact" ] || continue
      size=$(stat -c %s "$artifact")
      echo "-- $artifact ($size bytes)"
      if [ "$size" -le 4096 ]; then base64 "$artifact"; fi
    done
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $findings)" >&2
  exit 1
fi
echo "fuzzing: no findings"
