#!/usr/bin/env bash
# Start-up to the launch link on an empty workspace (target ≤ 100 ms) and idle memory of the
# server (target ≤ 30 MB RSS). Prints figures; never fails on them.
set -euo pipefail
build="${1:-build}"
bin="${TW_BINARY:-$build/tarnwheel2}"
runs="${RUNS:-20}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Time from starting the program until its launch link line has been read, each run on a fresh
# (empty) workspace folder.
times=()
for i in $(seq "$runs"); do
  data="$tmp/ws$i"
  t0=$(date +%s%N)
  coproc P { exec "$bin" --no-open --port 0 --data "$data" 2>/dev/null; }
  pid=$P_PID
  read -r _title <&"${P[0]}"
  read -r link <&"${P[0]}"
  t1=$(date +%s%N)
  kill -INT "$pid"
  wait "$pid" || true
  [[ "$link" == http://127.0.0.1:* ]] || { echo "unexpected line: $link" >&2; exit 1; }
  times+=($(( (t1 - t0) / 1000 )))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
n=${#sorted[@]}
ms() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }
echo "start-up to launch link, empty workspace ($n runs): median $(ms "${sorted[$((n / 2))]}") ms," \
  "min $(ms "${sorted[0]}") ms, max $(ms "${sorted[$((n - 1))]}") ms (target ≤ 100 ms)"

# The whole cycle, start to orderly exit, as a desktop client would see it with its end closed.
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 3 --runs "$runs" --style basic \
    --prepare "rm -rf '$tmp/hf'" \
    "'$bin' --desktop-child --no-open --port 0 --data '$tmp/hf' </dev/null" 2>&1 |
    sed -n 's/^ *Time (mean ± σ): */start, three lines and orderly exit (hyperfine): /p'
fi

# Idle memory: resident set size a second after start, and after a burst of requests.
data="$tmp/idle"
coproc Q { exec "$bin" --no-open --port 0 --data "$data" 2>/dev/null; }
pid=$Q_PID
read -r _title <&"${Q[0]}"
read -r link <&"${Q[0]}"
sleep 1
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
host="${link#http://}"
host="${host%%/*}"
for _ in $(seq 200); do
  exec 3<>"/dev/tcp/127.0.0.1/${host#*:}"
  printf 'GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$host" >&3
  cat <&3 >/dev/null
  exec 3<&-
done
sleep 0.5
rss2=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
kill -INT "$pid"
wait "$pid" || true
echo "idle RSS: $((rss / 1024)).$(( (rss % 1024) * 10 / 1024 )) MB at start," \
  "$((rss2 / 1024)).$(( (rss2 % 1024) * 10 / 1024 )) MB after 200 requests (target ≤ 30 MB)"
