#!/usr/bin/env bash
# The board with 1,000 workflows × 20 runs in headless Chromium (bench/board_scale.mjs).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
node "$here/board_scale.mjs" "${1:-build}" "${TW_BENCH_WORKFLOWS:-1000}" "${TW_BENCH_RUNS:-20}"
