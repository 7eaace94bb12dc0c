#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each for SECONDS (default 60)
# on a scratch copy of its seed corpus. Fails on the first finding; the reproducer is left in
# build/fuzz/findings/<target>/.
#   scripts/fuzz.sh [SECONDS]     (TRAX_FUZZ_BUILD_DIR chooses another build directory)
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TRAX_FUZZ_BUILD_DIR:-$root/build/fuzz}

# The build dependencies, with clang and its fuzzer runtime, from Debian's packages.
bash "$root/scripts/setup.sh" clang-14 libclang-rt-14-dev
cxx=$(command -v clang++-14 || command -v clang++)

targets=(receive datagram fingerprint surface)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DTRAX_FUZZ=ON -DBUILD_TESTING=OFF -DTRAX_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

status=0
for t in "${targets[@]}"; do
  work=$build/work/$t
  findings=$build/findings/$t
  rm -rf "$work" "$findings"
  mkdir -p "$work" "$findings"
  # Never into the committed corpus: a copy grows instead.
  cp "$root/fuzz/corpus/$t/"* "$work/"
  echo "== $t: ${seconds}s"
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -dict="$root/fuzz/$t.dict" -artifact_prefix="$findings/" -print_final_stats=1 \
      "$work" >"$build/findings/$t.log" 2>&1; then
    echo "!! $t: finding, see $build/findings/$t.log and $findings/" >&2
    tail -n 40 "$build/findings/$t.log" >&2
    status=1
  else
    grep -E '^(stat::number_of_executed_units|Done)' "$build/findings/$t.log" || true
  fi
done
exit $status
