#!/bin/bash
# Usage: check-prepared.sh KERNEL
# Both modules built against one of our kernels (gki, debug, kcsan, or the
# same with -6.12) configured and prepared for modules only (build-kernel.sh
# with BUILD_KERNEL_PREPARED=1: no kernel build), and every check that holds
# on such a build: check-module.sh's (freestanding, alignment, records,
# instrumentation, each with its proof), the module information, their
# imports against the exports of the kernel's source for this configuration
# (check-exports.py), and on gki kernels the vendor symbol list against the
# kernel symbols they use. One PASS/FAIL line per check; output under
# build/prepared/KERNEL.
#
# A prepared tree has no vmlinux and no Module.symvers, so Kbuild's modpost
# runs with KBUILD_MODPOST_WARN=1 and knows none of the kernel's exports:
# modpost cannot resolve what the modules import; check-exports.py reads
# the exports from the kernel's source instead (it refuses a symbol exported
# nowhere, or only from objects this configuration does not build, a GPL-only
# or namespaced one the module may not use; it lets pass an export whose
# object the makefiles do not plainly name). Lost here: the modules'
# __versions carry no CRC of a kernel symbol (only snprintf_s's, from
# libc_sec_dlkm), which the loader compares with the kernel's own, and
# Kbuild skips their BTF (pahole on the C++ objects' debug information).
# The modules cannot be loaded; the boots and the build forms on the built
# kernel (make test-all) check all that. Where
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
	left_out="modpost's resolution of the imports (read from the source instead), the kernel symbols' modversions CRCs (no Module.symvers), the modules' BTF (no vmlinux), check-kconfig's proofs, the boots"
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
python3 "$ROOT/scripts/check/check-exports.py" "prepared $KERNEL" "$kdir" \
	"$out/module/sensorevent.ko" "$out/module/libc_sec_dlkm.ko" || status=1
# The vendor symbol list is what a GKI kernel loads vendor modules by.
case "$KERNEL" in
gki*)
	python3 "$ROOT/scripts/check/check-symbol-list.py" "prepared $KERNEL" \
		"$out/module/sensorevent.ko" "$out/module/libc_sec_dlkm.ko" || status=1
	;;
esac
[ -z "$left_out" ] || echo "prepared $KERNEL: left out on a prepared tree, make test-all checks them on the built kernel: $left_out"
exit $status
