#!/bin/sh
# Usage: check-freestanding.sh OBJDUMP NM FILE...
# Fails when an object or module needs what the kernel does not provide to
# C++ code: global constructors or destructors (.init_array, .ctors, ...),
# unwind tables (.eh_frame), or the C++ runtime (__cxa_*, __gxx_*).
set -eu
objdump=$1
nm=$2
shift 2
status=0
for f in "$@"; do
	sections=$("$objdump" -h "$f" | awk '{print $2}' |
		grep -E '^\.(init_array|fini_array|preinit_array|ctors|dtors|eh_frame|gcc_except_table)' || true)
	if [ -n "$sections" ]; then
		echo "$f: forbidden sections:" $sections >&2
		status=1
	fi
	symbols=$("$nm" -u "$f" | awk '{print $NF}' | grep -E '^(__cxa_|__gxx_|_Unwind_|__dso_handle)' || true)
	if [ -n "$symbols" ]; then
		echo "$f: needs the C++ runtime:" $symbols >&2
		status=1
	fi
done
exit $status
