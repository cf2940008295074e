#!/bin/sh
# Usage: run-guest.sh test|coldplug|udev|coldplug-udev|device|demo|shell GUEST_DIR [DTB]
# Boots the guest's kernel (GUEST_DIR/vmlinuz) in qemu-system-aarch64 (virt,
# software emulation, on the CPU named in GUEST_DIR/cpu) with the guest's
# initramfs and device tree.
#
#   test   console to GUEST_DIR/console-test.log; prints the verdict lines
#          as they come (a slow guest shows its progress) and fails on any FAIL, on a program without its summary, or on
#          any report of the kernel or its checkers (oops, BUG, WARNING,
#          lockdep, KASAN, UBSAN, kmemleak, kCFI, BTI, hung task, soft
#          lockup) anywhere in the console log. A KCSAN data-race report
#          with no frame of our modules (no "[sensorevent]" or
#          "[libc_sec_dlkm]" in it) is the core kernel's: printed and
#          counted, not a failure; one with a frame of ours fails
#   coldplug  the same, console-coldplug.log: the device manager loads the
#          modules (platform/linux/guest/modes/coldplug.sh)
#   udev   the same, console-udev.log, with Debian's udev and kmod
#          (GUEST_DIR/initramfs-udev.cpio.gz, modes/udev.sh)
#   coldplug-udev  coldplug, then udev, in one boot of the udev initramfs
#          (modes/coldplug-udev.sh), console-coldplug-udev.log
#   device the device tests' archive unpacked into a plain root and run as
#          a device runs it (platform/linux/guest/device-init), console to
#          GUEST_DIR/console-device.log; its KTAP report checked against
#          the kernel's own parser and the test boot's console
#          (scripts/test/ktap.py). GUEST_BOOT_APPEND passes the runner's
#          options (device_tests=-d) and device_sysfs=ro; GUEST_DEVICE_SKIPS
#          names the skip reasons the boot must show ("A|B")
#   demo   console to GUEST_DIR/console-demo.log and to the terminal
#   shell  interactive, on this terminal (leave with exit, or Ctrl-A X).
#          Given commands (SHELL_COMMANDS, which make shell CMD=... sets,
#          or else a standard input that is no terminal: a pipe, a file),
#          the guest runs them once the modules are loaded, shows what
#          they print and powers off; the exit status is theirs
set -eu

# shellcheck source=scripts/guest/cpu-features.sh
. "$(dirname "$0")/cpu-features.sh"

MODE=$1
GUEST=$2
DTB=${3:-$GUEST/sensorevent.dtb}
# GUEST_BOOT_CPU boots another CPU than the guest was made for, and
# GUEST_BOOT_APPEND adds to the kernel's command line (arm64.nobti), their
# logs named after GUEST_BOOT_NAME (console-MODE-NAME.log).
CPU=${GUEST_BOOT_CPU:-$(cat "$GUEST/cpu" 2>/dev/null || echo cortex-a57)}
APPEND=${GUEST_BOOT_APPEND:-}
LOG_NAME=$MODE${GUEST_BOOT_NAME:+-$GUEST_BOOT_NAME}
# Only a guest that hangs meets this bound: the debug kernel's test boot
# takes about 4 minutes alone, and several times that on a machine whose
# every core is busy (make test runs many guests at once, beside kernel
# builds and other people's work).
TIMEOUT=${GUEST_TIMEOUT:-3600}

# loglevel=4: the console shows errors and worse; the driver's lines (the
# default level) stay in the log, where the tests read them. devkmsg=on:
# the tests write marks into the log, more than the default rate allows.
loglevel=4
[ "$MODE" = shell ] && loglevel=7

# A mode with an initramfs of its own boots that one.
initrd=$GUEST/initramfs.cpio.gz
[ -e "$GUEST/initramfs-$MODE.cpio.gz" ] && initrd=$GUEST/initramfs-$MODE.cpio.gz
[ "$MODE" = coldplug-udev ] && initrd=$GUEST/initramfs-udev.cpio.gz

