#!/bin/sh
# Usage: run-guest.sh test|coldplug|udev|demo|shell GUEST_DIR [DTB]
# Boots the guest's kernel (GUEST_DIR/vmlinuz) in qemu-system-aarch64 (virt,
# software emulation, on the CPU named in GUEST_DIR/cpu) with the guest's
# initramfs and device tree.
#
#   test   console to GUEST_DIR/console-test.log; prints the verdict lines
#          and fails on any FAIL, on a program without its summary, or on
#          any report of the kernel or its checkers (oops, BUG, WARNING,
#          lockdep, KASAN, kmemleak, kCFI, BTI, hung task, soft lockup)
#          anywhere in the console log
#   coldplug  the same, console-coldplug.log: the device manager loads the
#          modules (platform/linux/guest/modes/coldplug.sh)
#   udev   the same, console-udev.log, with Debian's udev and kmod
#          (GUEST_DIR/initramfs-udev.cpio.gz, modes/udev.sh)
#   demo   console to GUEST_DIR/console-demo.log and to the terminal
#   shell  interactive, on this terminal
set -eu

MODE=$1
GUEST=$2
DTB=${3:-$GUEST/sensorevent.dtb}
CPU=$(cat "$GUEST/cpu" 2>/dev/null || echo cortex-a57)
# The debug kernel runs the tests about 40 times slower than Debian's.
TIMEOUT=${GUEST_TIMEOUT:-900}

# loglevel=4: the console shows errors and worse; the driver's lines (the
# default level) stay in the log, where the tests read them. devkmsg=on:
# the tests write marks into the log, more than the default rate allows.
loglevel=4
[ "$MODE" = shell ] && loglevel=7

# A mode with an initramfs of its own boots that one.
initrd=$GUEST/initramfs.cpio.gz
[ -e "$GUEST/initramfs-$MODE.cpio.gz" ] && initrd=$GUEST/initramfs-$MODE.cpio.gz

set -- qemu-system-aarch64 -M virt -cpu "$CPU" -m 512 -smp 2 -nographic -nic none -no-reboot \
	-kernel "$GUEST/vmlinuz" -initrd "$initrd" -dtb "$DTB" \
	-append "console=ttyAMA0 panic=-1 rdinit=/init loglevel=$loglevel printk.devkmsg=on log_buf_len=8M guest=$MODE"

case "$MODE" in
shell)
	exec "$@"
	;;
demo)
	log=$GUEST/console-demo.log
	timeout "$TIMEOUT" "$@" </dev/null 2>&1 | tee "$log" | tr -d '\r' | sed -u -n '/^=== sensorevent demo/,/^=== end of demo/p'
	grep -q '^=== end of demo' "$log" || { echo "demo: the guest did not finish (console log: $log)"; exit 1; }
	;;
test | coldplug | udev)
	log=$GUEST/console-$MODE.log
	start=$(date +%s)
	status=0
	timeout "$TIMEOUT" "$@" </dev/null >"$log" 2>&1 || status=$?
	end=$(date +%s)
	clean=$GUEST/console-$MODE.txt
	tr -d '\r' <"$log" >"$clean"
	grep -E '^(PASS|FAIL) ' "$clean" || true
	echo "guest: booted and tested in $((end - start)) s on $CPU (console log: $log)"
	if [ "$status" -eq 124 ]; then
		echo "guest: FAIL: no verdict within ${TIMEOUT} s"
		exit 1
	fi
	# Each program's summary, one per program that ran.
	programs=$(grep -cE '^guest: [a-z0-9-]+ exited with status [0-9]+$' "$clean" || true)
	summaries=$(grep -cE '^[0-9]+ passed, [0-9]+ failed$' "$clean" || true)
	total_passed=$(sed -nE 's/^([0-9]+) passed, [0-9]+ failed$/\1/p' "$clean" | awk '{ n += $1 } END { print n + 0 }')
	total_failed=$(sed -nE 's/^[0-9]+ passed, ([0-9]+) failed$/\1/p' "$clean" | awk '{ n += $1 } END { print n + 0 }')
	# The kernel's own reports, and those of its checkers.
	report='Oops|BUG:|WARNING:|Unable to handle kernel|Internal error|Kernel panic|Call trace:'
	report="$report|possible circular locking dependency|possible recursive locking|BUG: KASAN"
	report="$report|kmemleak: [0-9]+ new suspected memory leaks|CFI failure|BTI|pointer authentication"
	report="$report|sleeping function called from invalid context|INFO: task .* blocked for more than"
	report="$report|soft lockup|hung_task"
	first=$(grep -nE "$report" "$clean" | head -n 1 | cut -d: -f1)
	if [ -n "$first" ]; then
		echo "guest: FAIL: the kernel reported trouble:"
		sed -n "${first},$((first + 24))p" "$clean"
		exit 1
	fi
	if [ "$programs" -eq 0 ] || [ "$summaries" -ne "$programs" ]; then
		echo "guest: FAIL: $programs programs ran, $summaries printed their summary (qemu status $status)"
		tail -n 20 "$clean"
		exit 1
	fi
	if grep -qE '^guest: [a-z0-9-]+ exited with status [1-9]' "$clean"; then
		grep -E '^guest: [a-z0-9-]+ exited with status [1-9]' "$clean"
	fi
	# On a CPU with BTI and pointer authentication the kernel must have
	# turned both on: the modules then run with them enforced.
	case "$CPU" in
	max*)
		for feature in "Branch Target Identification" "Address authentication"; do
			if grep -q "CPU features: detected: $feature" "$clean"; then
				echo "PASS cpu: the kernel enforces $feature"
			else
				echo "FAIL cpu: the kernel did not turn on $feature"
			fi
		done | tee -a "$clean"
		;;
	esac
	fails=$(grep -c '^FAIL ' "$clean" || true)
	echo "guest: $total_passed passed, $total_failed failed"
	[ "$total_failed" -eq 0 ] && [ "$fails" -eq 0 ] && ! grep -qE '^guest: [a-z0-9-]+ exited with status [1-9]' "$clean"
	;;
*)
	echo "usage: $0 test|coldplug|udev|demo|shell GUEST_DIR [DTB]" >&2
	exit 2
	;;
esac
