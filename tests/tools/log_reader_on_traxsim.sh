#!/usr/bin/env bash
# Runs examples/log_reader against a simulated terminal on 127.0.0.1 that drops 30% of its
# answers: the whole attendance log is read, an identification request validated, and every
# command ends.
# Usage: log_reader_on_traxsim.sh TRAXSIM LOG_READER
set -euo pipefail
traxsim="$1"
reader="$2"
source "$(dirname "$0")/traxsim_start.sh"
start_traxsim 1 --drop 0.3 --seed 7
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
# Every entry with its own record: the time and the identifier that the simulated terminal keeps
# for entry i.
for i in 0 1 2; do
  grep -qx "entry $i: operation 1 at 22122026080${i}00, id 0000000000000000123${i}" "$work/out" ||
    { echo "entry $i not read with its own record"; exit 1; }
done
! grep -q "not read" "$work/out" || { echo "an entry was not read"; exit 1; }
grep -q "^identification request" "$work/out" || { echo "no identification request"; exit 1; }
grep -q "^AccessValidation: " "$work/out" ||
  { echo "the request was not validated"; exit 1; }
grep -q "^done" "$work/out" || { echo "not done"; exit 1; }
