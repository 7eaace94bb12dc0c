#!/usr/bin/env bash
# Runs examples/several_terminals against two simulated terminals on 127.0.0.1.
# Usage: example_on_traxsim.sh TRAXSIM EXAMPLE
set -euo pipefail
traxsim="$1"
example="$2"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
targets=()
for n in 1 2; do
  mkfifo "$work/in$n"
  "$traxsim" --model 10 --variant 100 --tcp 0 <"$work/in$n" >"$work/out$n" 2>/dev/null &
  pids+=($!)
  exec {fd}>"$work/in$n"
  for _ in $(seq 50); do
    t="$(head -n1 "$work/out$n" 2>/dev/null || true)"
    [[ "$t" == 127.0.0.1:* ]] && break
    sleep 0.1
  done
  [[ "$t" == 127.0.0.1:* ]] || { echo "traxsim $n did not start"; exit 1; }
  targets+=("$t")
done
out="$("$example" "${targets[@]}")"
echo "$out"
# Both terminals enrolled the user and gave their log.
for t in "${targets[@]}"; do
  grep -q "^\[$t\] AnsUserAdd 0" <<<"$out" || { echo "no AnsUserAdd from $t"; exit 1; }
  grep -q "^\[$t\] AnsGetTALogCount" <<<"$out" || { echo "no log count from $t"; exit 1; }
  grep -q "^\[$t\] AnsGetTALog2" <<<"$out" || { echo "no log entry from $t"; exit 1; }
  grep -q "^\[$t\] done" <<<"$out" || { echo "$t not done"; exit 1; }
done
