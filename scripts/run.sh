#!/usr/bin/env bash
# Sets up, builds and starts traxctl, the shell for a terminal. Arguments go to traxctl.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target traxctl
exec "$build/tools/traxctl" "$@"
