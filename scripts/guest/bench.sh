#!/bin/sh
# Usage: bench.sh GUEST_DIR
# Boots the guest in its bench mode and prints the table that
# tests/bench/sensorevent_bench.cpp writes, on the CPU the guest was built
# for (GUEST_DIR/cpu, as run-guest.sh boots it: a Cortex-A57 for Debian's
# kernels, max with BTI and pointer authentication for ours, which may also
# have 16 KB pages that a Cortex-A57 cannot run). The boot differs from the
# test boot in three ways, each to show the driver's own cost:
#   -smp 5        four writer threads run at once, each on a CPU of its
#                 own, and the uevent listener on a fifth (the device tree
#                 is dumped again for five CPUs and this CPU: QEMU takes
#                 them from it);
#   quiet loglevel=1
#                 no log record reaches the serial console, whose output
#                 would otherwise be most of a write's time;
#   kpti=0        QEMU puts a KASLR seed into the device tree, and with
#                 KASLR on a CPU without E0PD the kernel unmaps itself at
#                 EL0 (page-table isolation), which under emulation makes
#                 every system call about ten times dearer. KASLR stays on.
#
# Two clocks, a boot each (BENCH_CLOCK=host|icount|both, default both):
#   host          QEMU's threads on the host's CPUs (one per guest CPU),
#                 the guest's clock the host's: every figure, the threaded
#                 ones too. The host's other work slows the emulated machine
#                 at random, which the bench's interleaved batches and their
#                 medians absorb as far as they can;
#   icount        -icount shift=3,sleep=off: one host thread runs the guest
#                 CPUs in turn, and the guest's clock advances 8 ns for each
#                 instruction, so a figure is what the guest's CPU executed,
#                 whatever else the host does. The calls one by one only
#                 (bench=calls): parallel threads do not run in parallel here.
#
# BENCH_QUICK=1: a few rounds only (bench=quick), to show that the bench
# still runs to its end and prints every figure; its figures are too coarse
# to judge a change by, and nothing here judges speed.
# Only a guest that hangs meets the time limit (GUEST_TIMEOUT): a quick
# boot takes a minute or two alone, the full one about ten, and a loaded
# machine stretches both several times.
# BENCH_BOOTS=N: N boots one after the other, then each ratio of each boot
# and how far the boots lie apart ((max - min) / median).
#
# Each boot ends with PASS/FAIL lines: the bench ran to its end, every
# uevent reached the listener and every call did what it should, the
# ratios are numbers, the page size is the configured one and, on a CPU
# that has them, the kernel turned BTI and pointer authentication on.
# Exits non-zero on any FAIL.
set -eu

# shellcheck source=scripts/guest/cpu-features.sh
. "$(dirname "$0")/cpu-features.sh"

GUEST=$1
BENCH=$GUEST/bench
CPUS=5
CPU=$(cat "$GUEST/cpu" 2>/dev/null || echo cortex-a57)
QUICK=${BENCH_QUICK:-}
BOOTS=${BENCH_BOOTS:-1}
case ${BENCH_CLOCK:-both} in
host | icount) CLOCKS=$BENCH_CLOCK ;;
both) CLOCKS="host icount" ;;
*)
	echo "bench: BENCH_CLOCK=$BENCH_CLOCK: one of host, icount, both" >&2
	exit 2
	;;
esac
if [ -n "$QUICK" ] && [ "$QUICK" != 0 ]; then
	QUICK=1
	TIMEOUT=${GUEST_TIMEOUT:-1800}
else
	QUICK=
	TIMEOUT=${GUEST_TIMEOUT:-3600}
fi

say() { printf 'bench: %s\n' "$*"; }

# The machine's own tree for this CPU and five CPUs, dumped again when the
# CPU changes, with our node added.
mkdir -p "$BENCH"
if [ ! -s "$BENCH/virt.dts" ] || [ "$(cat "$BENCH/cpu" 2>/dev/null)" != "$CPU $CPUS" ]; then
	qemu-system-aarch64 -M virt,dumpdtb="$BENCH/virt.dtb" -cpu "$CPU" -m 512 -smp $CPUS \
		-nographic -nic none >/dev/null 2>&1
	dtc -q -I dtb -O dts -o "$BENCH/virt.dts" "$BENCH/virt.dtb"
	echo "$CPU $CPUS" >"$BENCH/cpu"
