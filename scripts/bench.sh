#!/usr/bin/env bash
# Builds the benchmarks in Release, runs them all and prints one markdown table per system in
# which every figure stands beside its reference or target from the same run.
#
#   bash scripts/bench.sh [--write] [--linux] [--windows] [--traxd] [--traxd-pg]
#
# --write also writes bench/RESULTS.md (machine, date, table of each system measured; the
# section of a system not measured stays as it was). --linux: the Linux rows; --windows: the
# Windows rows, the 64-bit and the 32-bit build under Wine; --traxd: the rows of traxd on
# simulated fleets of 1000 terminals (about two minutes) and those of traxd on PostgreSQL (a
# server of its own: the log store and the takeover, about a minute); --traxd-pg: the
# PostgreSQL rows only; any of them together, all of them when none is given. BUILD_DIR chooses
# the Linux build folder (build/bench by default), WINDOWS_BUILD_DIR the Windows one
# (build/bench-windows, with its own Wine prefix), JOBS the build's parallel jobs, BENCH_OUT a
# folder that keeps each benchmark's JSON. Takes a few minutes (the Windows rows about two,
# after their builds); the benchmarks talk to a terminal process on 127.0.0.1 and a
# pseudo-terminal only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/windows-env.sh
source "$root/scripts/windows-env.sh"
write=0
linux=0
windows=0
traxd=0
traxd_pg=0
for arg in "$@"; do
  case "$arg" in
    --write) write=1 ;;
    --linux) linux=1 ;;
    --windows) windows=1 ;;
    --traxd) traxd=1 traxd_pg=1 ;;
    --traxd-pg) traxd_pg=1 ;;
    -h | --help)
      sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "bench.sh: unknown argument $arg (try --help)" >&2
      exit 2
      ;;
  esac
done
((linux || windows || traxd || traxd_pg)) || linux=1 windows=1 traxd=1 traxd_pg=1
jobs="${JOBS:-$(nproc)}"

# The Linux build: the Linux benchmarks and the terminal that the Windows rows talk to as well.
if ((linux)); then
  bash "$root/scripts/setup.sh" valgrind python3 >&2
else
  bash "$root/scripts/setup.sh" python3 >&2
fi
build="${BUILD_DIR:-$root/build/bench}"
# The commit built, and whether the library's sources differed from it.
rev="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [[ -n "$(git -C "$root" status --porcelain -- control link terminal records fingerprint \
           platform com 2>/dev/null)" ]]; then
  rev="$rev with local changes to the library"
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTRAX_WERROR=OFF \
      -DTRAX_BENCHMARKS=ON >/dev/null
targets=(trax_bench_terminal)
((linux)) && targets+=(trax_bench trax_bench_link)
((traxd || traxd_pg)) && targets+=(traxd traxsim)
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >&2
bin="$build/bench"
link=("$bin/trax_bench_link" --terminal "$bin/trax_bench_terminal")
# Client and terminal each on a CPU of their own: the round trips then cross the same two cores
# every time, which steadies the figures a lot on a busy or virtual machine.
pinned=("${link[@]}" --pin)
# BENCH_OUT: a folder that keeps the run's outputs (the JSON of each benchmark) for table.py.
if [[ -n ${BENCH_OUT:-} ]]; then
  out="$BENCH_OUT"
  mkdir -p "$out"
  cleanup=(:)
else
  out="$(mktemp -d)"
  cleanup=('rm -rf "$out"')
fi
trap 'eval "${cleanup[@]/%/;}"' EXIT
start=$SECONDS
step() { echo "== $((SECONDS - start)) s: $*" >&2; }

linux_rows() {
  step "receiver and builder"
  "$bin/trax_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/receiver.json" --benchmark_out_format=json >/dev/null

  for kind in tcp udp pty; do
    step "round trips over $kind"
    "${pinned[@]}" --link "$kind" --count 10000 --warmup 1000 --repeat 5 \
      >"$out/roundtrip-$kind.json"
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
}

# ------------------------------------------------------------------------- Windows, under Wine

