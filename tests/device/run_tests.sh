#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# sensorevent's tests on the device itself, as a kselftest runs: unpacked
# anywhere writable, run as root. It finds the node, the modules and the
# platform device, says what it found, runs what this device allows and
# reports in KTAP version 1; what needs something this device lacks is
# "ok N ... # SKIP why". Needs only a POSIX sh and what toybox and busybox
# both have.
#
# Usage: run_tests.sh [-d] [-m MODULE_DIR]
#   -d  also the tests that change the device's state: unbind, rebind,
#       module unload (and reload); without it the driver is left as found
#   -m  where sensorevent.ko and libc_sec_dlkm.ko are (default: searched
#       under /lib/modules/RELEASE, /vendor/lib/modules, /vendor_dlkm/lib/modules,
#       /system/lib/modules, /odm/lib/modules)
#
# Exit status (kselftest's): 0 all that ran passed, 4 all skipped, 1 any failed.
set -u

here=$(cd "$(dirname "$0")" && pwd)
bin=$here/bin
destructive=""
module_dir=""
while getopts dm:h opt; do
	case $opt in
	d) destructive=1 ;;
	m) module_dir=$OPTARG ;;
	*)
		sed -n '10,17s/^# \{0,1\}//p' "$0" >&2
		exit 2
		;;
	esac
done

KSFT_PASS=0
KSFT_FAIL=1
KSFT_SKIP=4
pass=0
fail=0
skip=0
number=0
work=${TMPDIR:-$here/tmp}/sensorevent-device-tests.$$
mkdir -p "$work" || exit $KSFT_FAIL
trap 'rm -rf "$work"' EXIT

driver=/sys/bus/platform/drivers/sensorevent
say() { echo "# $*"; }
ok() {
	number=$((number + 1))
	pass=$((pass + 1))
	echo "ok $number $1"
}
not_ok() {
	number=$((number + 1))
	fail=$((fail + 1))
	echo "not ok $number $1"
}
skip() {
	number=$((number + 1))
	skip=$((skip + 1))
	echo "ok $number $1 # SKIP $2"
}

# The platform devices of the driver's compatible ("of:N...Ctavek,sensorevent"
# in their modalias), one a line.
matching_devices() {
	for dev in /sys/bus/platform/devices/*; do
		grep -qE 'Ctavek,sensorevent(C|$)' "$dev/modalias" 2>/dev/null && echo "${dev##*/}"
	done
}

# The device bound to the driver: the link in the driver's folder.
bound_device() {
	for link in "$driver"/*; do
		[ -L "$link" ] && [ -e "$link/modalias" ] && echo "${link##*/}" && return
	done
}

loaded() { [ -d /sys/module/sensorevent ] && [ -d /sys/module/libc_sec_dlkm ]; }

# Where both module files are: -m, or the first of the usual places.
find_modules() {
	if [ -n "$module_dir" ]; then
		[ -e "$module_dir/sensorevent.ko" ] && [ -e "$module_dir/libc_sec_dlkm.ko" ] && echo "$module_dir"
		return
	fi
	for top in "/lib/modules/$(uname -r)" /vendor/lib/modules /vendor_dlkm/lib/modules /system/lib/modules \
		/odm/lib/modules; do
		[ -d "$top" ] || continue
		found=$(find "$top" -name sensorevent.ko 2>/dev/null | while read -r ko; do
			[ -e "${ko%/*}/libc_sec_dlkm.ko" ] && echo "${ko%/*}" && break
		done)
		[ -n "$found" ] && echo "$found" && return
	done
}

# A udev daemon, by its process name.
udev_daemon() {
	for comm in /proc/[0-9]*/comm; do
		read -r name 2>/dev/null <"$comm" || continue
		case $name in
		systemd-udevd | udevd) echo "$name" && return ;;
		esac
	done
}

# Runs one test program and nests its KTAP output as a subtest:
# run_program NAME PROGRAM ARGS...
run_program() {
	name=$1
	shift
	SENSOREVENT_TEST_OUTPUT=ktap "$@" >"$work/out" 2>"$work/err"
	status=$?
	# What a program prints before its report (progress, timings) are
	# diagnostics of this level; its report from the version line on.
	first=$(sed -n '/^KTAP version 1$/{=;q;}' "$work/out")
	if [ -n "$first" ]; then
		[ "$first" -gt 1 ] && sed -n "1,$((first - 1))s/^/# /p" "$work/out"
		echo "  KTAP version 1"
		echo "  # Subtest: $name"
		sed "1,${first}d; s/^/  /" "$work/out"
	else
		sed 's/^/# /' "$work/out"
	fi
	sed "s/^/# $name: /" "$work/err"
	totals=$(sed -n 's/^# Totals: pass:\([0-9]*\) fail:\([0-9]*\) .* skip:\([0-9]*\) .*/\1 \2 \3/p' "$work/out")
	if [ -z "$totals" ]; then
		number=$((number + 1))
		fail=$((fail + 1))
		echo "not ok $number $name # ERROR ended without its totals (exit status $status)"
		return
	fi
	# shellcheck disable=SC2086 # three numbers
	set -- $totals
	pass=$((pass + $1))
	fail=$((fail + $2))
	skip=$((skip + $3))
	number=$((number + 1))
	if [ "$status" -eq 0 ] && [ "$2" -eq 0 ]; then
		echo "ok $number $name"
	else
		echo "not ok $number $name"
	fi
}

