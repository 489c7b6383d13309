#!/usr/bin/env bash
# Webhook deliveries against the real program: latency of the 202 answer and of a delivery to
# its run's first checkpoint (p50, target ≤ 5 ms), then a paced load with distinct delivery keys
# (RATE per second for DURATION seconds, default 200 for 10): accepted, lost, doubled, memory.
# Prints figures; never fails on them.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
export TW_BINARY="${TW_BINARY:-$build/tarnwheel2}"
exec node "$here/webhook_delivery.mjs"
