#!/usr/bin/env bash
# Runs every benchmark: bench/*.sh scripts and the built bench_* programs. They print figures;
# the lines "summary: <figure> | <measured> | <target>" are gathered into one table at the end.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
export TW_BINARY="${TW_BINARY:-$build/tarnwheel2}"
status=0
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
for script in "$here"/*.sh; do
  [ "$(basename "$script")" = run.sh ] && continue
  echo "== $(basename "$script")"
  bash "$script" "$build" | tee -a "$out"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
done
for prog in "$build"/bench_*; do
  [ -x "$prog" ] || continue
  echo "== $(basename "$prog")"
  "$prog" | tee -a "$out"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
done
echo
echo "== Summary"
echo
echo "| figure | measured | target |"
echo "|---|---|---|"
# Colour codes a benchmark may print are dropped first.
sed -e 's/\x1b\[[0-9;]*m//g' "$out" | grep -a '^summary: ' | sed -e 's/^summary: *//' -e 's/ *| */ | /g' -e 's/^/| /' -e 's/ *$/ |/'
exit $status
