#!/usr/bin/env bash
# Builds the programs and runs the main job on a real photograph.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
echo "The encoder and decoder programs are not built yet; this job will encode a real photo and decode it back."
