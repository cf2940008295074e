#!/bin/sh
# The benchmark: both modules loaded, then one table of what each call of
# the driver costs (tests/bench/sensorevent_bench.cpp). First, what the
# kernel gives the bench to run on: the CPU features it turned on (read
# while the boot's records are still in the log; the bench's own records
# soon push them out) and the page size programs get (AT_PAGESZ, 6, from
# the auxv).
dmesg | sed -n 's/.*\(CPU features: detected: .*\)/bench: \1/p'
echo "bench: page size $(od -An -v -tu8 /proc/self/auxv | tr -s ' ' '\n' | grep . | awk 'NR % 2 { type = $1; next } type == 6 { print; exit }')"
if ! insmod /modules/libc_sec_dlkm.ko || ! insmod /modules/sensorevent.ko; then
	echo "bench: cannot load the modules"
	exit 1
fi
# bench=quick: a few rounds; bench=calls: the calls one by one only (no
# latency, no threads), for a boot whose clock counts instructions.
args=$(tr ' ' '\n' </proc/cmdline | sed -n -e 's/^bench=quick$/quick/p' -e 's/^bench=calls$/calls/p' | tr '\n' ' ')
# shellcheck disable=SC2086 # each word an argument
/bin/sensorevent-bench $args
echo "bench: exited with status $?"
