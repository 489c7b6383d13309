#!/usr/bin/env bash
# Code step figures side by side with Node.js. Usage: bench/code_step.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" -j2 --target tarnwheel2 bench_code_step >/dev/null
exec "$build/bench_code_step" "$PWD/$build/tarnwheel2" "$(command -v node)"
