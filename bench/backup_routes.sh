#!/usr/bin/env bash
# Workspace export and import through the real program's routes with a large files folder (1 GiB;
# TW_BENCH_BACKUP_MIB sets another size): throughput apart from scrypt, the server's CPU time and
# its memory growth apart from scrypt. Prints figures; never fails on them.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
export TW_BINARY="${TW_BINARY:-$build/tarnwheel2}"
node "$here/backup_routes.mjs" || echo "backup_routes: did not complete"
exit 0
