#!/bin/sh
# The kernel fuzzer (tests/kfuzz) on the real module, one run, then what it
# found for the host: the run comes from the kernel command line,
#
#   kfuzz.mode=fuzz    for kfuzz.seconds on the corpus the host packed into
#                      /kfuzz/corpus, with the seeds
#   kfuzz.mode=smoke   kfuzz.runs inputs from the seeds alone
#   kfuzz.mode=replay  each input in /kfuzz/replay (or else each seed) once,
#                      every operation and its result in the log
#
# with kfuzz.seed (and kfuzz.die_at=N:panic|N:segv, the Nth input ending
# the run on purpose: the host's proof that it tells such deaths apart and
# keeps their input). Then both modules are unloaded and kmemleak scans. The
# host reads the console: "kfuzz-file corpus|finding NAME HEX" for each new
# input (as they come, and all of them again at the end) and each crash,
# hang or leak input, "kfuzz-cov SECTION OFFSET" for
# each module coverage site reached, "kfuzz-core LINE" for the reports wholly
# in the core kernel, "kfuzz-stat NAME VALUE", libFuzzer's
# log between "kfuzz-log" lines, and "kfuzz: done".
debugfs=/sys/kernel/debug
mount -t debugfs debugfs $debugfs

arg() { sed -n "s/.* kfuzz\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
mode=$(arg mode)
seconds=$(arg seconds)
runs=$(arg runs)
seed=$(arg seed)
die_at=$(arg die_at)

# Only this task's fail-nth injects faults (probability 0); allocations
# that may sleep count (failslab ignores them by default); no log line per
# fault: the fuzzer reads the log for reports.
for attr in failslab fail_usercopy; do
	echo 0 >$debugfs/$attr/probability
	echo 0 >$debugfs/$attr/verbose
done
echo N >$debugfs/failslab/ignore-gfp-wait

kmemleak=$debugfs/kmemleak
if [ -e $kmemleak ]; then
	echo scan >$kmemleak
	echo clear >$kmemleak
fi

mkdir -p /kfuzz/corpus /kfuzz/new /kfuzz/seeds /kfuzz/out /kfuzz/replay
insmod /modules/libc_sec_dlkm.ko
insmod /modules/sensorevent.ko
KFUZZ_SEEDS=/kfuzz/seeds /bin/sensorevent-kfuzz >/kfuzz/out/seeds.log 2>&1 || cat /kfuzz/out/seeds.log

export KFUZZ_MODULE=/modules/sensorevent.ko KFUZZ_HELPER=/bin/sensorevent-kfuzz32
[ -n "$die_at" ] && export KFUZZ_DIE_AT="$die_at"
export KFUZZ_COVERAGE=/kfuzz/out/coverage KFUZZ_CURRENT=/tmp/kfuzz-current KFUZZ_CORE_REPORTS=/kfuzz/out/core-reports
# Inputs that unload and load the module cost a hundred times more than
# the rest: the schedule favours the fast ones.
#
# The time limits are for inputs and calls that hang, far from what one
# takes on a machine whose every core is busy: the longest input (an
# unload and load under fault injection) takes seconds alone.
set -- -dict=/kfuzz/kernel_fuzz.dict -max_len=512 -timeout=300 -rss_limit_mb=0 -print_final_stats=1 \
	-entropic_scale_per_exec_time=1 -artifact_prefix=/kfuzz/out/ -seed="${seed:-1}"
limit=1800
case "$mode" in
fuzz)
	set -- "$@" -max_total_time="$seconds" /kfuzz/new /kfuzz/corpus /kfuzz/seeds
	limit=$((seconds + 1800))
	;;
smoke)
	export KFUZZ_REPORT_TEST=/modules/test_ubsan.ko
	set -- "$@" -runs="$runs" /kfuzz/new /kfuzz/seeds
	;;
replay)
	# Nothing given: the seeds.
	export KFUZZ_VERBOSE=1
	[ -n "$(ls /kfuzz/replay)" ] || cp /kfuzz/seeds/* /kfuzz/replay/
	set -- "$@" /kfuzz/replay/*
	;;
*)
	echo "kfuzz: unknown kfuzz.mode '$mode'"
	poweroff -f
	;;
esac

hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
# The new inputs as they come, every half minute: a run the host stops
# keeps what the guest found until then. A kernel line on the console may
# cut one; the host checks each against its name (libFuzzer's SHA-1 of it).
mkdir -p /kfuzz/printed
print_new() {
	for f in /kfuzz/new/*; do
		[ -f "$f" ] && [ ! -e "/kfuzz/printed/${f##*/}" ] || continue
		echo "kfuzz-file corpus ${f##*/} $(hex "$f")"
		: >"/kfuzz/printed/${f##*/}"
	done
}

