#!/usr/bin/env bash
# Builds the benchmarks in Release, runs them all and prints one markdown table in which every
# figure stands beside its reference or target from the same run.
#
#   bash scripts/bench.sh [--write]
#
# --write also writes bench/RESULTS.md (machine, date, table). BUILD_DIR chooses the build
# folder (build/bench by default). Takes a few minutes; the link benchmarks talk to a terminal
# process on 127.0.0.1 and a pseudo-terminal only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
write=0
for arg in "$@"; do
  case "$arg" in
    --write) write=1 ;;
    -h | --help)
      sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "bench.sh: unknown argument $arg (try --help)" >&2
      exit 2
      ;;
  esac
done

bash "$root/scripts/setup.sh" valgrind python3 >&2
build="${BUILD_DIR:-$root/build/bench}"
# The commit built, and whether the library's sources differed from it.
rev="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [[ -n "$(git -C "$root" status --porcelain -- control link terminal records fingerprint \
           platform 2>/dev/null)" ]]; then
  rev="$rev with local changes to the library"
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTRAX_WERROR=OFF \
      -DTRAX_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target trax_bench trax_bench_link trax_bench_terminal >&2
bin="$build/bench"
link=("$bin/trax_bench_link" --terminal "$bin/trax_bench_terminal")
# Client and terminal each on a CPU of their own: the round trips then cross the same two cores
# every time, which steadies the figures a lot on a busy or virtual machine.
pinned=("${link[@]}" --pin)
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
step() { echo "== $*" >&2; }

step "receiver and builder"
"$bin/trax_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/receiver.json" --benchmark_out_format=json >/dev/null

for kind in tcp udp pty; do
  step "round trips over $kind"
  "${pinned[@]}" --link "$kind" --count 10000 --warmup 1000 --repeat 5 >"$out/roundtrip-$kind.json"
done

step "callgrind, TCP round trips"
n1=2000 n2=12000
# ir COUNT [--bare-asio]: the client's instructions for COUNT round trips.
ir() {
  local tag="$1${2:-}"
  valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$tag" "${link[@]}" --link tcp \
    --count "$1" --no-latency ${2:-} >/dev/null 2>"$out/valgrind.$tag.log" ||
    { cat "$out/valgrind.$tag.log" >&2; return 1; }
  awk '/^summary:/ {print $2; exit}' "$out/callgrind.$tag"
}
ir1=$(ir $n1)
ir2=$(ir $n2)
bare1=$(ir $n1 --bare-asio)
bare2=$(ir $n2 --bare-asio)
free1=$(ir $n1 --lock-free)
free2=$(ir $n2 --lock-free)
printf '{"n1": %d, "ir1": %d, "n2": %d, "ir2": %d, "bare1": %d, "bare2": %d, "free1": %d, "free2": %d}\n' \
  $n1 "$ir1" $n2 "$ir2" "$bare1" "$bare2" "$free1" "$free2" >"$out/callgrind.json"

for n in 1 10 100 1000; do
  step "scale: $n controls (3 s busy, 10 s idle)"
  "${pinned[@]}" --scale "$n" --busy-seconds 3 --idle-seconds 10 >"$out/scale-$n.json"
done

step "opens: 1000 controls at once, 100 of them against silent listeners (about 15 s)"
# 3 repeats with the async opens and a time-out of 10 ticks (1 s); then the blocking opens in
# turn once, whose nested waits take one time-out per silent listener: there 1 tick (0.1 s).
"${pinned[@]}" --opens 1000 --silent 100 --timeout-ticks 10 --repeat 3 --nested-ticks 1 \
  >"$out/opens.json"

echo >&2
results=()
((write)) && results=(--results "$root/bench/RESULTS.md" --revision "commit $rev")
python3 "$root/bench/table.py" "$out" "${results[@]}"
