#!/usr/bin/env bash
# Sets up, builds and runs every test. TRAX_SANITIZE=ON builds with AddressSanitizer and
# UndefinedBehaviorSanitizer; BUILD_DIR chooses the build folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
sanitize="${TRAX_SANITIZE:-OFF}"
build="${BUILD_DIR:-$root/build/$([[ $sanitize == ON ]] && echo asan || echo release)}"
type=$([[ $sanitize == ON ]] && echo Debug || echo RelWithDebInfo)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$type" -DTRAX_SANITIZE="$sanitize" \
      -DTRAX_WERROR="${TRAX_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 300
