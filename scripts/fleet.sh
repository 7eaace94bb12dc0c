#!/usr/bin/env bash
# A fleet of simulated terminals and traxd on it: sets up, builds traxd and traxsim, starts
# FLEET_SIZE terminals (default 6) on free TCP ports of 127.0.0.1, some with faults (answers
# dropped or late), one that never completes a connect and one port where nothing listens,
# writes traxd's configuration and starts traxd on 127.0.0.1 (TRAXD_LISTEN, default a free
# port). Prints the address to open and runs until Ctrl+C. With FLEET_CHECK=1 it waits until
# every reachable terminal is online and its log stored, says so and stops (the test suite's
# run). The whole fleet is one traxsim process (traxsim --count); FLEET_LOG_ENTRIES gives each
# terminal that many made log entries instead of its three samples.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
size="${FLEET_SIZE:-6}"
log_entries="${FLEET_LOG_ENTRIES:-}"
entries=()
[[ -n "$log_entries" ]] && entries=(--log-entries "$log_entries")
per_terminal="${log_entries:-3}"
if [[ -n "${TRAXD:-}" && -n "${TRAXSIM:-}" ]]; then
  traxd="$TRAXD"
  traxsim="$TRAXSIM"
else
  source "$root/scripts/build-tools.sh"
  build_tools traxd traxsim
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

# The whole fleet is one traxsim, in this shell (so that the clean-up ends it): terminals 0 to
# size-1 reachable, terminal $size unreachable; its control input is a FIFO held open by this
# shell, and its first size+1 lines on standard output are the terminals' addresses.
mkfifo "$work/sim.in"
"$traxsim" --model 10 --variant 100 --count $((size + 1)) --tcp 0 --unreachable="$size" \
  "${entries[@]}" --quiet <"$work/sim.in" >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
exec {sim}>"$work/sim.in"
ports=()
for _ in $(seq 100); do
  mapfile -t ports < <(head -n $((size + 1)) "$work/sim.out" 2>/dev/null | sed -n 's/^127\.0\.0\.1://p')
  ((${#ports[@]} == size + 1)) && break
  sleep 0.1
done
if ((${#ports[@]} != size + 1)); then
  echo "fleet: traxsim did not start" >&2
  cat "$work/sim.err" >&2
  exit 1
fi
# Faults: every third terminal drops a fifth of its answers, the next one answers 150 ms late.
drop=() delay=()
for ((i = 1; i < size; i += 3)); do drop+=("$i"); done
for ((i = 2; i < size; i += 3)); do delay+=("$i"); done
((${#drop[@]})) && echo "@$(IFS=,; echo "${drop[*]}") drop 0.2" >&"$sim"
((${#delay[@]})) && echo "@$(IFS=,; echo "${delay[*]}") delay 150" >&"$sim"

terminals=()
for ((i = 0; i < size; i++)); do
  terminals+=("{\"name\": \"sim-$((i + 1))\", \"link\": \"tcp://127.0.0.1:${ports[$i]}\", \"model\": \"OrvantPlus\", \"variant\": 100, \"logPollSeconds\": 5}")
done
reachable=$size
terminals+=("{\"name\": \"unreachable\", \"link\": \"tcp://127.0.0.1:${ports[$size]}\", \"model\": \"OrvantPlus\", \"variant\": 100}")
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
       grep -q "^traxd_log_entries_stored_total $((reachable * per_terminal))\$" <<<"$metrics"; then
      echo "fleet: all $reachable reachable terminals online, $((reachable * per_terminal)) log entries stored"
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
