#!/bin/bash
# Usage: check-instrumentation.sh CONFIG OBJDUMP NM READELF LLVM_DIS FILE...
# Fails when a C++ object (FILE.o) or a linked module (FILE.ko) lacks what
# the kernel configured in CONFIG asks of every object:
#
#   CFI_CLANG           every indirect call checked (brk #0x82xx before each
#                       blr/br); in the module, the kCFI type hash word right
#                       before each function whose address is taken
#   SHADOW_CALL_STACK   the return address pushed on the shadow stack in x18
#   DYNAMIC_SCS         (the shadow call stack patched in at load, arm64's
#                       UNWIND_PATCH_PAC_INTO_SCS) no push of the compiler's:
#                       the kernel gives a task a shadow stack only on a CPU
#                       with neither PAC nor BTI (BTI needs paciasp as its
#                       landing pad); there it turns each paciasp/autiasp
#                       into a push/pop from the unwind tables, so every one
#                       of them must be reached by the kernel's walk of
#                       .eh_frame (scs_patch_sites.py); in bitcode, every
#                       function has unwind tables (uwtable)
#   ARM64_BTI_KERNEL,   the BTI and PAC property of the object; PAC
#   ARM64_PTR_AUTH_KERNEL  prologues; address-taken functions start with a
#                       landing pad
#   KASAN, KCSAN, KCOV  the sanitizer's calls (__asan_, __tsan_; and
#                       __sanitizer_cov_trace_pc in every object with code)
#   KCSAN               every copy and fill in its checked form: a call to
#                       plain memcpy, memset or memmove is refused (KCSAN
#                       sees __tsan_memcpy, __tsan_memset, __tsan_memmove;
#                       the plain ones are the kernel's assembly), and the
#                       checked calls are counted
#   KASAN               no call to __memcpy, __memset or __memmove: those
#                       are the kernel's unchecked copies (its memcpy,
#                       memset and memmove check the range)
#
# An LTO kernel's objects are LLVM bitcode: there the same is read from
# the module flags and function attributes (llvm-dis). A file no tool can
# read fails the check.
set -uo pipefail
config=$1
objdump=$2
nm=$3
readelf=$4
llvm_dis=$5
shift 5

say() { printf 'check-instrumentation: %s\n' "$*"; }
status=0
copies=0
refuse() {
	echo "$f: $*" >&2
	status=1
}

[ -r "$config" ] || {
	say "cannot read $config" >&2
	exit 1
}
want() { grep -qx "CONFIG_$1=y" "$config"; }
cfi=0 scs=0 dynamic_scs=0 bti=0 pac=0 kasan=0 kcsan=0 kcov=0
want CFI_CLANG && cfi=1
want SHADOW_CALL_STACK && scs=1
if want DYNAMIC_SCS; then
	dynamic_scs=1
	scs=0
fi
scs_patch_sites=$(dirname "$0")/scs_patch_sites.py
want ARM64_BTI_KERNEL && bti=1
want ARM64_PTR_AUTH_KERNEL && pac=1
want KASAN && ! want KASAN_HW_TAGS && kasan=1
want KCSAN && kcsan=1
want KCOV_INSTRUMENT_ALL && kcov=1

count() { grep -cE "$1" <<<"$2" || true; }

# The property note: "AArch64 feature: BTI, PAC" (GNU and LLVM readelf).
check_note() {
	local note
	if ! note=$("$readelf" -n "$f" 2>&1); then
		refuse "cannot read the notes: $note"
		return
	fi
	note=$(grep -i 'aarch64 feature:' <<<"$note" || true)
	[ "$bti" = 0 ] || grep -q 'BTI' <<<"$note" || refuse "no BTI property (${note:-no property note})"
	[ "$pac" = 0 ] || grep -q 'PAC' <<<"$note" || refuse "no PAC property (${note:-no property note})"
}

# The disassembly without the constructors a sanitizer adds (they are
# the compiler's, built without the shadow call stack).
own_code() {
	awk '/^[0-9a-f]+ <.*>:$/ { skip = $2 ~ /^<(asan|tsan|msan)\.module_(ctor|dtor)/ } !skip' <<<"$1"
}

