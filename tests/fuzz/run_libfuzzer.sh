#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for SECONDS each, JOBS at a time, and prints one
# line per target: executions, coverage, corpus size and findings. Seeds come from
# tests/fuzz/corpus/<target>; what the fuzzer learns goes to <build>/fuzz/corpus/<target>, and
# findings to <build>/fuzz/findings/. Fails when any target finds something.
# Usage: run_libfuzzer.sh BUILD SECONDS [JOBS] [TARGET...]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"; seconds="$2"; jobs="${3:-1}"; shift 3 || shift $#
out="$build/fuzz"
mkdir -p "$out/corpus" "$out/findings" "$out/logs"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for exe in "$out"/fuzz_*; do [ -x "$exe" ] && targets+=("${exe##*/fuzz_}"); done
fi
((${#targets[@]})) || { echo "no fuzz targets in $out" >&2; exit 1; }

dict_of() {
  case "$1" in
    json_roundtrip|code_wire|run_inputs) echo "$here/dict/json.dict" ;;
    *) [ -f "$here/dict/$1.dict" ] && echo "$here/dict/$1.dict" ;;
  esac
}

# A generous per-input timeout: on a busy shared machine a niced run can stall for seconds.
run_one() {
  local t="$1" log="$out/logs/$1.log" dict
  mkdir -p "$out/corpus/$t"
  dict="$(dict_of "$t")"
  local before; before=$(ls "$out/findings" | grep -c "^$t-" || true)
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1" \
    "$out/fuzz_$t" "$out/corpus/$t" "$here/corpus/$t" -max_total_time="$seconds" \
    -timeout=60 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$out/findings/$t-" ${dict:+-dict="$dict"} >"$log" 2>&1
  local rc=$?
  local after; after=$(ls "$out/findings" | grep -c "^$t-" || true)
  local execs cov ft corpus
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  corpus=$(ls "$out/corpus/$t" | wc -l)
  printf '%-16s %10s execs  cov %5s  ft %6s  corpus %5s  findings %s%s\n' "$t" "${execs:-?}" \
    "${cov:-?}" "${ft:-?}" "$corpus" "$((after - before))" \
    "$( ((rc)) && echo "  FAILED (exit $rc, see $log)")"
  return $rc
}
export -f run_one dict_of
export out here seconds

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}