echo "kfuzz: $mode started"
/bin/sensorevent-kfuzz "$@" >/kfuzz/out/fuzzer.log 2>&1 &
pid=$!
# A call that never returns holds the fuzzer in the kernel, where
# libFuzzer's own timeout cannot reach it: give up on it after the limit.
waited=0
while kill -0 $pid 2>/dev/null && [ $waited -lt $limit ]; do
	sleep 2
	waited=$((waited + 2))
	[ $((waited % 30)) -ne 0 ] || print_new
done
if kill -0 $pid 2>/dev/null; then
	echo "kfuzz: the fuzzer is stuck in the kernel after $waited s; its input is saved as a hang"
	cp /tmp/kfuzz-current /kfuzz/out/hang-current
	kill -9 $pid
	wait $pid
	status=137
else
	wait $pid
	status=$?
fi
# Killed by the kernel (an oops in one of its calls): libFuzzer saved
# nothing, the input under test is the one.
saved=""
for f in /kfuzz/out/crash-* /kfuzz/out/timeout-* /kfuzz/out/oom-* /kfuzz/out/hang-*; do
	[ -e "$f" ] && saved=$f
done
if [ $status -ne 0 ] && [ -z "$saved" ] && [ -e /tmp/kfuzz-current ]; then
	cp /tmp/kfuzz-current /kfuzz/out/crash-current
fi
echo "kfuzz: the fuzzer exited with status $status"

# The log of the run and its figures; quiet console from here on, so that
# nothing cuts the lines the host parses.
echo 1 >/proc/sys/kernel/printk
echo "kfuzz-log begin"
lines=400
[ "$mode" = replay ] && lines=100000
sed 's/^/kfuzz-log /' /kfuzz/out/fuzzer.log | grep -vE '^kfuzz-log #[0-9]+	(pulse|NEW|REDUCE)' | tail -n $lines
echo "kfuzz-log end"
sed -n 's/^stat::\([a-z_]*\): *\([0-9]*\)$/kfuzz-stat \1 \2/p' /kfuzz/out/fuzzer.log
grep -E '^(PASS|FAIL) ' /kfuzz/out/fuzzer.log

# Unloaded, nothing of the module may stay allocated. kmemleak reports an
# object once it is 5 s old; the second scan confirms the first.
echo "kfuzz: unloading the modules" >/dev/kmsg
rmmod sensorevent && rmmod libc_sec_dlkm || echo "kfuzz: unload: the modules stay loaded"
report='BUG:|WARNING:|UBSAN:|Unable to handle kernel|Internal error|kernel BUG at|CFI failure|possible circular locking'
if dmesg | sed -n '/kfuzz: unloading the modules$/,$p' | grep -qE "$report"; then
	echo "kfuzz: unload: kernel report"
	dmesg | sed -n '/kfuzz: unloading the modules$/,$p' | sed 's/^/kfuzz-unload /' | head -n 100
fi
if [ -e $kmemleak ]; then
	sleep 6
	echo scan >$kmemleak
	echo scan >$kmemleak
	leaks=$(grep -c '^unreferenced object' $kmemleak)
	if dmesg | grep -q 'kmemleak: Kernel memory leak detector disabled'; then
		# Its own allocations fail under fault injection too.
		echo "kfuzz: kmemleak: turned itself off during the run, no scan"
	elif [ "$leaks" -gt 0 ]; then
		echo "kfuzz: kmemleak: $leaks unreferenced objects once the modules are unloaded"
		sed 's/^/kfuzz-leak /' $kmemleak | head -n 200
		# The inputs of the run that leaked: the replay narrows them down.
		mkdir -p /kfuzz/leak
		cp /kfuzz/new/* /kfuzz/leak/ 2>/dev/null
		for f in /kfuzz/leak/*; do [ -e "$f" ] && mv "$f" "/kfuzz/out/leak-${f##*/}"; done
	else
		echo "kfuzz: kmemleak: no leak once the modules are unloaded"
	fi
fi

for f in /kfuzz/new/*; do
	[ -f "$f" ] && echo "kfuzz-file corpus ${f##*/} $(hex "$f")"
done
for f in /kfuzz/out/crash-* /kfuzz/out/timeout-* /kfuzz/out/oom-* /kfuzz/out/leak-* /kfuzz/out/hang-*; do
	[ -f "$f" ] && echo "kfuzz-file finding ${f##*/} $(hex "$f")"
done
[ -e /kfuzz/out/coverage ] && sed 's/^/kfuzz-cov /' /kfuzz/out/coverage
[ -e /kfuzz/out/core-reports ] && sed 's/^/kfuzz-core /' /kfuzz/out/core-reports
echo "kfuzz: done"
