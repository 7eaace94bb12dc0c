#!/usr/bin/env bash
# A fleet of simulated terminals and traxd on it: sets up, builds traxd and traxsim, starts
# FLEET_SIZE terminals (default 6) on free TCP ports of 127.0.0.1, some with faults (answers
# dropped or late), one that never completes a connect and one port where nothing listens,
# writes traxd's configuration and starts traxd on 127.0.0.1 (TRAXD_LISTEN, default a free
# port). Prints the address to open and runs until Ctrl+C. With FLEET_CHECK=1 it waits until
# every reachable terminal is online and its log stored, says so and stops (the test suite's
# run). Each terminal is a traxsim process of its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
size="${FLEET_SIZE:-6}"
if [[ -n "${TRAXD:-}" && -n "${TRAXSIM:-}" ]]; then
  traxd="$TRAXD"
  traxsim="$TRAXSIM"
else
  bash "$root/scripts/setup.sh"
  build="${TRAX_BUILD_DIR:-$root/build/release}"
  if [[ -f "$build/CMakeCache.txt" ]]; then
    cmake "$build" >/dev/null
  else
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j"$(nproc)" --target traxd traxsim >/dev/null
  traxd="$build/tools/traxd/traxd"
  traxsim="$build/tools/traxsim"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

# One traxsim, in this shell (so that the clean-up ends it): its port in $port once it listens.
start_sim() {
  local n="$1" line fd
  shift
  mkfifo "$work/in$n"
  "$traxsim" --model 10 --variant 100 --tcp 0 "$@" <"$work/in$n" >"$work/out$n" 2>/dev/null &
  pids+=($!)
  exec {fd}>"$work/in$n"
  for _ in $(seq 50); do
    line="$(head -n1 "$work/out$n" 2>/dev/null || true)"
    if [[ "$line" == 127.0.0.1:* ]]; then
      port="${line#127.0.0.1:}"
      return 0
    fi
    sleep 0.1
  done
  echo "fleet: traxsim $n did not start" >&2
  exit 1
}

terminals=()
reachable=0
for ((i = 1; i <= size; i++)); do
  faults=()
  ((i % 3 == 2)) && faults=(--drop 0.2)
  ((i % 3 == 0)) && faults=(--delay 150)
  start_sim "$i" "${faults[@]}"
  terminals+=("{\"name\": \"sim-$i\", \"link\": \"tcp://127.0.0.1:$port\", \"model\": \"OrvantPlus\", \"variant\": 100, \"logPollSeconds\": 5}")
  reachable=$((reachable + 1))
done
start_sim unreachable --unreachable
terminals+=("{\"name\": \"unreachable\", \"link\": \"tcp://127.0.0.1:$port\", \"model\": \"OrvantPlus\", \"variant\": 100}")
# A port where nothing listens (port 1 of 127.0.0.1 refuses the connection).
terminals+=("{\"name\": \"refused\", \"link\": \"tcp://127.0.0.1:1\", \"model\": \"OrvantPlus\", \"variant\": 100}")

{
  echo "{\"database\": \"$work/traxd.db\", \"terminals\": ["
  (IFS=,; echo "${terminals[*]}")
  echo "]}"
} >"$work/traxd.json"
"$traxd" --config "$work/traxd.json" --listen "${TRAXD_LISTEN:-127.0.0.1:0}" >"$work/traxd.out" \
  2>"$work/traxd.err" &
pids+=($!)
address=""
for _ in $(seq 100); do
  address="$(sed -n 's/^listening on //p' "$work/traxd.out" 2>/dev/null || true)"
  [[ -n "$address" ]] && break
  sleep 0.1
done
if [[ -z "$address" ]]; then
  echo "fleet: traxd did not start" >&2
  cat "$work/traxd.err" >&2
  exit 1
fi
echo "traxd serves $size simulated terminals (and two it cannot reach) on http://$address"
echo "  http://$address/api/terminals   http://$address/api/log   http://$address/api/events"
echo "  http://$address/metrics"

if [[ "${FLEET_CHECK:-0}" == 1 ]]; then
  for _ in $(seq 150); do
    metrics="$(curl -s "http://$address/metrics" || true)"
    if grep -q "^traxd_terminals{state=\"online\"} $reachable\$" <<<"$metrics" &&
       grep -q "^traxd_log_entries_stored_total $((reachable * 3))\$" <<<"$metrics"; then
      echo "fleet: all $reachable reachable terminals online, $((reachable * 3)) log entries stored"
      exit 0
    fi
    sleep 0.2
  done
  echo "fleet: FAILED: not all terminals came online with their logs" >&2
  curl -s "http://$address/api/terminals" >&2 || true
  exit 1
fi
echo "Ctrl+C stops the fleet."
wait
