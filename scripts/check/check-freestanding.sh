#!/bin/bash
# Usage: check-freestanding.sh OBJDUMP NM LLVM_DIS FILE...
# Fails when an object or module needs what the kernel does not provide to
# C++ code: global constructors or destructors of its own, unwind tables
# (.eh_frame), or the C++ runtime (__cxa_*, __gxx_*).
#
# A kernel with a sanitizer (KASAN selects CONFIG_CONSTRUCTORS) gives each
# instrumented object a constructor of the sanitizer's own, which the
# module loader runs: .init_array may hold those and nothing else. FILE may
# be an ELF object or module, or LLVM bitcode (an LTO kernel's objects,
# read with LLVM_DIS). A file no tool can read fails the check.
set -uo pipefail
objdump=$1
nm=$2
llvm_dis=$3
shift 3

# The only constructors and destructors an object may carry: those the
# compiler adds for KASAN, KCSAN or KMSAN. The linker may refer to them
# through their section (.text.asan.module_ctor+0x10).
SANITIZER_CTOR='^(\.text\.)?(asan|tsan|msan)\.module_(ctor|dtor)(\.[0-9]+)?(\+0x[0-9a-f]+)?$'

status=0
refuse() {
	echo "$f: $*" >&2
	status=1
}

# ELF: every entry of .init_array*/.fini_array*, as "SECTION TARGET" from
# the relocations that fill them in.
elf_ctors() {
	awk '/^RELOCATION RECORDS FOR \[/ {
		section = $4; gsub(/[\[\]:]/, "", section)
		on = section ~ /^\.(init|fini)_array/
		next
	}
	on && NF >= 3 && $1 ~ /^[0-9a-f]+$/ { print section, $3 }' <<<"$1"
}

check_elf() {
	local headers relocs sections entries section ctor size
	if ! headers=$("$objdump" -h "$f" 2>&1); then
		refuse "cannot read the section headers: $headers"
		return
	fi
	if ! relocs=$("$objdump" -r "$f" 2>&1); then
		refuse "cannot read the relocations: $relocs"
		return
	fi
	sections=$(awk '{print $2}' <<<"$headers" |
		grep -E '^\.(preinit_array|ctors|dtors|eh_frame|gcc_except_table)' || true)
	[ -z "$sections" ] || refuse "forbidden sections:" $sections
	entries=$(elf_ctors "$relocs")
	while read -r section ctor; do
		[ -n "$ctor" ] || continue
		[[ $ctor =~ $SANITIZER_CTOR ]] || refuse "a constructor or destructor of its own in $section: $ctor"
	done <<<"$entries"
	# An array whose entries cannot be named is refused as well.
	while read -r section size; do
		if [ "$((16#$size))" -gt 0 ] && ! grep -q "^$section " <<<"$entries"; then
			refuse "$section without relocations to tell what it runs"
		fi
	done < <(awk '$2 ~ /^\.(init|fini)_array/ { print $2, $3 }' <<<"$headers")
}

# Bitcode: the constructors the module asks the linker for.
check_bitcode() {
	local ir ctor
	if ! ir=$("$llvm_dis" -o - "$f" 2>&1); then
		refuse "cannot read the bitcode: $ir"
		return
	fi
	for ctor in $(grep -E '^@llvm\.global_(c|d)tors = ' <<<"$ir" | grep -oE 'ptr @[^ ,}]+' | sed 's/^ptr @//; s/^"//; s/"$//'); do
		[[ $ctor =~ $SANITIZER_CTOR ]] || refuse "a constructor or destructor of its own: $ctor"
	done
	if grep -qE '^define .*personality ' <<<"$ir"; then
		refuse "a function with an exception personality (unwind tables)"
	fi
}

for f in "$@"; do
	if [ ! -r "$f" ]; then
		refuse "cannot read the file"
		continue
	fi
	magic=$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')
	case "$magic" in
	7f454c46) check_elf ;;
	4243c0de | dec0170b) check_bitcode ;;
	*) refuse "neither ELF nor LLVM bitcode (starts with $magic)" ;;
	esac
	if ! undefined=$("$nm" -u "$f" 2>&1); then
		refuse "cannot list the undefined symbols: $undefined"
		continue
	fi
	symbols=$(awk '{print $NF}' <<<"$undefined" | grep -E '^(__cxa_|__gxx_|_Unwind_|__dso_handle)' || true)
	[ -z "$symbols" ] || refuse "needs the C++ runtime:" $symbols
done
exit $status
