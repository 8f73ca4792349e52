#!/bin/bash
# The simulated card without --root at each end it sees: a stop signal
# (SIGHUP, SIGINT, SIGQUIT, SIGTERM) while its modules run, which ends it
# with 0, the reboot (status 86) that an FPGA which stops answering ends
# in, and the bring-up's fatal exit (status 1). Each time the file root it
# made below TMPDIR is gone once it has ended. A hangup its parent ignores
# (nohup) leaves it running.
#   ends_run.sh DIR APP STUCK_FPGA_MODEL [EMULATOR ARGS...]
set -u
dir=$1 app=$2 stuck=$3
shift 3
emulator=("$@")
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# Waits up to $3 seconds of real time for process $1 to end; its status in $status.
wait_end() {
  local pid=$1 what=$2 i
  for ((i = 0; i < $3 * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$what: still running after $3 s"
    kill -KILL "$pid"
  fi
  wait "$pid"
  status=$?
}

# Runs the card with TMPDIR=$dir/$1 in the background, signals as $2 sets
# them for env (a background job of a script ignores SIGINT and SIGQUIT);
# the rest: its arguments.
start() {
  local name=$1 signals=$2
  shift 2
  # The log goes too: a wait must not find the last run's lines in it.
  rm -rf "${dir:?}/$name" "$dir/$name.log" && mkdir -p "$dir/$name"
  TMPDIR="$dir/$name" env "$signals" "${emulator[@]}" "$app" --sim "$@" >"$dir/$name.log" 2>&1 &
  pid=$!
}

# Waits until run $1's log holds $2 (or it ended).
wait_line() {
  local i
  for ((i = 0; i < 1200; i++)); do
    grep -q "$2" "$dir/$1.log" && return
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "$1: no '$2' in its log"
}

# Waits until the card's modules run (or it ended).
wait_modules() { wait_line "$1" "start at 15 priority"; }

# What run $1 must leave: status $2, its root announced and gone, no sanitizer report.
check() {
  local name=$1 want=$2 was=$failed
  failed=0
  [ "$status" = "$want" ] || fail "$name: ended with $status, not $want"
  grep -q "the card's files are below $dir/$name/app_r582-root-" "$dir/$name.log" ||
    fail "$name: no file root of its own announced"
  [ -z "$(ls -A "$dir/$name")" ] || fail "$name: left $(ls -A "$dir/$name")"
  ! grep -q -E "Sanitizer|runtime error" "$dir/$name.log" || fail "$name: sanitizer report"
  if [ $failed = 0 ]; then
    echo "$name: status $status, its own root gone"
  else
    tail -n 20 "$dir/$name.log"
  fi
  ((failed |= was))
}

for sig in HUP INT QUIT TERM; do
  start "$sig" --default-signal --scale 10
  wait_modules "$sig"
  kill -"$sig" "$pid"
  wait_end "$pid" "$sig" 120
  check "$sig" 0
done

start nohup --ignore-signal=HUP --scale 10
wait_modules nohup
kill -HUP "$pid"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "nohup: a hangup it was to ignore ended it"
kill -TERM "$pid"
wait_end "$pid" nohup 120
check nohup 0

"${emulator[@]}" "$stuck" "$dir/stuck.fpga" || fail "no model file made"
start reboot --default-signal --fpga-model "$dir/stuck.fpga" --scale 25
wait_end "$pid" "reboot" 180
grep -q "fpga death, after 30s, reboot" "$dir/reboot.log" || fail "reboot: the FPGA's death was not seen"
check reboot 86

# The scripted chassis has the chips brought up, on a boot ini the bring-up
# cannot parse: written over once the card has installed it (before it
# logs its start), seconds before the chassis gets the chips that far.
start bringup --default-signal --chassis --scale 1
wait_line bringup "app_r582 starting"
root=$(sed -n "s/.*the card's files are below \(.*\), removed at exit/\1/p" "$dir/bringup.log")
[ -n "$root" ] && printf 'not a boot ini\n' >"$root/opt/autorun/dud/dx/boot_r12_xcode_1733.ini" ||
  fail "bringup: no file root announced"
wait_end "$pid" bringup 180
grep -q "MCL ERRORS" "$dir/bringup.log" || fail "bringup: the bring-up's fatal exit was not seen"
check bringup 1
exit $failed