# What this device has.
echo "KTAP version 1"
echo "1..4"
say "sensorevent device tests $(cat "$here/VERSION" 2>/dev/null || echo '(no VERSION file)')"
say "kernel: Linux $(uname -r) $(uname -m)"
if [ -c /dev/sensorevent ]; then
	say "node: /dev/sensorevent, character device $(cat /sys/class/misc/sensorevent/dev 2>/dev/null)"
else
	say "node: no /dev/sensorevent"
fi
found_modules=$(find_modules)
loaded_at_start=no
loaded && loaded_at_start=yes
say "modules: $(loaded && echo loaded || echo 'not loaded'), files: ${found_modules:-none found}"
devices=$(matching_devices)
device=$(bound_device)
if [ -n "$device" ]; then
	say "platform device: $device, bound to sensorevent"
else
	device=$(echo "$devices" | sed -n 1p)
	say "platform device: ${device:-no node of compatible tavek,sensorevent}${device:+, not bound}"
fi
second=$(echo "$devices" | grep -vx "$device" | sed -n 1p)
say "second node: ${second:-none}"
if [ -e "$driver/unbind" ]; then
	if [ -w "$driver/unbind" ]; then
		say "unbind: allowed"
	else
		say "unbind: not allowed ($driver/unbind is not writable)"
	fi
else
	say "unbind: not known before the driver is loaded (sensorevent-test asks once it is)"
fi
say "fault injection: $([ -e /proc/self/fail-nth ] && echo 'yes (fail-nth)' || echo no)"
udevd=$(udev_daemon)
say "udev daemon: ${udevd:-none running}"
say "state-changing tests (unbind, rebind, unload): $([ -n "$destructive" ] && echo 'on (-d)' || echo 'off (-d runs them)')"
bound_at_start=$(bound_device)

# 1: the driver's tests, in groups (sensorevent-test --device).
if [ "$(id -u)" != 0 ]; then
	skip sensorevent-test "needs root: it loads modules, reads the kernel log and unbinds"
elif [ -z "$device" ]; then
	skip sensorevent-test "no node of compatible tavek,sensorevent in this device tree"
else
	set -- --device "$device" --compat "$bin/sensorevent-test32"
	[ -n "$second" ] && set -- "$@" --second "$second"
	[ -n "$found_modules" ] && set -- "$@" --modules "$found_modules"
	[ -n "$destructive" ] && set -- "$@" --destructive
	run_program sensorevent-test "$bin/sensorevent-test" "$@"
fi

# 2: every fault point of each call made to fail in turn (fail-nth); it
# loads and unloads the modules itself.
if [ ! -e /proc/self/fail-nth ]; then
	skip sensorevent-faults "no fault injection: no /proc/self/fail-nth (CONFIG_FAULT_INJECTION, FAILSLAB, FAULT_INJECTION_USERCOPY)"
elif [ -z "$found_modules" ]; then
	skip sensorevent-faults "no module files to load (-m DIR)"
elif loaded && [ -z "$destructive" ]; then
	skip sensorevent-faults "unloads the modules in use: run with -d"
else
	reload=""
	if loaded; then
		rmmod sensorevent && rmmod libc_sec_dlkm && reload=1
	fi
	run_program sensorevent-faults "$bin/sensorevent-faults" "$found_modules"
	if [ -n "$reload" ]; then
		insmod "$found_modules/libc_sec_dlkm.ko" && insmod "$found_modules/sensorevent.ko"
	fi
fi

# 3: an event as the udev daemon passes it on (udevadm monitor).
if [ -z "$udevd" ]; then
	skip udev "no udev daemon running (systemd-udevd or udevd)"
elif ! command -v udevadm >/dev/null; then
	skip udev "$udevd runs, but there is no udevadm to listen through"
elif [ ! -c /dev/sensorevent ]; then
	skip udev "no /dev/sensorevent to write to"
else
	udevadm monitor --udev --property --subsystem-match=misc >"$work/udev" 2>&1 &
	monitor=$!
	sleep 1
	printf 'speaker_status=on' >/dev/sensorevent
	sleep 1
	kill "$monitor" 2>/dev/null
	wait "$monitor" 2>/dev/null
	head -c 1 /dev/sensorevent >/dev/null 2>&1
	say "udev: $udevd must pass on the change uevent of a write, with speaker_status=on"
	if grep -qx 'speaker_status=on' "$work/udev" && grep -q 'DEVPATH=/devices/virtual/misc/sensorevent' "$work/udev"; then
		ok udev
	else
		sed 's/^/# udevadm: /' "$work/udev" | head -n 20
		not_ok udev
	fi
fi

# 4: nothing changed that was not asked for.
loaded_now=no
loaded && loaded_now=yes
bound_now=$(bound_device)
say "state: modules loaded $loaded_at_start, now $loaded_now; device bound ${bound_at_start:-none}, now ${bound_now:-none}"
if [ -n "$destructive" ]; then
	skip state "-d may leave the driver otherwise than found"
elif [ "$loaded_now" = "$loaded_at_start" ] && [ "$bound_now" = "$bound_at_start" ]; then
	ok state
else
	not_ok state
fi

echo "# Totals: pass:$pass fail:$fail xfail:0 xpass:0 skip:$skip error:0"
if [ "$fail" -gt 0 ]; then
	exit $KSFT_FAIL
elif [ "$pass" -eq 0 ]; then
	exit $KSFT_SKIP
fi
exit $KSFT_PASS