# A shell given commands: they reach the guest as /shell-commands, in an
# archive the kernel unpacks after the image's own (what a terminal would
# type before the prompt is there is lost on the serial line).
commands=""
if [ "$MODE" = shell ]; then
	if [ -n "${SHELL_COMMANDS:-}" ]; then
		commands=$SHELL_COMMANDS
	elif [ ! -t 0 ]; then
		commands=$(cat)
		[ -n "$commands" ] || commands=:
	fi
fi
if [ -n "$commands" ]; then
	loglevel=4
	work=$(mktemp -d)
	trap 'rm -rf "$work"' EXIT
	mkdir "$work/root"
	printf '%s\n' "$commands" >"$work/root/shell-commands"
	(cd "$work/root" && echo shell-commands | cpio --quiet -o -H newc -R 0:0) | gzip -1 >"$work/commands.cpio.gz"
	cat "$initrd" "$work/commands.cpio.gz" >"$work/initramfs.cpio.gz"
	initrd=$work/initramfs.cpio.gz
fi

set -- qemu-system-aarch64 -M virt -cpu "$CPU" -m 512 -smp 2 -nographic -nic none -no-reboot \
	-kernel "$GUEST/vmlinuz" -initrd "$initrd" -dtb "$DTB" \
	-append "console=ttyAMA0 panic=-1 rdinit=/init loglevel=$loglevel printk.devkmsg=on log_buf_len=8M guest=$MODE${APPEND:+ $APPEND}"

case "$MODE" in
shell)
	[ -n "$commands" ] || exec "$@"
	log=$work/console.log
	timeout "$TIMEOUT" "$@" </dev/null 2>&1 | tee "$log" | tr -d '\r' |
		sed -u -n '/^guest: running the commands given$/,/^guest: the commands exited with status [0-9]*$/p'
	status=$(tr -d '\r' <"$log" | sed -n 's/^guest: the commands exited with status \([0-9]*\)$/\1/p')
	if [ -z "$status" ]; then
		echo "shell: the guest did not run the commands to their end; its console:"
		tr -d '\r' <"$log" | tail -n 30
		exit 1
	fi
	exit "$status"
	;;
demo)
	log=$GUEST/console-demo.log
	timeout "$TIMEOUT" "$@" </dev/null 2>&1 | tee "$log" | tr -d '\r' | sed -u -n '/^=== sensorevent demo/,/^=== end of demo/p'
	grep -q '^=== end of demo' "$log" || { echo "demo: the guest did not finish (console log: $log)"; exit 1; }
	;;