fi
printf '\n/ {\n\tsensorevent {\n\t\tcompatible = "tavek,sensorevent";\n\t};\n};\n' |
	cat "$BENCH/virt.dts" - >"$BENCH/sensorevent.dts"
dtc -q -I dts -O dtb -o "$BENCH/sensorevent.dtb" "$BENCH/sensorevent.dts"

# The page size the booted kernel was configured for: the tree's .config
# next to a built Image, or Debian's config-VERSION next to its vmlinuz.
image=$(readlink -f "$GUEST/vmlinuz")
kconfig=$(dirname "$image")/../../../.config
[ -r "$kconfig" ] || kconfig=$(dirname "$image")/config-${image##*/vmlinuz-}
page_size=
if [ -r "$kconfig" ]; then
	page_size=4096
	grep -qx 'CONFIG_ARM64_16K_PAGES=y' "$kconfig" && page_size=16384
	grep -qx 'CONFIG_ARM64_64K_PAGES=y' "$kconfig" && page_size=65536
fi

append="console=ttyAMA0 panic=-1 rdinit=/init quiet loglevel=1 kpti=0 guest=bench"
[ -n "$QUICK" ] && append="$append bench=quick"

# One boot on one clock: the table, then the verdict lines; the ratios go
# to $3.
boot() { # <clock> <log> <ratios file>
	clock=$1
	log=$2
	ratios=$3
	if [ "$clock" = icount ]; then
		set -- -icount shift=3,sleep=off -append "$append bench=calls"
		want_ratios=2
	else
		set -- -append "$append"
		want_ratios=5
	fi
	status=0
	start=$(date +%s)
	timeout "$TIMEOUT" qemu-system-aarch64 -M virt -cpu "$CPU" -m 512 -smp $CPUS -nographic -nic none -no-reboot \
		-kernel "$GUEST/vmlinuz" -initrd "$GUEST/initramfs.cpio.gz" -dtb "$BENCH/sensorevent.dtb" \
		"$@" </dev/null >"$log.raw" 2>&1 || status=$?
	end=$(date +%s)
	# What the next bench of this guest says it will take.
	[ "$status" -ne 0 ] || echo $((end - start)) >"$BENCH/seconds-$clock${QUICK:+-quick}"
	tr -d '\r' <"$log.raw" >"$log"
	rm -f "$log.raw"
	sed -n '/^=== sensorevent bench/,/^=== end of bench/p' "$log" | sed '/^===/d'
	say "booted and benched in $((end - start)) s on $CPU, $clock clock (console log: $log)"
	sed -n 's/^ratio \([^ ]*\) \([^ ]*\)$/\1 \2/p' "$log" >"$ratios"

	if [ "$status" -eq 124 ]; then
		echo "FAIL bench: no result within $TIMEOUT s on $CPU, $clock clock"
		tail -n 20 "$log"
	elif grep -q '^=== end of bench' "$log" && grep -q '^bench: exited with status [0-9]*$' "$log"; then
		echo "PASS bench: the guest ran the bench to its end ($(sed -n 's/^kernel \([^,]*\),.*/\1/p' "$log"), $CPU, $clock clock)"
	else
		echo "FAIL bench: the guest printed no result on the $clock clock (qemu status $status)"
		tail -n 20 "$log"
	fi
	line=$(grep '^uevents: ' "$log" || true)
	if [ -n "$line" ] && echo "$line" | grep -qE '^uevents: [1-9][0-9]* expected, 0 missing, 0 socket overruns, 0 latency probes unanswered; 0 calls failed$'; then
		echo "PASS bench: every uevent reached the listener and every call did what it should, $clock clock (${line#uevents: })"
	else
		echo "FAIL bench: $clock clock: ${line:-no uevent count printed}"
	fi
	# Each ratio a positive number (no nan, inf or 0 from a kind that
	# never ran).
	bad=$(awk '$2 !~ /^[0-9]+\.[0-9]+$/ || $2 + 0 <= 0 { print $1 "=" $2 }' "$ratios" | tr '\n' ' ')
	count=$(wc -l <"$ratios")
	if [ "$count" -eq "$want_ratios" ] && [ -z "$bad" ]; then
		echo "PASS bench: its $count ratios on the $clock clock are positive numbers ($(tr '\n' ' ' <"$ratios" | sed 's/ $//'))"
	else
		echo "FAIL bench: $count ratios printed on the $clock clock ($want_ratios expected)${bad:+, not positive numbers: $bad}"
	fi
	[ "$clock" = host ] || return 0
	if [ -n "$page_size" ]; then
		got=$(sed -n 's/^bench: page size \([0-9]*\)$/\1/p' "$log")
		if [ "${got:-none}" = "$page_size" ]; then
			echo "PASS bench: programs get $got-byte pages (AT_PAGESZ), as the kernel is configured"
		else
			echo "FAIL bench: programs get ${got:-no} pages, the kernel is configured for $page_size"
		fi
	fi
	case "$CPU" in
	max*)
		cpu_features_verdicts bench "$log" "^bench: "
		;;
	esac
}

