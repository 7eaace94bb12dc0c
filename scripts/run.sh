#!/usr/bin/env bash
# Sets up, builds and starts traxctl, the shell for a terminal. Arguments go to traxctl.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/build-tools.sh"
build_tools traxctl
exec "$build/tools/traxctl" "$@"