test | coldplug | udev | coldplug-udev)
	log=$GUEST/console-$LOG_NAME.log
	start=$(date +%s)
	status=0
	# The verdict lines as they come; QEMU's status through a file (a
	# pipeline gives only its last command's).
	{
		timeout "$TIMEOUT" "$@" </dev/null 2>&1
		echo $? >"$log.status"
	} | tee "$log" | sed -u 's/\r//g' | grep --line-buffered -E '^(PASS|FAIL) ' || true
	status=$(cat "$log.status")
	rm -f "$log.status"
	end=$(date +%s)
	clean=$GUEST/console-$LOG_NAME.txt
	tr -d '\r' <"$log" >"$clean"
	echo "guest: booted and tested in $((end - start)) s on $CPU${APPEND:+ with $APPEND} (console log: $log)"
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
	report="$report|soft lockup|hung_task|UBSAN:"
	# The kernel's test_ubsan runs last, its log set apart: the same
	# check must catch its reports, and they are not the run's.
	proof=$GUEST/console-$LOG_NAME.test_ubsan.txt
	sed -n '/^--- test_ubsan kernel log ---$/,/^--- end of test_ubsan kernel log ---$/p' "$clean" >"$proof"
	checked=$GUEST/console-$LOG_NAME.checked.txt
	# The guest's watchdog (platform/linux/guest/bin/sensorevent-watchdog)
	# marks each of its dumps, in the kernel log and on the console: what
	# it prints between its marks explains a silence, it reports nothing.
	dumps='/guest-watchdog: dump [0-9]*-[0-9]* begins$/,/guest-watchdog: dump [0-9]*-[0-9]* ends$/d'
	sed -e '/^--- test_ubsan kernel log ---$/,/^--- end of test_ubsan kernel log ---$/d' -e "$dumps" "$clean" >"$checked"
	silences=$(grep -c '^guest-watchdog: the console has been silent' "$clean" || true)
	if [ "$silences" -gt 0 ]; then
		echo "guest: the guest's watchdog found the console silent $silences times:"
		grep '^guest-watchdog: the console has been silent' "$clean"
	fi
	if [ -s "$proof" ]; then
		caught=$(grep -E "$report" "$proof" | grep -c 'UBSAN:' || true)
		if [ "$caught" -gt 0 ]; then
			echo "PASS ubsan: the kernel-log check catches the $caught reports of the kernel's test_ubsan"
		else
			echo "FAIL ubsan: the kernel-log check catches nothing in test_ubsan's log"
			cat "$proof"
		fi | tee -a "$clean"
	fi
	# KCSAN reports with no frame of ours are the core kernel's: set
	# aside and counted (scripts/guest/kcsan-reports.sh); ours stay and fail.
	core_races=$GUEST/console-$LOG_NAME.kcsan-core.txt
	races=$("$(dirname "$0")/kcsan-reports.sh" "$checked" "$checked.new" "$core_races")
	mv "$checked.new" "$checked"
	if [ "$races" -gt 0 ]; then
		echo "guest: $races KCSAN reports wholly in the core kernel (no frame of ours; in $core_races):"
		cat "$core_races"
	fi
	first=$(grep -nE "$report" "$checked" | head -n 1 | cut -d: -f1)
	if [ -n "$first" ]; then
		echo "guest: FAIL: the kernel reported trouble:"
		sed -n "${first},$((first + 24))p" "$checked"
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
		cpu_features_verdicts cpu "$clean" "" "$CPU" "$APPEND" | tee -a "$clean"
		;;
	esac
	# What the kernel booted was configured for: the tree's .config next
	# to a built Image, or Debian's config-VERSION next to its vmlinuz.
	image=$(readlink -f "$GUEST/vmlinuz")
	kconfig=$(dirname "$image")/../../../.config
	[ -r "$kconfig" ] || kconfig=$(dirname "$image")/config-${image##*/vmlinuz-}
	if [ "$MODE" = test ] && [ -r "$kconfig" ]; then
		expected=4096
		grep -qx 'CONFIG_ARM64_16K_PAGES=y' "$kconfig" && expected=16384
		grep -qx 'CONFIG_ARM64_64K_PAGES=y' "$kconfig" && expected=65536
		got=$(sed -n 's/^guest: page size \([0-9]*\)$/\1/p' "$clean" | head -n 1)
		if [ "${got:-none}" = "$expected" ]; then
			echo "PASS page size: the kernel gives programs $got-byte pages (AT_PAGESZ), as configured"
		else
			echo "FAIL page size: the kernel gives programs ${got:-no} pages, configured for $expected"
		fi | tee -a "$clean"
		# The dumps set aside, proven on a real one (a task blocked in
		# vfork: the kernel's Call trace, console and kernel log copies).
		sample=$(dirname "$0")/../../tests/guest-log/watchdog-dump.log
		in_dumps=$(grep -cE "$report" "$sample" || true)
		left=$(sed -e "$dumps" "$sample" | grep -cE "$report" || true)
		kept=$(sed -e "$dumps" "$sample" | grep -cE '^guest-watchdog: end of dump 1|^--- end of guest kernel log ---$' || true)
		if [ "$in_dumps" -gt 0 ] && [ "$left $kept" = "0 2" ]; then
			echo "PASS watchdog: the log check sets a sample's blocked-task dumps aside ($in_dumps report lines in them) and keeps the lines around them"
		else
			echo "FAIL watchdog: of the sample's $in_dumps report lines in dumps $left are left (0), $kept of the 2 lines around them kept"
		fi | tee -a "$clean"
		if grep -qx 'CONFIG_KCSAN=y' "$kconfig"; then
			selftest=$(sed -n 's/^kcsan: selftest: \([0-9]*\)\/\1 tests passed$/\1/p' "$clean" | head -n 1)
			counter() { sed -n "s/^guest: kcsan $1: \\([0-9]*\\)$/\\1/p" "$clean" | tail -n 1; }
			if grep -q '^kcsan: enabled early$' "$clean" && [ -n "$selftest" ]; then
				echo "PASS kcsan: watching from boot, its self-test passed ($selftest/$selftest), no report in a frame of ours" \
					"($(counter setup_watchpoints) watchpoints set, $(counter data_races) races seen, $races reported in the core kernel)"
			else
				echo "FAIL kcsan: not enabled at boot, or its self-test failed"
			fi | tee -a "$clean"
			# The split proven on reports of both kinds (tests/guest-log).
			sample=$(dirname "$0")/../../tests/guest-log/kcsan-reports.log
			split=$(mktemp -d)
			core_count=$("$(dirname "$0")/kcsan-reports.sh" "$sample" "$split/kept" "$split/core")
			ours_caught=$(grep -E "$report" "$split/kept" | grep -c '^BUG: KCSAN: ' || true)
			set_aside=$(grep -c '^BUG: KCSAN: ' "$split/core" || true)
			rm -rf "$split"
			if [ "$core_count $ours_caught $set_aside" = "1 1 1" ]; then
				echo "PASS kcsan: the log check fails on a sample report with our frames and sets a core kernel one aside"
			else
				echo "FAIL kcsan: of the sample reports $core_count counted as the core kernel's (1), $ours_caught caught as ours (1), $set_aside set aside (1: the core kernel's, the console copies dropped)"
			fi | tee -a "$clean"
		fi
	fi
	fails=$(grep -c '^FAIL ' "$clean" || true)
	# The boot's checks in KTAP (scripts/test/ktap.py); GUEST_KTAP_NUMBER:
	# as that subtest of make guest-test's report.
	python3 "$(dirname "$0")/../test/ktap.py" guest "$clean" "$LOG_NAME" ${GUEST_KTAP_NUMBER:+"$GUEST_KTAP_NUMBER"}
	echo "guest: $total_passed passed, $total_failed failed"
	[ "$total_failed" -eq 0 ] && [ "$fails" -eq 0 ] && ! grep -qE '^guest: [a-z0-9-]+ exited with status [1-9]' "$clean"
	;;
device)
	# The device tests as a device runs them (GUEST_DIR/initramfs-device.cpio.gz,
	# platform/linux/guest/device-init), checked by scripts/test/ktap.py
	# against the test boot's console of the same guest.
	log=$GUEST/console-$LOG_NAME.log
	clean=$GUEST/console-$LOG_NAME.txt
	start=$(date +%s)
	status=0
	timeout "$TIMEOUT" "$@" </dev/null >"$log" 2>&1 || status=$?
	end=$(date +%s)
	tr -d '\r' <"$log" >"$clean"
	echo "guest: booted and ran the device tests in $((end - start)) s on $CPU${APPEND:+ with $APPEND} (console log: $log)"
	if [ "$status" -eq 124 ]; then
		echo "guest: FAIL: no verdict within ${TIMEOUT} s"
		exit 1
	fi
	root=$(cd "$(dirname "$0")/../.." && pwd)
	generation=6.1
	case "$(readlink -f "$GUEST/vmlinuz")" in *6.12*) generation=6.12 ;; esac
	kunit=$("$root/scripts/kernel/kunit-tool.sh" "$generation")
	python3 "$root/scripts/test/ktap.py" device "$clean" --kunit "$kunit" --test-log "$GUEST/console-test.txt" \
		${GUEST_DEVICE_SKIPS:+--skips "$GUEST_DEVICE_SKIPS"} ${GUEST_KTAP_NUMBER:+--number "$GUEST_KTAP_NUMBER" --name "$LOG_NAME"}
	;;
*)
	echo "usage: $0 test|coldplug|udev|device|demo|shell GUEST_DIR [DTB]" >&2
	exit 2
	;;
esac