what="the bench"
[ -n "$QUICK" ] && what="a quick bench (few rounds: its figures show that it runs, not what a change costs)"
say "booting the guest $BOOTS time(s) on each of the clocks: $CLOCKS; -cpu $CPU -smp $CPUS, quiet loglevel=1 kpti=0: $what"
boots=""
i=1
while [ "$i" -le "$BOOTS" ]; do
	boots="$boots $CLOCKS"
	i=$((i + 1))
done
# shellcheck disable=SC2086 # a clock per boot
python3 "$(dirname "$0")/bench_estimate.py" "$BENCH" "$(basename "$GUEST")" "${QUICK:-0}" $boots
verdicts=$BENCH/verdicts
: >"$verdicts"
i=1
while [ "$i" -le "$BOOTS" ]; do
	for clock in $CLOCKS; do
		[ "$BOOTS" -gt 1 ] && say "boot $i of $BOOTS, $clock clock"
		suffix=
		[ "$BOOTS" -gt 1 ] && suffix=-$i
		boot "$clock" "$GUEST/console-bench-$clock$suffix.log" "$BENCH/ratios-$clock$suffix" | tee -a "$verdicts"
	done
	i=$((i + 1))
done

if [ "$BOOTS" -gt 1 ]; then
	say "ratios of the $BOOTS boots; spread: (max - min) / median"
	for clock in $CLOCKS; do
		i=1
		while [ "$i" -le "$BOOTS" ]; do
			sed "s/^/$i $clock:/" "$BENCH/ratios-$clock-$i"
			i=$((i + 1))
		done
	done | awk -v boots="$BOOTS" '
		{ if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } v[$2, $1] = $3 }
		END {
			printf "  %-32s", "ratio"
			for (b = 1; b <= boots; b++) printf " %8s", "boot " b
			printf " %8s\n", "spread"
			for (i = 1; i <= n; i++) {
				r = order[i]; k = 0; lo = ""; hi = ""
				printf "  %-32s", r
				for (b = 1; b <= boots; b++) {
					if ((r, b) in v) {
						x = v[r, b] + 0; s[++k] = x
						if (lo == "" || x < lo) lo = x
						if (hi == "" || x > hi) hi = x
						printf " %8.3f", x
					} else printf " %8s", "-"
				}
				for (a = 1; a <= k; a++) for (c = a + 1; c <= k; c++) if (s[c] < s[a]) { t = s[a]; s[a] = s[c]; s[c] = t }
				med = k % 2 ? s[(k + 1) / 2] : (s[k / 2] + s[k / 2 + 1]) / 2
				if (k > 0 && med > 0) printf " %7.1f%%\n", (hi - lo) / med * 100; else printf " %8s\n", "-"
			}
		}'
fi
! grep -q '^FAIL ' "$verdicts"
