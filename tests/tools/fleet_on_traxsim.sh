#!/usr/bin/env bash
# Runs examples/fleet against 50 terminals on 127.0.0.1: 40 simulated ones and 10 that never
# complete a connect. The 40 come online at once (before the first of the 10 has failed, after
# its own connect time-out), every one of them has its whole log read through typed results,
# and each of the 10 is reported offline once.
# Usage: fleet_on_traxsim.sh TRAXSIM FLEET
set -euo pipefail
traxsim="$1"
fleet="$2"
source "$(dirname "$0")/traxsim_start.sh"
online=()
offline=()
for n in $(seq 40); do
  start_traxsim "on$n"
  online+=("$target")
done
for n in $(seq 10); do
  start_traxsim "off$n" --unreachable
  offline+=("$target")
done
# Interleaved, so that the unreachable ones stand between the others.
targets=()
for i in $(seq 0 9); do
  targets+=("${offline[$i]}" "${online[@]:$((i * 4)):4}")
done
out="$("$fleet" "${targets[@]}")"
echo "$out"
first_offline=""
for t in "${offline[@]}"; do
  line="$(grep "^\[$t\] offline at " <<<"$out")" || { echo "$t not reported offline"; exit 1; }
  ms="$(sed -E 's/.* at ([0-9]+) ms.*/\1/' <<<"$line")"
  ((ms >= 1800)) || { echo "$t failed before its own time-out ($ms ms)"; exit 1; }
  [[ -z "$first_offline" || $ms -lt $first_offline ]] && first_offline=$ms
done
for t in "${online[@]}"; do
  line="$(grep "^\[$t\] online at " <<<"$out")" || { echo "$t did not come online"; exit 1; }
  ms="$(sed -E 's/.* at ([0-9]+) ms.*/\1/' <<<"$line")"
  ((ms < first_offline)) || { echo "$t came online at $ms ms, after an offline one failed"; exit 1; }
  grep -q "^\[$t\] 3 of 3 entries read" <<<"$out" || { echo "$t: not every entry read"; exit 1; }
  for i in 0 1 2; do
    grep -q "^\[$t\] entry $i: operation 1 at 22122026080${i}00, id 0000000000000000123${i}$" \
      <<<"$out" || { echo "$t: entry $i not read with its own record"; exit 1; }
  done
done
grep -q "^40 of 50 terminals served$" <<<"$out" || { echo "not 40 served"; exit 1; }
