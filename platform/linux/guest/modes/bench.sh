#!/bin/sh
# The benchmark: both modules loaded, then one table of what each call of
# the driver costs (tests/bench/sensorevent_bench.cpp).
if ! insmod /modules/libc_sec_dlkm.ko || ! insmod /modules/sensorevent.ko; then
	echo "bench: cannot load the modules"
	exit 1
fi
/bin/sensorevent-bench
echo "bench: exited with status $?"
