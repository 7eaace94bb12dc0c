# Sourced by the scripts that run an example against simulated terminals: a work folder that
# goes with the script, and start_traxsim, which starts one traxsim on a free TCP port of
# 127.0.0.1 with its control input on a FIFO.
#   start_traxsim NAME [TRAXSIM OPTIONS...]  -> sets target (127.0.0.1:PORT) and opens the
#   FIFO for writing as file descriptor $fd (control lines: echo "idreq 1234" >&"$fd")
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

start_traxsim() {
  local name="$1"
  shift
  mkfifo "$work/in$name"
  "$traxsim" --model 10 --variant 100 --tcp 0 "$@" <"$work/in$name" >"$work/out$name" 2>/dev/null &
  pids+=($!)
  exec {fd}>"$work/in$name"
  for _ in $(seq 50); do
    target="$(head -n1 "$work/out$name" 2>/dev/null || true)"
    [[ "$target" == 127.0.0.1:* ]] && return 0
    sleep 0.1
  done
  echo "traxsim $name did not start"
  exit 1
}
