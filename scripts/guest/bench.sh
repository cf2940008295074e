#!/bin/sh
# Usage: bench.sh GUEST_DIR
# Boots the guest once in its bench mode and prints the table that
# tests/bench/sensorevent_bench.cpp writes. The boot differs from the test
# boot in three ways, each to show the driver's own cost:
#   -smp 5        four writer threads run at once, each on a CPU of its
#                 own, and the uevent listener on a fifth (the device tree
#                 is dumped again for five CPUs: QEMU takes them from it);
#   quiet loglevel=1
#                 no log record reaches the serial console, whose output
#                 would otherwise be most of a write's time;
#   kpti=0        QEMU puts a KASLR seed into the device tree, and with
#                 KASLR on a CPU without E0PD the kernel unmaps itself at
#                 EL0 (page-table isolation), which under emulation makes
#                 every system call about ten times dearer. KASLR stays on.
# Exits non-zero if the guest printed no result or a uevent went missing.
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
GUEST=$1
BENCH=$GUEST/bench
CPUS=5
TIMEOUT=${GUEST_TIMEOUT:-600}

say() { printf 'bench: %s\n' "$*"; }

mkdir -p "$BENCH"
if [ ! -s "$BENCH/virt.dts" ]; then
	qemu-system-aarch64 -M virt,dumpdtb="$BENCH/virt.dtb" -cpu cortex-a57 -m 512 -smp $CPUS \
		-nographic -nic none >/dev/null 2>&1
	dtc -q -I dtb -O dts -o "$BENCH/virt.dts" "$BENCH/virt.dtb"
fi
printf '\n/ {\n\tsensorevent {\n\t\tcompatible = "tavek,sensorevent";\n\t};\n};\n' |
	cat "$BENCH/virt.dts" - >"$BENCH/sensorevent.dts"
dtc -q -I dts -O dtb -o "$BENCH/sensorevent.dtb" "$BENCH/sensorevent.dts"

log=$GUEST/console-bench.log
say "booting the guest with -smp $CPUS, quiet loglevel=1 kpti=0 (console log: $log)"
status=0
timeout "$TIMEOUT" qemu-system-aarch64 -M virt -cpu cortex-a57 -m 512 -smp $CPUS -nographic -nic none -no-reboot \
	-kernel "$GUEST/vmlinuz" -initrd "$GUEST/initramfs.cpio.gz" -dtb "$BENCH/sensorevent.dtb" \
	-append "console=ttyAMA0 panic=-1 rdinit=/init quiet loglevel=1 kpti=0 guest=bench" \
	</dev/null >"$log" 2>&1 || status=$?
tr -d '\r' <"$log" | sed -n '/^=== sensorevent bench/,/^=== end of bench/p' | sed '/^===/d'
if [ "$status" -eq 124 ]; then
	say "FAIL: no result within $TIMEOUT s"
	exit 1
fi
tr -d '\r' <"$log" | grep -q '^=== end of bench' || { say "FAIL: the guest printed no result"; tail -n 20 "$log"; exit 1; }
tr -d '\r' <"$log" | grep -q '^bench: exited with status 0' || { say "FAIL: see the lines above"; exit 1; }
