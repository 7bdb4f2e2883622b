#!/bin/sh
# A task of the hello example.
#
#   hello_task.sh NAME STEPS INPUT [THREADS]
#
# Works through STEPS steps of about a second each. After every step it
# writes its fraction done to progress.txt; after every second step it
# records the step in NAME.state and touches checkpoint.txt, so that a
# restarted job goes on from there. At the end it writes out_NAME.dat.
set -u
name=$1
steps=$2
input=$3
threads=${4:-1}
state="$name.state"

if [ ! -r "$input" ]; then
    echo "hello_task $name: can't read $input" >&2
    exit 3
fi
step=0
if [ -f "$state" ]; then
    step=$(cat "$state")
    echo "hello_task $name: resuming at step $step of $steps" >&2
else
    echo "hello_task $name: starting, $steps steps, $threads thread(s)" >&2
fi

while [ "$step" -lt "$steps" ]; do
    sleep 1
    step=$((step + 1))
    permille=$((step * 1000 / steps))
    if [ "$permille" -ge 1000 ]; then
        echo "1.000" > progress.txt
    else
        printf '0.%03d\n' "$permille" > progress.txt
    fi
    if [ $((step % 2)) -eq 0 ]; then
        echo "$step" > "$state"
        touch checkpoint.txt
    fi
done

{
    echo "task $name: $steps steps with $threads thread(s)"
    echo "input $input: $(wc -l < "$input") lines, $(wc -w < "$input") words"
    head -n 1 "$input"
} > "out_$name.dat"
echo "hello_task $name: done, wrote out_$name.dat" >&2