check_code() { # <disassembly> <symbols> <undefined symbols>
	local dis undefined=$3 calls checks
	dis=$(own_code "$1")
	if [ "$cfi" = 1 ]; then
		calls=$(count '[[:space:]](blr|br)[[:space:]]+x[0-9]+' "$dis")
		checks=$(count '[[:space:]]brk[[:space:]]+#0x82' "$dis")
		[ "$calls" -le "$checks" ] || refuse "$calls indirect calls but $checks kCFI checks"
	fi
	if [ "$scs" = 1 ] && grep -qE '[[:space:]]bl[[:space:]]' <<<"$dis" &&
		! grep -qE 'str[[:space:]]+x30, \[x18\], #(0x)?8' <<<"$dis"; then
		refuse "calls functions but never pushes x30 on the shadow call stack (x18)"
	fi
	if [ "$dynamic_scs" = 1 ] && grep -qE 'str[[:space:]]+x30, \[x18\], #(0x)?8' <<<"$dis"; then
		refuse "pushes x30 on the shadow call stack (x18) itself: this kernel patches the pushes in, and on a CPU with PAC or BTI a task has no shadow stack"
	fi
	if [ "$pac" = 1 ] && grep -qE '^[0-9a-f]+ <[^.$]' <<<"$dis" && ! grep -qE '[[:space:]]pacia?sp' <<<"$dis"; then
		refuse "no return address is signed (paciasp)"
	fi
	# An object without code still gets the sanitizer's constructor.
	[ "$kasan" = 0 ] || grep -qE '__asan_| asan\.module_ctor$' <<<"$undefined$2" ||
		refuse "no KASAN checks (__asan_*)"
	[ "$kcsan" = 0 ] || grep -qE '__tsan_| tsan\.module_ctor$' <<<"$undefined$2" ||
		refuse "no KCSAN checks (__tsan_*)"
	if [ "$kcsan" = 1 ]; then
		local plain
		plain=$(grep -oE '^ *U (memcpy|memset|memmove)$' <<<"$undefined" | awk '{ print $2 }' | tr '\n' ' ')
		[ -z "$plain" ] || refuse "copies KCSAN cannot see: calls plain ${plain% } (use the compiler's builtins)"
	fi
	if [ "$kasan" = 1 ]; then
		local unchecked
		unchecked=$(grep -oE '^ *U __mem(cpy|set|move)$' <<<"$undefined" | awk '{ print $2 }' | tr '\n' ' ')
		[ -z "$unchecked" ] || refuse "copies KASAN cannot see: calls ${unchecked% }"
	fi
	# Only code has coverage sites: an object of data alone (modinfo, and
	# the sanitizer's constructor, which is never instrumented) has none.
	[ "$kcov" = 0 ] || ! grep -E '^[0-9a-f]+ [tT] ' <<<"$2" | grep -qvE ' (asan|tsan|msan)\.module_(ctor|dtor)$' ||
		grep -q '__sanitizer_cov_trace_pc' <<<"$undefined" || refuse "no KCOV calls"
}

# Native code of $f, disassembled with the objdump options given, into
# dis, undefined and symbols; refuses the file when a tool cannot read it.
read_native() {
	dis=$("$objdump" -d "$@" "$f" 2>&1) || {
		refuse "cannot disassemble: $dis"
		return 1
	}
	undefined=$("$nm" -u "$f" 2>&1) || {
		refuse "cannot list the undefined symbols: $undefined"
		return 1
	}
	symbols=$("$nm" "$f" 2>&1) || {
		refuse "cannot list the symbols: $symbols"
		return 1
	}
}

# On a DYNAMIC_SCS kernel: what the kernel's walk of the unwind tables
# leaves unpatched, one line each ("FILE: ..."); for a module, how much it
# patches.
check_patch_sites() {
	local out
	[ "$dynamic_scs" = 1 ] || return 0
	if out=$(python3 "$scs_patch_sites" "$f"); then
		[ "${f##*.}" != ko ] || echo "$out"
	else
		status=1
	fi
}

check_elf_object() {
	local dis undefined symbols
	read_native --no-show-raw-insn || return 0
	check_note
	check_code "$dis" "$symbols" "$undefined"
	check_patch_sites
}

