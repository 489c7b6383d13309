#!/usr/bin/env bash
# Runs every benchmark: bench/*.sh scripts and the built bench_* programs. They print figures.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
export TW_BINARY="${TW_BINARY:-$build/tarnwheel2}"
status=0
for script in "$here"/*.sh; do
  [ "$(basename "$script")" = run.sh ] && continue
  echo "== $(basename "$script")"
  bash "$script" "$build" || status=1
done
for prog in "$build"/bench_*; do
  [ -x "$prog" ] || continue
  echo "== $(basename "$prog")"
  "$prog" || status=1
done
exit $status
