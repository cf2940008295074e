#!/bin/sh
# Usage: check-module.sh KDIR MODULE_OUT LLVM CROSS_COMPILE
# The checks on a module build, with the binary tools of the kernel's own
# toolchain (LLVM=... as Kbuild reads it, or CROSS_COMPILE's binutils): the
# linked modules need nothing the kernel lacks (check-freestanding.sh),
# every function of theirs is aligned as the kernel's ftrace needs
# (check-alignment.sh), their records of callbacks are const and no object
# has vague linkage (check-records.sh), the exported symbols' CRCs are the
# ones kept (check_crcs.py), the C++ units carry DWARF unless Kbuild made
# module BTF (check_debug_info.py), and the C++ objects and the modules
# carry what the kernel's configuration asks of every object
# (check-instrumentation.sh). Each check is also shown refusing objects
# built faulty on purpose (the build's selftest/), for each fault they
# have: one line tells how many, and their reasons are kept in
# MODULE_OUT/selftest/refusals.txt with those of the build's own proofs.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
kdir=$1
out=$2
llvm=$3
cross=$4
refusals=$out/selftest/refusals.txt
mkdir -p "$out/selftest"
: >"$refusals"
# A proof's refusal, as it should be: the lines of its reason (stdin) kept,
# not printed; none is a failure.
refused() {
	local lines
	lines=$(grep .) || return 1
	printf '%s\n' "$lines" | sed 's/^/refused as it should be: /' >>"$refusals"
}

llvm_tool() {
	case "$llvm" in
	*/) echo "${llvm}llvm-$1" ;;
	-*) echo "llvm-$1$llvm" ;;
	*) echo "llvm-$1" ;;
	esac
}
tool() {
	if [ -n "$llvm" ]; then llvm_tool "$1"; else echo "$cross$1"; fi
}

