#!/bin/sh
# The target tests, then the whole kernel log for the host to read.
#
# On a kernel with kmemleak (debug), what leaked during boot is set aside
# first; the fault-injection tests run after the target tests (when the
# kernel has fail-nth), and a scan once both modules are unloaded must find
# nothing.
kmemleak=/sys/kernel/debug/kmemleak
if [ -d /sys/kernel/debug ] && mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null && [ -e $kmemleak ]; then
	echo scan >$kmemleak
	echo clear >$kmemleak
else
	kmemleak=""
fi

run() {
	"$@"
	echo "guest: ${1##*/} exited with status $?"
}

# The page size the kernel gives programs: AT_PAGESZ (6) in the auxv's
# (type, value) pairs.
echo "guest: page size $(od -An -v -tu8 /proc/self/auxv | tr -s ' ' '\n' | grep . | awk 'NR % 2 { type = $1; next } type == 6 { print; exit }')"

echo "guest: running the target tests"
run /bin/sensorevent-test /modules /bin/sensorevent-test32
if [ -x /bin/sensorevent-faults ] && [ -e /proc/self/fail-nth ]; then
	echo "guest: running the fault-injection tests"
	run /bin/sensorevent-faults /modules
fi
# With the guest's test modules: another misc device takes the freed minor
# across a rebind, and another platform driver of our name makes the load
# fail. After the fault walks, whose allocation pattern another module's
# load would shift.
echo "guest: running the tests with the guest's test modules"
run /bin/sensorevent-test /modules test-modules

# On a kernel that patches the shadow call stack in at load: what it made
# of our modules' signing, on this CPU.
if [ -e /modules/scs_probe.ko ]; then
	echo "guest: running the shadow call stack tests"
	run /bin/sensorevent-scs-test /modules
fi

# Lockdep turns itself off at its first report (or when it runs out of
# room): then it proved nothing after that point.
if [ -e /proc/lockdep_stats ]; then
	if grep -qE '^ *debug_locks: +1$' /proc/lockdep_stats; then
		echo "PASS lockdep: still checking every lock at the end of the run"
	else
		echo "FAIL lockdep: turned off during the run"
		grep -E 'debug_locks|lock-classes|direct dependencies' /proc/lockdep_stats
	fi
fi

if [ -n "$kmemleak" ]; then
	# kmemleak reports an object only once it is 5 s old and was found
	# unreferenced; the second scan confirms what the first one saw.
	sleep 6
	if ! echo scan >$kmemleak || ! echo scan >$kmemleak; then
		echo "FAIL kmemleak: the scan did not run"
	elif leaks=$(grep -c '^unreferenced object' $kmemleak); [ "$leaks" -eq 0 ]; then
		echo "PASS kmemleak: no leak once the modules are unloaded"
	else
		echo "FAIL kmemleak: $leaks unreferenced objects once the modules are unloaded"
		head -n 40 $kmemleak
	fi
fi

# KCSAN's counters: how many accesses it watched, how many races it saw.
if [ -r /sys/kernel/debug/kcsan ]; then
	sed 's/^/guest: kcsan /' /sys/kernel/debug/kcsan
fi

# The watchdog (/init starts it), proven on a step that is silent on
# purpose: a second one with a bound of 2 s, its lines kept in a file so
# that the console stays silent, must say why, have the kernel dump its
# blocked tasks and show what this script waits in.
proof=/tmp/watchdog-proof.log
/bin/sensorevent-watchdog 2 1 >$proof 2>&1 &
dog=$!
i=0
while [ $i -lt 60 ] && ! grep -q '^guest-watchdog: end of dump 1' $proof; do
	sleep 1
	i=$((i + 1))
done
kill $dog
silent=$(sed -n 's/^guest-watchdog: the console has been silent for \([0-9]*\) s: dump 1,.*/\1/p' $proof)
if [ "${silent:-0}" -ge 2 ]; then
	echo "PASS watchdog: fired after $silent s of a silent console (bound 2 s)"
else
	echo "FAIL watchdog: no dump within 60 s of a silent console (bound 2 s)"
fi
if sed -n '/guest-watchdog: dump [0-9]*-1 begins/,/guest-watchdog: dump [0-9]*-1 ends/p' $proof | grep -q 'sysrq: Show Blocked State'; then
	echo "PASS watchdog: the kernel's blocked-task dump (SysRq w) is copied to the console between its marks"
else
	echo "FAIL watchdog: no blocked-task dump between the marks"
fi
if grep -A 1 "^task $$ (sh) state S parent [0-9]* wchan [a-z_]" $proof | grep -q '^    \[<'; then
	echo "PASS watchdog: this script's task is listed with its wait channel and kernel stack"
else
	echo "FAIL watchdog: this script's task ($$) is not listed with a wait channel and a kernel stack"
fi
sed "s/^/    proof: /" $proof

echo "--- guest kernel log ---"
dmesg
echo "--- end of guest kernel log ---"

# The scan above proves something only if it finds a leak when there is
# one: the kernel's kmemleak-test module leaks on purpose. After the log
# was shown, so that its report is not read as ours.
if [ -n "$kmemleak" ] && [ -e /modules/kmemleak-test.ko ]; then
	insmod /modules/kmemleak-test.ko && rmmod kmemleak_test
	sleep 6
	echo scan >$kmemleak
	echo scan >$kmemleak
	leaks=$(grep -c '^unreferenced object' $kmemleak)
	if [ "$leaks" -gt 0 ]; then
		echo "PASS kmemleak: the same scan finds the $leaks objects kmemleak-test leaks"
	else
		echo "FAIL kmemleak: the scan finds nothing after kmemleak-test leaked"
	fi
fi

# The host's check of the kernel log must catch a UBSAN report: the
# kernel's test_ubsan makes some. Last, its log set apart (the host reads
# it as the proof, not as the run's) and kept off the console.
if [ -e /modules/test_ubsan.ko ]; then
	dmesg -c >/dev/null
	dmesg -n 1
	insmod /modules/test_ubsan.ko && rmmod test_ubsan
	echo "--- test_ubsan kernel log ---"
	dmesg
	echo "--- end of test_ubsan kernel log ---"
fi
