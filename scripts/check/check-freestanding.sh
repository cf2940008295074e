#!/bin/bash
# Usage: check-freestanding.sh [--unwind-tables] OBJDUMP NM LLVM_DIS FILE...
# Fails when an object or module needs what the kernel does not provide to
# C++ code: global constructors or destructors of its own, unwind tables
# (.eh_frame), exception tables (.gcc_except_table, a personality), or the
# C++ runtime (__cxa_*, __gxx_*).
#
# --unwind-tables: the kernel builds its own code with unwind tables
# (CONFIG_UNWIND_TABLES: the dynamic shadow call stack patches each
# function from them at module load), so an object's .eh_frame and a
# module's .init.eh_frame are accepted, as long as no entry of theirs names
# a personality or an LSDA: unwind tables, never exception tables.
#
# A kernel with a sanitizer (KASAN selects CONFIG_CONSTRUCTORS) gives each
# instrumented object a constructor of the sanitizer's own, which the
# module loader runs: .init_array may hold those and nothing else. FILE may
# be an ELF object or module, or LLVM bitcode (an LTO kernel's objects,
# read with LLVM_DIS). A file no tool can read fails the check.
set -uo pipefail
# The tools' output is read in English, whatever the caller's locale.
export LC_ALL=C
unwind=0
if [ "${1:-}" = --unwind-tables ]; then
	unwind=1
	shift
fi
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
	forbidden='^\.(preinit_array|ctors|dtors|gcc_except_table)'
	[ "$unwind" = 1 ] || forbidden="$forbidden|^\\.(init\\.)?eh_frame"
	sections=$(awk '{print $2}' <<<"$headers" | grep -E "$forbidden" || true)
	[ -z "$sections" ] || refuse "forbidden sections:" $sections
	# Unwind tables that name a personality (P) or an LSDA (L) in a CIE's
	# augmentation are exception tables.
	if [ "$unwind" = 1 ] && grep -qE '^ *[0-9]+ +\.eh_frame ' <<<"$headers"; then
		local frames augmentations
		if ! frames=$("$objdump" --dwarf=frames "$f" 2>&1); then
			refuse "cannot read the unwind tables: $frames"
			return
		fi
		augmentations=$(sed -nE 's/^ *Augmentation: *"([^"]*)".*/\1/p' <<<"$frames" | grep '[PL]' | sort -u | tr '\n' ' ')
		[ -z "$augmentations" ] || refuse "unwind tables with an exception personality or LSDA (augmentation ${augmentations% })"
	fi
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
		refuse "a function with an exception personality (exception tables)"
	fi
	# Unwind tables: the uwtable attribute of a function defined here.
	if [ "$unwind" = 0 ]; then
		local group groups=""
		for group in $(grep -E '^define ' <<<"$ir" | grep -oE ' #[0-9]+ ' | sort -u | tr -d ' #'); do
			grep -qE "^attributes #$group = \{.* uwtable[ (]" <<<"$ir" && groups="$groups #$group"
		done
		[ -z "$groups" ] || refuse "functions with unwind tables (uwtable:$groups)"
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