# The CPUs the processes of a Windows round trip are pinned to: the program, the terminal and
# the Wine server (through which every socket call and window message of the program passes),
# each on one of its own when there are three; nothing pinned otherwise.
cpus=()
read_cpus() {
  local list
  list=$(taskset -pc $$ | sed 's/.*: //')
  for part in ${list//,/ }; do
    if [[ $part == *-* ]]; then
      for ((c = ${part%-*}; c <= ${part#*-}; c++)); do cpus+=("$c"); done
    else
      cpus+=("$part")
    fi
  done
  ((${#cpus[@]} >= 3)) || cpus=()
}
on_cpu() {  # on_cpu INDEX COMMAND...: the command on the INDEXth allowed CPU
  local i=$1
  shift
  if ((${#cpus[@]})); then taskset -c "${cpus[$i]}" "$@"; else "$@"; fi
}

windows_rows() {
  windows_install
  local wbuild="${WINDOWS_BUILD_DIR:-$root/build/bench-windows}"
  windows_environment "$wbuild/wineprefix"
  mkdir -p "$wbuild"
  wineserver -k 2>/dev/null || true  # one left by an earlier run that was cut short
  [[ -f $WINEPREFIX/drive_c/windows/syswow64/regsvr32.exe ]] ||
    step "a Wine prefix (once, about ten seconds)"
  windows_prefix
  read_cpus
  # One Wine server for the run, in the foreground of a job of ours (its CPU time is read
  # beside each figure); its services started with no output of ours open.
  on_cpu_exec 2 wineserver -f -p >/dev/null 2>&1 &
  local server=$!
  cleanup+=('wineserver -k 2>/dev/null || true')
  wine64 cmd.exe /c exit >/dev/null 2>&1 || true

  # Both builds at once, each with half the jobs: the program, and the component it calls.
  step "the 64-bit and the 32-bit Windows builds"
  local half=$(((jobs + 1) / 2)) pids=() dirs=() t
  for t in x86_64:win64 i686:win32; do
    local dir="$wbuild/${t#*:}" toolchain="$root/cmake/mingw-w64-${t%%:*}.cmake"
    dirs+=("$dir")
    {
      cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTRAX_COM=ON -DTRAX_BENCHMARKS=ON \
            -DTRAX_WERROR=OFF >/dev/null &&
        cmake --build "$dir" -j"$half" --target trax_bench_windows PrTRAXIUMctl_com
    } >"$dir.log" 2>&1 &
    pids+=($!)
  done
  local i
  for i in 0 1; do
    wait "${pids[$i]}" || { tail -40 "${dirs[$i]}.log" >&2; return 1; }
  done

  local bits wine exe
  for bits in 64 32; do
    wine=wine dir="$wbuild/win32"
    [[ $bits == 64 ]] && wine=wine64 dir="$wbuild/win64"
    exe=("$wine" "$dir/bench/trax_bench_windows.exe" --server-pid "$server")
    mkdir -p "$out/windows-$bits"
    local kind
    for kind in tcp udp; do
      step "Windows $bits-bit: round trips over $kind"
      with_terminal "--$kind" on_cpu 0 "${exe[@]}" --link "$kind" --count 3000 --warmup 300 \
        --repeat 5 >"$out/windows-$bits/roundtrip-$kind.json"
    done
    # The idle CPU is counted in ticks of 10 ms: 8 s of it tell an eighth of a percent.
    local n idle
    for n in 1 1000; do
      idle=$((n == 1 ? 2 : 8))
      step "Windows $bits-bit: $n controls on one message loop (2 s busy, $idle s idle)"
      with_terminal --tcp on_cpu 0 "${exe[@]}" --scale "$n" --busy-seconds 2 \
        --idle-seconds "$idle" >"$out/windows-$bits/scale-$n.json"
    done
    step "Windows $bits-bit: calls through IDispatch and the C++ API"
    on_cpu 0 "${exe[@]}" --com "Z:${dir//\//\\}\\com\\PrTRAXIUMctl.dll" --call-seconds 0.2 \
      --repeat 5 >"$out/windows-$bits/com.json"
  done
  printf '{"wine": "%s", "compiler": "%s", "pinned": %s}\n' "$(wine64 --version)" \
    "$(x86_64-w64-mingw32-g++-posix -dumpfullversion)" \
    "$( ((${#cpus[@]})) && echo true || echo false)" >"$out/windows.json"
  wineserver -k 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}

# with_terminal MODE COMMAND...: runs the command with --port P of a trax_bench_terminal of
# this system (on the second pinned CPU), which ends with it.
with_terminal() {
  local mode=$1 port rc=0
  shift
  coproc terminal { on_cpu_exec 1 "$bin/trax_bench_terminal" "$mode"; }
  read -r -t 10 port <&"${terminal[0]}" || { echo "the terminal printed no port" >&2; return 1; }
  "$@" --port "$port" || rc=$?
  kill "$terminal_PID" 2>/dev/null || true
  wait "$terminal_PID" 2>/dev/null || true
  return $rc
}
on_cpu_exec() {
  local i=$1
  shift
  if ((${#cpus[@]})); then exec taskset -c "${cpus[$i]}" "$@"; else exec "$@"; fi
}

# ------------------------------------------------------------------------------------ traxd

# Not pinned: traxd's loop, its HTTP threads and its SQLite writes run on as many CPUs as they
# take (pinned to two, its log store ran at half the rate on this machine); the load average
# beside the figures tells how busy the machine was.
traxd_rows() {
  step "traxd: 1000 simulated terminals, 100 unreachable; events, calls, log store (about 2 min)"
  python3 "$root/bench/traxd_bench.py" --traxd "$build/tools/traxd/traxd" \
    --traxsim "$build/tools/traxsim" >"$out/traxd.json"
}

traxd_pg_rows() {
  step "traxd on PostgreSQL: log store, three instances and a takeover (about a minute)"
  python3 "$root/bench/traxd_bench.py" --postgres --traxd "$build/tools/traxd/traxd" \
    --traxsim "$build/tools/traxsim" >"$out/traxd_pg.json"
}

# Not in a condition: there a failing step would not end the script (set -e).
if ((linux)); then linux_rows; fi
if ((windows)); then windows_rows; fi
if ((traxd)); then traxd_rows; fi
if ((traxd_pg)); then traxd_pg_rows; fi

echo >&2
parts=()
((linux)) && parts+=(linux)
((windows)) && parts+=(windows)
((traxd)) && parts+=(traxd)
((traxd_pg)) && parts+=(traxd-pg)
results=()
((write)) && results=(--results "$root/bench/RESULTS.md" --revision "commit $rev")
python3 "$root/bench/table.py" "$out" --parts "$(IFS=,; echo "${parts[*]}")" "${results[@]}"
