#!/usr/bin/env bash
# The workbench's state poll answered 304: p99 latency under 64 concurrent keep-alive
# connections (target ≤ 1 ms), errors, and the server's memory before and after. Bounded in
# time (DURATION, default 10 s). Prints figures; never fails on them.
set -euo pipefail
build="${1:-build}"
bin="${TW_BINARY:-$build/tarnwheel2}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
if ! command -v wrk >/dev/null; then
  echo "state poll: wrk is not installed (tools/setup.sh installs it)"
  exit 0
fi
tmp="$(mktemp -d)"
trap 'kill -INT "${pid:-0}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
mkdir -p "$XDG_CONFIG_HOME"

coproc Q { exec "$bin" --no-open --port 0 --data "$tmp/ws" 2>/dev/null; }
pid=$Q_PID
read -r _title <&"${Q[0]}"
read -r link <&"${Q[0]}"
host="${link#http://}"
host="${host%%/*}"

# The session cookie from the launch link, then the board's current tag.
cookie="$(curl -s -o /dev/null -D - "$link" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \(tw2_session=[0-9a-f]*\).*/\1/p')"
url="http://$host/api/state?view=board"
tag="$(curl -s -o /dev/null -D - -H "Cookie: $cookie" "$url" | tr -d '\r' | sed -n 's/^[Ee][Tt]ag: //p')"
if [ -z "$cookie" ] || [ -z "$tag" ]; then
  echo "state poll: no session or no change tag (is the state route wired?)"
  exit 1
fi

cat >"$tmp/poll.lua" <<LUA
wrk.headers["Cookie"] = "$cookie"
wrk.headers["If-None-Match"] = '$tag'
local other = 0
response = function(status, headers, body)
  if status ~= 304 then other = other + 1 end
end
done = function(summary, latency, requests)
  io.write(string.format("state poll 304: %d requests, %.0f/s, p50 %.3f ms, p99 %.3f ms, max %.3f ms, errors %d, non-304 %d\n",
    summary.requests, summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status + summary.errors.timeout,
    other))
end
LUA
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
# A short warm-up so that every connection thread exists before memory is taken.
wrk -t2 -c"$connections" -d2s -s "$tmp/poll.lua" "$url" >/dev/null
before=$(rss)
wrk -t2 -c"$connections" -d"$duration" -s "$tmp/poll.lua" "$url" | grep '^state poll' | sed "s/^state poll 304:/state poll 304, ${connections} connections:/"
after=$(rss)
# The service time alone: one connection, no queueing behind others.
wrk -t1 -c1 -d"$duration" -s "$tmp/poll.lua" "$url" | grep '^state poll' | sed 's/^state poll 304:/state poll 304, one connection:/'
echo "state poll memory: $((before / 1024)) MB RSS before, $((after / 1024)) MB after" \
  "(${connections} connections, target p99 ≤ 1 ms)"
