#!/usr/bin/env bash
# The run record of a 50-step run and the history window in headless Chromium (bench/windows_scale.mjs).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
node "$here/windows_scale.mjs" "${1:-build}"
