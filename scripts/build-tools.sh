# Sourced by the scripts that run the tools (demo.sh, fleet.sh, run.sh): sets up, and builds the
# targets given into the build of run.sh (TRAX_BUILD_DIR names another one), which it leaves in
# $build. An existing build keeps its own settings; a new one is RelWithDebInfo.
build_tools() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  bash "$root/scripts/setup.sh"
  build="${TRAX_BUILD_DIR:-$root/build/release}"
  if [[ -f "$build/CMakeCache.txt" ]]; then
    cmake "$build" >/dev/null
  else
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
}
