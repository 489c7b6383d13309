#!/usr/bin/env bash
# GET /agent/schema with a real agent token: latency on one keep-alive connection (target p50
# ≤ 1 ms). The token comes from the workbench the way a user gets one. Bounded in time
# (DURATION, default 5 s). Prints figures; never fails on them.
set -euo pipefail
build="${1:-build}"
bin="${TW_BINARY:-$build/tarnwheel2}"
duration="${DURATION:-5s}"
if ! command -v wrk >/dev/null; then
  echo "agent schema: wrk is not installed (tools/setup.sh installs it)"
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

cookie="$(curl -s -o /dev/null -D - "$link" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \(tw2_session=[0-9a-f]*\).*/\1/p')"
token="$(curl -s -H "Cookie: $cookie" "http://$host/api/agent/config" | sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p')"
if [ -z "$token" ]; then
  echo "agent schema: no agent token from the workbench"
  exit 1
fi
url="http://$host/agent/schema"
bytes="$(curl -s -H "Authorization: Bearer $token" "$url" | wc -c)"

cat >"$tmp/schema.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
local other = 0
response = function(status, headers, body)
  if status ~= 200 then other = other + 1 end
end
done = function(summary, latency, requests)
  io.write(string.format("agent schema: %d requests, %.0f/s, p50 %.3f ms, p99 %.3f ms, errors %d, non-200 %d\n",
    summary.requests, summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status + summary.errors.timeout,
    other))
end
LUA
wrk -t1 -c1 -d1s -s "$tmp/schema.lua" "$url" >/dev/null
wrk -t1 -c1 -d"$duration" -s "$tmp/schema.lua" "$url" | grep '^agent schema' |
  sed "s/^agent schema:/agent schema (${bytes} bytes, one connection, target p50 ≤ 1 ms):/"