# Bitcode: the module flags every function is compiled with, and the
# attributes of each function defined.
check_bitcode_object() {
	local ir groups group attrs
	ir=$("$llvm_dis" -o - "$f" 2>&1) || {
		refuse "cannot read the bitcode: $ir"
		return
	}
	flag() { grep -qE "^![0-9]+ = !\{i32 [0-9]+, !\"$1\", i32 1\}" <<<"$ir"; }
	[ "$cfi" = 0 ] || flag kcfi || refuse "not compiled with kCFI (no kcfi module flag)"
	[ "$bti" = 0 ] || flag branch-target-enforcement || refuse "no BTI (branch-target-enforcement)"
	[ "$pac" = 0 ] || flag sign-return-address || refuse "no PAC (sign-return-address)"
	groups=$(grep -E '^define ' <<<"$ir" | grep -oE ' #[0-9]+ ' | sort -u | tr -d ' #')
	[ -n "$groups" ] || return 0
	for group in $groups; do
		attrs=$(grep -E "^attributes #$group = " <<<"$ir")
		[ "$scs" = 0 ] || grep -q ' shadowcallstack ' <<<"$attrs" || refuse "functions without shadowcallstack (#$group)"
		[ "$dynamic_scs" = 0 ] || ! grep -q ' shadowcallstack ' <<<"$attrs" ||
			refuse "functions with the compiler's shadowcallstack (#$group) on a kernel that patches it in"
		[ "$dynamic_scs" = 0 ] || grep -qE ' uwtable[ (]' <<<"$attrs" ||
			refuse "functions without unwind tables (#$group): the kernel cannot patch their signing into shadow-stack pushes"
		[ "$kasan" = 0 ] || grep -q ' sanitize_address ' <<<"$attrs" || refuse "functions without KASAN (#$group)"
		[ "$kcsan" = 0 ] || grep -q ' sanitize_thread ' <<<"$attrs" || refuse "functions without KCSAN (#$group)"
	done
}

# The linked module: native code, whatever the objects were.
check_module() {
	local dis undefined symbols pairs
	read_native || return 0
	check_note
	check_code "$dis" "$symbols" "$undefined"
	check_patch_sites
	if [ "$kcsan" = 1 ]; then
		local relocations
		relocations=$("$readelf" -rW "$f" 2>&1) || refuse "cannot read the relocations: $relocations"
		copies=$((copies + $(count '_(CALL|JUMP)26 .* __tsan_mem(cpy|set|move)( |$)' "$relocations")))
	fi
	[ "$cfi" = 1 ] || return 0
	# "name word-before first-instruction" of each function: objdump shows
	# each AArch64 word as one 32-bit hex number, then the instruction.
	pairs=$(awk '
		/^[0-9a-f]+ <.*>:$/ { name = $2; gsub(/[<>:]/, "", name); before = word; pending = 1; next }
		/^ *[0-9a-f]+:/ && length($2) == 8 {
			if (pending) { print name, before, $3; pending = 0 }
			word = $2
			next
		}
		/^ *[0-9a-f]+:/ && length($2) == 2 && length($5) == 2 {
			# Data (.word), shown as its four bytes in memory order.
			if (pending) { print name, before, $6; pending = 0 }
			word = $5 $4 $3 $2
		}' <<<"$dis")
	local typed=0 name value got insn
	while read -r value name; do
		name=${name#__kcfi_typeid_}
		grep -qE "^[0-9a-f]+ [tT] $name$" <<<"$symbols" || continue
		typed=$((typed + 1))
		read -r got insn < <(awk -v n="$name" '$1 == n { print $2, $3; exit }' <<<"$pairs")
		[ "${got:-none}" = "${value: -8}" ] ||
			refuse "$name: the word before it is ${got:-none}, its kCFI type id is ${value: -8}"
		if [ "$bti" = 1 ] && [ "$insn" != bti ] && [ "$insn" != paciasp ]; then
			refuse "$name is reached indirectly but starts with $insn, not a landing pad"
		fi
	done < <(awk '$NF ~ /^__kcfi_typeid_/ { print $1, $NF }' <<<"$symbols")
	if [ "$typed" -eq 0 ] && grep -qE '[[:space:]]blr[[:space:]]' <<<"$dis"; then
		refuse "makes indirect calls but no function carries a kCFI type id"
	fi
	say "${f##*/}: $typed address-taken functions carry their kCFI type hash"
}

for f in "$@"; do
	if [ ! -r "$f" ]; then
		refuse "cannot read the file"
		continue
	fi
	magic=$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')
	case "$f:$magic" in
	*.ko:7f454c46) check_module ;;
	*:7f454c46) check_elf_object ;;
	*:4243c0de | *:dec0170b) check_bitcode_object ;;
	*) refuse "neither ELF nor LLVM bitcode (starts with $magic)" ;;
	esac
done
[ "$kcsan" = 0 ] || [ "$status" -ne 0 ] || say "the modules call __tsan_memcpy/memset/memmove at $copies places, the plain ones nowhere"
[ "$status" -ne 0 ] || say "$# files carry what $(grep -cE '^CONFIG_(CFI_CLANG|SHADOW_CALL_STACK|DYNAMIC_SCS|ARM64_BTI_KERNEL|ARM64_PTR_AUTH_KERNEL|KASAN|KCSAN|KCOV_INSTRUMENT_ALL)=y' "$config") configured checks ask"
exit $status
