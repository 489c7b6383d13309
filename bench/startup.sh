#!/usr/bin/env bash
# Start-up to the launch link on an empty workspace (target ≤ 100 ms) and idle memory of the
# server (target ≤ 30 MB RSS). Prints figures; never fails on them.
set -euo pipefail
build="${1:-build}"
bin="${TW_BINARY:-$build/tarnwheel2}"
runs="${RUNS:-20}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# The file vault and other per-user things stay out of the real configuration folder.
export XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
mkdir -p "$XDG_CONFIG_HOME"

# Time from starting the program until its launch link line has been read, each run on a fresh
# (empty) workspace folder; node measures it to avoid counting helper processes.
BIN="$bin" RUNS="$runs" TMP="$tmp" node --input-type=module -e '
import { spawn } from "node:child_process";
const { BIN, RUNS, TMP } = process.env;
const times = [];
for (let i = 0; i < Number(RUNS); i++) {
  const t0 = process.hrtime.bigint();
  const child = spawn(BIN, ["--no-open", "--port", "0", "--data", `${TMP}/ws${i}`],
    { stdio: ["ignore", "pipe", "ignore"] });
  let out = "";
  await new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => {
      out += d;
      if (out.split("\n").length > 2) resolve();
    });
    child.on("exit", () => reject(new Error("exited early: " + out)));
  });
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  child.kill("SIGINT");
  await new Promise((r) => child.on("exit", r));
}
times.sort((a, b) => a - b);
const f = (x) => x.toFixed(1);
console.log(`start-up to launch link, empty workspace (${times.length} runs): median ` +
  `${f(times[times.length >> 1])} ms, min ${f(times[0])} ms, max ${f(times.at(-1))} ms (target ≤ 100 ms)`);
'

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
