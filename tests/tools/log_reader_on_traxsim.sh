#!/usr/bin/env bash
# Runs examples/log_reader against a simulated terminal on 127.0.0.1 that drops 30% of its
# answers: the whole attendance log is read, an identification request validated, and every
# command ends.
# Usage: log_reader_on_traxsim.sh TRAXSIM LOG_READER
set -euo pipefail
traxsim="$1"
reader="$2"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/in"
"$traxsim" --model 10 --variant 100 --tcp 0 --drop 0.3 --seed 7 <"$work/in" >"$work/sim" 2>/dev/null &
pids+=($!)
exec {fd}>"$work/in"
for _ in $(seq 50); do
  target="$(head -n1 "$work/sim" 2>/dev/null || true)"
  [[ "$target" == 127.0.0.1:* ]] && break
  sleep 0.1
done
[[ "$target" == 127.0.0.1:* ]] || { echo "traxsim did not start"; exit 1; }
"$reader" "$target" 10 >"$work/out" &
reader_pid=$!
pids+=($reader_pid)
# The log read, the terminal reports an identification request.
for _ in $(seq 300); do
  grep -q "^waiting for an identification request" "$work/out" && break
  sleep 0.1
done
echo "idreq 1234" >&"$fd"
status=0
wait "$reader_pid" || status=$?
cat "$work/out"
[[ $status -eq 0 ]] || { echo "log_reader failed ($status)"; exit 1; }
grep -q "^3 entries" "$work/out" || { echo "no log count"; exit 1; }
[[ "$(grep -c '^GetTALog: AnsGetTALog1' "$work/out")" -eq 3 ]] || { echo "not every entry read"; exit 1; }
grep -q "^identification request" "$work/out" || { echo "no identification request"; exit 1; }
grep -q "^AccessValidation: Ans\|^AccessValidation: retired" "$work/out" ||
  { echo "the request was not validated"; exit 1; }
grep -q "^done" "$work/out" || { echo "not done"; exit 1; }
