#!/usr/bin/env bash
# The main job in one run: builds traxctl and traxsim, starts a simulated terminal (Model 10,
# variant 100) on a free TCP port of 127.0.0.1 and drives it through traxctl --json: open,
# set-up, firmware, a user enrolled and counted, a display text, a key and an identification
# reported by the terminal, the identification validated, close. Prints the transcript and
# exits 0 when every answer came.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ -n "${TRAXCTL:-}" && -n "${TRAXSIM:-}" ]]; then
  # Binaries given (the test suite runs the demo on its own build).
  traxctl="$TRAXCTL"
  traxsim="$TRAXSIM"
else
  source "$root/scripts/build-tools.sh"
  build_tools traxctl traxsim
  traxctl="$build/tools/traxctl"
  traxsim="$build/tools/traxsim"
fi

work="$(mktemp -d)"
sim_pid=""
ctl_pid=""
cleanup() {
  exec 7>&- 2>/dev/null || true
  if [[ -n "$ctl_pid" ]]; then kill "$ctl_pid" 2>/dev/null || true; fi
  if [[ -n "$sim_pid" ]]; then
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "demo: FAILED: $*" >&2
  echo "--- traxsim log:" >&2
  cat "$work/sim.log" >&2 || true
  exit 1
}

# The terminal: control input from a FIFO, what it shows on sim.out, its frame log on sim.log.
mkfifo "$work/sim.in"
"$traxsim" --model 10 --variant 100 --tcp 0 <"$work/sim.in" >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
exec 7>"$work/sim.in"
port=""
for _ in $(seq 50); do
  port="$(head -n1 "$work/sim.out" 2>/dev/null | sed -n 's/^127\.0\.0\.1:\([0-9]*\)$/\1/p')"
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || fail "traxsim did not start"
echo "traxsim: Model 10 variant 100 on 127.0.0.1:$port"

coproc CTL { exec "$traxctl" --json 2>"$work/ctl.err"; }
ctl_pid=$CTL_PID  # set by coproc
id=0

# A readable line for one JSON line of traxctl.
show() {
  local line="$1" name args
  if [[ "$line" == '{"event":'* ]]; then
    name="$(sed -n 's/^{"event":"\([^"]*\)".*/\1/p' <<<"$line")"
    args="$(sed -n 's/.*"args":\(\[.*\]\),"t":.*/\1/p' <<<"$line")"
    printf '  event  %s %s\n' "$name" "$args"
  else
    printf '  %s\n' "$line"
  fi
}

# Reads traxctl's lines until each of the patterns has matched a line, in any order (an
# answer event may come before the line that answers the call); 3 s at most for each line.
expect() {
  local line pending=("$@") rest p
  while ((${#pending[@]})) && IFS= read -r -t 3 line <&"${CTL[0]}"; do
    if [[ "$line" == '{"id":'* ]]; then
      local name result args
      name="$(sed -n 's/.*"call":"\([^"]*\)".*/\1/p' <<<"$line")"
      result="$(sed -n 's/.*"result":\([^,]*\),.*/\1/p' <<<"$line")"
      args="$(sed -n 's/.*"args":\(\[.*\]\)}$/\1/p' <<<"$line")"
      printf '  call   %s %s -> %s\n' "$name" "$args" "$result"
    else
      show "$line"
    fi
    rest=()
    for p in "${pending[@]}"; do [[ "$line" =~ $p ]] || rest+=("$p"); done
    pending=("${rest[@]}")
  done
  ((${#pending[@]} == 0)) || fail "no line matching ${pending[*]}"
}

# Sends one call; waits for its answer with result 0 and for the event named in the second
# argument, if any.
call() {
  local method="$1" args="$2" event="${3:-}"
  id=$((id + 1))
  printf '{"call":"%s","args":%s,"id":%d}\n' "$method" "$args" "$id" >&"${CTL[1]}"
  local patterns=("^\\{\"id\":$id,.*\"result\":(0|null)[,}]")
  [[ -z "$event" ]] || patterns+=("^\\{\"event\":\"$event\"")
  expect "${patterns[@]}"
}

# A report that the terminal sends when told on its control input, and the event it raises.
terminal() {
  local command="$1" event="$2"
  echo "  terminal> $command"
  echo "$command" >&7
  expect "^\\{\"event\":\"$event\""
}

echo "session:"
call OpenPortTCP "[\"127.0.0.1\",$port]"
call SetUpOrvantPlus "[100]" AnsHotReset
call GetFirmwareVersion "[]" AnsGetFirmwareVersion
call UserAdd '["0000001234"]' AnsUserAdd
call UserNum "[]" AnsUserNum
call WriteDisplay '["Café €5"]' AnsWriteDisplay
terminal "key 1" OnKey
terminal "idreq 1234" IdentificationRequest
call AccessValidation "[1]"
# The terminal acknowledges the verdict without an event of its own; give it a moment.
for _ in $(seq 30); do grep -q '^verdict' "$work/sim.out" && break; sleep 0.1; done
grep -q '^verdict 1' "$work/sim.out" || fail "the terminal did not take the verdict"
call ClosePort "[]"
printf '{"quit":true}\n' >&"${CTL[1]}"
wait "$ctl_pid" || true
ctl_pid=""

echo "quit" >&7
exec 7>&-
for _ in $(seq 30); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$sim_pid" 2>/dev/null && fail "traxsim did not stop"
sim_pid=""

echo "the terminal showed:"
tail -n +2 "$work/sim.out" | sed 's/^/  /'
echo "demo: OK"
