#!/bin/bash
# Usage: check-prepared.sh KERNEL
# Both modules built against one of our kernels (gki, debug, kcsan, or the
# same with -6.12) configured and prepared for modules only (build-kernel.sh
# with BUILD_KERNEL_PREPARED=1: no kernel build), and every check that holds
# on such a build: check-module.sh's (freestanding, alignment, records,
# instrumentation, each with its proof), the module information, and the
# vendor symbol list against the kernel symbols they use. One PASS/FAIL line
# per check; output under build/prepared/KERNEL.
#
# A prepared tree has no vmlinux and no Module.symvers, so Kbuild's modpost
# runs with KBUILD_MODPOST_WARN=1 and knows none of the kernel's exports:
# what the modules import is not resolved against them (an unexported or
# GPL-only symbol, a missing namespace import go unseen), their __versions
# carry no CRC of a kernel symbol (only snprintf_s's, from libc_sec_dlkm),
# and Kbuild skips their BTF. The modules cannot be loaded; the boots and
# the build forms on the built kernel (make test-all) check all that. Where
# the cache holds the built kernel, build-kernel.sh hands that one out and
# nothing is left out. PREPARED_JOBS=N: make's jobs (default: every CPU).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
KERNEL=${1:-}
case "$KERNEL" in
gki | debug | kcsan) args=("$KERNEL") ;;
gki-6.12 | debug-6.12 | kcsan-6.12) args=("${KERNEL%-6.12}" 6.12) ;;
*)
	echo "usage: $0 gki|debug|kcsan[-6.12]" >&2
	exit 2
	;;
esac
jobs=${PREPARED_JOBS:-$(nproc)}
out=$ROOT/build/prepared/$KERNEL

kdir=$(BUILD_KERNEL_PREPARED=1 BUILD_KERNEL_JOBS=$jobs "$ROOT/scripts/kernel/build-kernel.sh" "${args[@]}") || {
	echo "FAIL prepared $KERNEL: the tree is configured and prepared for modules"
	exit 1
}
left_out=""
if [ ! -e "$kdir/Module.symvers" ]; then
	export KBUILD_MODPOST_WARN=1
	left_out="the modules' imports resolved against the kernel's exports, their modversions CRCs (no Module.symvers), their BTF (no vmlinux), check-kconfig's proofs, the boots"
fi

status=0
rm -rf "$out"
if make --no-print-directory -C "$ROOT" -j"$jobs" module KDIR="$kdir" ARCH=arm64 LLVM=-19 MODULE_OUT="$out/module"; then
	echo "PASS prepared $KERNEL: both modules built against $kdir, and check-module.sh's checks and proofs on them"
else
	echo "FAIL prepared $KERNEL: both modules built against $kdir, and check-module.sh's checks and proofs on them"
	exit 1
fi
"$ROOT/scripts/check/check-modinfo.sh" "$out/module/sensorevent.ko" | sed "s/^\(PASS\|FAIL\) /\1 prepared $KERNEL /" || status=1
python3 "$ROOT/scripts/check/check-symbol-list.py" "prepared $KERNEL" \
	"$out/module/sensorevent.ko" "$out/module/libc_sec_dlkm.ko" || status=1
[ -z "$left_out" ] || echo "prepared $KERNEL: left out on a prepared tree, make test-all checks them on the built kernel: $left_out"
exit $status
