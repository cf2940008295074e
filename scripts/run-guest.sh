#!/bin/sh
# Usage: run-guest.sh test|coldplug|demo|shell GUEST_DIR [DTB]
# Boots Debian's arm64 kernel in qemu-system-aarch64 (virt, software
# emulation) with the guest's initramfs and device tree.
#
#   test   console to GUEST_DIR/console-test.log; prints the verdict lines
#          and fails on any FAIL, on a missing summary, or on an oops, BUG
#          or WARNING anywhere in the console log
#   coldplug  the same, console-coldplug.log: the device manager loads the
#          modules (platform/linux/guest/modes/coldplug.sh)
#   demo   console to GUEST_DIR/console-demo.log and to the terminal
#   shell  interactive, on this terminal
set -eu

MODE=$1
GUEST=$2
DTB=${3:-$GUEST/sensorevent.dtb}
TIMEOUT=${GUEST_TIMEOUT:-300}

# loglevel=4: the console shows errors and worse; the driver's lines (the
# default level) stay in the log, where the tests read them. devkmsg=on:
# the tests write marks into the log, more than the default rate allows.
loglevel=4
[ "$MODE" = shell ] && loglevel=7

set -- qemu-system-aarch64 -M virt -cpu cortex-a57 -m 512 -smp 2 -nographic -nic none -no-reboot \
	-kernel "$GUEST/vmlinuz" -initrd "$GUEST/initramfs.cpio.gz" -dtb "$DTB" \
	-append "console=ttyAMA0 panic=-1 rdinit=/init loglevel=$loglevel printk.devkmsg=on guest=$MODE"

case "$MODE" in
shell)
	exec "$@"
	;;
demo)
	log=$GUEST/console-demo.log
	timeout "$TIMEOUT" "$@" </dev/null 2>&1 | tee "$log" | tr -d '\r' | sed -u -n '/^=== sensorevent demo/,/^=== end of demo/p'
	grep -q '^=== end of demo' "$log" || { echo "demo: the guest did not finish (console log: $log)"; exit 1; }
	;;
test | coldplug)
	log=$GUEST/console-$MODE.log
	start=$(date +%s)
	status=0
	timeout "$TIMEOUT" "$@" </dev/null >"$log" 2>&1 || status=$?
	end=$(date +%s)
	tr -d '\r' <"$log" | grep -E '^(PASS|FAIL) ' || true
	summary=$(tr -d '\r' <"$log" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n 1 || true)
	oops=$(tr -d '\r' <"$log" |
		grep -E 'Oops|BUG:|WARNING:|Unable to handle kernel|Internal error|Kernel panic|Call trace:' || true)
	echo "guest: booted and tested in $((end - start)) s (console log: $log)"
	if [ "$status" -eq 124 ]; then
		echo "guest: FAIL: no verdict within ${TIMEOUT} s"
		exit 1
	fi
	if [ -n "$oops" ]; then
		echo "guest: FAIL: the kernel reported trouble:"
		echo "$oops" | head -n 20
		exit 1
	fi
	if [ -z "$summary" ]; then
		echo "guest: FAIL: the guest printed no summary (qemu status $status)"
		tail -n 20 "$log"
		exit 1
	fi
	echo "guest: $summary"
	case "$summary" in
	*" 0 failed") exit 0 ;;
	*) exit 1 ;;
	esac
	;;
*)
	echo "usage: $0 test|coldplug|demo|shell GUEST_DIR [DTB]" >&2
	exit 2
	;;
esac
