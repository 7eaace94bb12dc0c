#!/usr/bin/env bash
# Installs the build into a prefix whose path holds spaces, then builds and runs a consumer
# against it, once through find_package and once through pkg-config.
# Usage: run.sh BUILD_DIR WORK_DIR [EXTRA_CXX_FLAGS]
set -euo pipefail
build="$1"
work="$2"
flags="${3:-}"
here="$(cd "$(dirname "$0")" && pwd)"
prefix="$work/install dir with spaces"
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >/dev/null

echo "== find_package"
cmake -S "$here/consumer" -B "$work/consumer build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/consumer build" >/dev/null
"$work/consumer build/consumer"

echo "== pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# pkg-config escapes the blanks of a path with backslashes: let the shell read them.
eval "pc_flags=($(pkg-config --cflags --libs PrTRAXIUMctl))"
# shellcheck disable=SC2086
c++ $flags "$here/consumer/main.cpp" "${pc_flags[@]}" -o "$work/consumer-pc"
"$work/consumer-pc"
