#!/usr/bin/env bash
# Installs the build into a prefix whose path holds spaces, then builds and runs a consumer
# against it with g++ and with clang++ at their default standards, through find_package and
# through pkg-config; builds the examples on their own against the install and runs them
# against simulated terminals.
# Usage: run.sh BUILD_DIR WORK_DIR [EXTRA_CXX_FLAGS [TRAXSIM]]
set -euo pipefail
build="$1"
work="$2"
flags="${3:-}"
traxsim="${4:-}"
here="$(cd "$(dirname "$0")" && pwd)"
prefix="$work/install dir with spaces"
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >/dev/null

# Nothing generic on the consumer's include path: only the PrTRAXIUMctl folder, with no
# internal header in it.
test "$(ls "$prefix/include")" = PrTRAXIUMctl
for internal in control/core.h link/queue.h link/receiver.h; do
  test ! -e "$prefix/include/PrTRAXIUMctl/$internal"
done
test -f "$prefix/share/doc/PrTRAXIUMctl/LICENSE"

compilers=(g++)
# The sanitizers' run-times of two compilers do not mix: clang only for a plain build.
if [[ -z $flags ]] && command -v clang++ >/dev/null; then compilers+=(clang++); fi
for cxx in "${compilers[@]}"; do
  echo "== find_package, $cxx"
  cmake -S "$here/consumer" -B "$work/consumer build $cxx" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  cmake --build "$work/consumer build $cxx" >/dev/null
  "$work/consumer build $cxx/consumer"

  echo "== pkg-config, $cxx"
  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
  # pkg-config escapes the blanks of a path with backslashes: let the shell read them. No
  # -std: the compiler's default, then the standard the headers need.
  eval "pc_flags=($(pkg-config --cflags --libs PrTRAXIUMctl))"
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 $flags "$here/consumer/main.cpp" "${pc_flags[@]}" -o "$work/consumer-pc"
  "$work/consumer-pc"
done

echo "== the README's host programs against the install"
# Every C++ block of the README that is a whole program for this platform (it includes the
# library's header and Asio's, and has a main) builds as it stands.
awk -v dir="$work" '
  /^```cpp$/ { n++; file = dir "/readme-" n ".cpp"; inside = 1; text = ""; next }
  /^```$/ && inside {
    inside = 0
    if (text ~ /^#include <PrTRAXIUMctl\/TRAXIUMctl.h>\n#include <asio.hpp>/ && text ~ /int main\(/)
      printf "%s", text > file
    next
  }
  inside { text = text $0 "\n" }
' "$here/../../README.md"
programs=("$work"/readme-*.cpp)
test -f "${programs[0]}"  # the README shows at least one
eval "pc_flags=($(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs PrTRAXIUMctl))"
for program in "${programs[@]}"; do
  # shellcheck disable=SC2086
  g++ -std=c++20 -Wall -Wextra -Werror $flags "$program" "${pc_flags[@]}" -o "${program%.cpp}"
done
echo "${#programs[@]} README programs built"

echo "== the examples on their own against the install"
cmake -S "$here/../../examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/examples" >/dev/null
if [[ -n $traxsim ]]; then
  bash "$here/../tools/example_on_traxsim.sh" "$traxsim" "$work/examples/several_terminals"
fi
