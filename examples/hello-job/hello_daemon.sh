#!/bin/sh
# The daemon of the hello example: runs beside the tasks for the whole job,
# appending a line to daemon.log every second until the job runner ends it.
n=0
trap 'echo "hello_daemon: stopping after $n s" >&2; echo "stopped after $n s" >> daemon.log; exit 0' TERM
echo "hello_daemon: started" >&2
while :; do
    sleep 1
    n=$((n + 1))
    echo "alive $n" >> daemon.log
done