# The C++ objects, where the Kbuild puts them: driver/x.cpp -> driver/x.o,
# platform/linux/x.cpp -> x.o.
objects=""
for src in "$ROOT"/driver/*.cpp "$ROOT"/channel/*.cpp "$ROOT"/libc_sec/*.cpp "$ROOT"/platform/linux/*.cpp; do
	rel=${src#"$ROOT"/}
	rel=${rel#platform/linux/}
	objects="$objects $out/${rel%.cpp}.o"
done

# A kernel built with unwind tables keeps the modules' as .init.eh_frame.
unwind=""
grep -qx 'CONFIG_UNWIND_TABLES=y' "$kdir/.config" && unwind=--unwind-tables
"$ROOT/scripts/check/check-freestanding.sh" ${unwind:+"$unwind"} "$(tool objdump)" "$(tool nm)" "$(llvm_tool dis)" \
	"$out/sensorevent.ko" "$out/libc_sec_dlkm.ko"
"$ROOT/scripts/check/check-alignment.sh" "$kdir" "$(tool readelf)" "$out/sensorevent.ko" "$out/libc_sec_dlkm.ko"
# The check's own proof: a function off the alignment and one in a section
# aligned to less are both refused, on every kernel.
if why=$("$ROOT/scripts/check/check-alignment.sh" "$kdir" "$(tool readelf)" "$out/selftest/misaligned.o" 2>&1); then
	echo "check-module: check-alignment accepted misaligned functions" >&2
	exit 1
fi
for refusal in "misaligned_entry at .* is not aligned" "which holds underaligned_section, is aligned to"; do
	echo "$why" | grep -e "$refusal" | sed 's/^check-alignment: //' | refused || {
		echo "check-module: check-alignment refused, but not for each misaligned function: $why" >&2
		exit 1
	}
done

# Records of callbacks const, and no object of vague linkage; and the
# check's own proof: file operations filled at run time and an inline
# table are both refused, on every kernel.
"$ROOT/scripts/check/check-records.sh" "$(tool readelf)" "$out/sensorevent.ko" "$out/libc_sec_dlkm.ko"
if why=$("$ROOT/scripts/check/check-records.sh" "$(tool readelf)" "$out/selftest/runtime_records.o" 2>&1); then
	echo "check-module: check-records accepted file operations filled at run time and an inline table" >&2
	exit 1
fi
for refusal in "kglue_read is stored from .text" "kglue_read is in no read-only record" \
	"inline_table is an STB_GNU_UNIQUE object|inline_table is a weak data object"; do
	echo "$why" | grep -E -e "$refusal" | sed 's/^check-records: //' | refused || {
		echo "check-module: check-records refused, but not for each fault: $why" >&2
		exit 1
	}
done

# The C++ units carry DWARF as the kernel's C units do, except where Kbuild
# made module BTF (binutils' readelf reads the DWARF of gcc and clang alike).
python3 "$ROOT/scripts/check/check_debug_info.py" aarch64-linux-gnu-readelf "$out/sensorevent.ko" \
	"$ROOT"/driver/*.cpp "$ROOT"/channel/*.cpp "$ROOT"/platform/linux/*.cpp
python3 "$ROOT/scripts/check/check_debug_info.py" aarch64-linux-gnu-readelf "$out/libc_sec_dlkm.ko" \
	"$ROOT"/libc_sec/*.cpp

# libc_sec_dlkm's exports keep the CRCs that modules built against it
# carry.
python3 "$ROOT/scripts/check/check_crcs.py" "$ROOT/libc_sec/snprintf_s.crc" "$out/Module.symvers" "$kdir/.config"

instrumentation() {
	"$ROOT/scripts/check/check-instrumentation.sh" "$kdir/.config" "$(tool objdump)" "$(tool nm)" "$(tool readelf)" \
		"$(llvm_tool dis)" "$@"
}
# shellcheck disable=SC2086
instrumentation $objects "$out/sensorevent.ko" "$out/libc_sec_dlkm.ko"

# The check's own proof: an object compiled without the kernel's flags is
# refused whenever the kernel asks for anything.
if grep -qE '^CONFIG_(CFI_CLANG|SHADOW_CALL_STACK|ARM64_BTI_KERNEL|ARM64_PTR_AUTH_KERNEL|KASAN|KCSAN|KCOV_INSTRUMENT_ALL)=y' "$kdir/.config"; then
	if why=$(instrumentation "$out/selftest/uninstrumented.o" 2>&1); then
		echo "check-module: check-instrumentation accepted an object built without the kernel's flags" >&2
		exit 1
	fi
	echo "$why" | grep -v '^check-instrumentation:' | refused || true
fi
# And on a KCSAN kernel, a copy through a plain memcpy (with every other
# flag right) is refused as one KCSAN cannot see.
if grep -qx 'CONFIG_KCSAN=y' "$kdir/.config"; then
	why=$(instrumentation "$out/selftest/plain_copy.o" 2>&1) && {
		echo "check-module: check-instrumentation accepted a plain memcpy on a KCSAN kernel" >&2
		exit 1
	}
	echo "$why" | grep 'plain memcpy' | refused || {
		echo "check-module: the plain memcpy was refused, but not for the copy: $why" >&2
		exit 1
	}
fi
# And on a kernel that patches the shadow call stack in at load, a signing
# function without unwind tables, and one with the compiler's own pushes.
if grep -qx 'CONFIG_DYNAMIC_SCS=y' "$kdir/.config"; then
	for proof in "unpatchable:paciasp at .* stays as it is on a CPU without PAC and BTI" \
		"static_scs:pushes x30 on the shadow call stack (x18) itself"; do
		why=$(instrumentation "$out/selftest/${proof%%:*}.o" 2>&1) && {
			echo "check-module: check-instrumentation accepted selftest/${proof%%:*}.o on a kernel that patches the shadow call stack in" >&2
			exit 1
		}
		echo "$why" | grep -e "${proof#*:}" | refused || {
			echo "check-module: selftest/${proof%%:*}.o was refused, but not for what it lacks: $why" >&2
			exit 1
		}
	done
fi

# The build's own proofs (platform/linux/Kbuild) keep their reasons beside
# their objects.
here=$(wc -l <"$refusals")
for why in "$out"/selftest/*.o.why "$out"/selftest/*.refused; do
	[ ! -s "$why" ] || refused <"$why"
done
all=$(wc -l <"$refusals")
echo "check-module: every check refused the faults of its proofs, each for what it is:" \
	"$all faults ($((all - here)) in the build, $here here; their reasons: $refusals)"
