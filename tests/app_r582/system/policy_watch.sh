#!/bin/bash
# Runs a command and looks at the scheduling class of each of its threads
# every 200 ms; tells the most real-time (FIFO or round-robin) threads seen
# at once and ends with the command's status.
#   policy_watch.sh COMMAND ARGS...
"$@" &
pid=$!
most=0
while kill -0 "$pid" 2>/dev/null; do
  n=$(ps -L -o cls= -p "$pid" 2>/dev/null | grep -c -E 'FF|RR')
  ((n > most)) && most=$n
  sleep 0.2
done
wait "$pid"
rc=$?
echo "real-time threads seen: $most"
exit $rc
