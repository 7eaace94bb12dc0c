#!/usr/bin/env bash
# Runs examples/several_terminals against two simulated terminals on 127.0.0.1.
# Usage: example_on_traxsim.sh TRAXSIM EXAMPLE
set -euo pipefail
traxsim="$1"
example="$2"
source "$(dirname "$0")/traxsim_start.sh"
targets=()
for n in 1 2; do
  start_traxsim "$n"
  targets+=("$target")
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
