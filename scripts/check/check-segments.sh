#!/bin/sh
# Usage: check-segments.sh PROGRAM [PAGE]
# Fails when two loadable segments of PROGRAM share a page of PAGE bytes
# (default 0x10000, the largest page an arm64 kernel uses) or a segment is
# aligned for less: on a kernel with such pages, code and data in one page
# get one protection.
set -eu
program=$1
page=$((${2:-0x10000}))
readelf -lW "$program" | awk -v page="$page" -v program="$program" '
	function hex(s,    n, i) {
		n = 0
		s = tolower(substr(s, 3))
		for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
		return n
	}
	$1 == "LOAD" {
		start = hex($3); end = start + hex($6); align = hex($NF)
		if (align < page) { printf "%s: a segment at %s is aligned for %d-byte pages, not %d\n", program, $3, align, page; bad = 1 }
		if (n && int(start / page) <= int((last - 1) / page)) {
			printf "%s: the segment at %s shares a %d-byte page with the one before\n", program, $3, page
			bad = 1
		}
		last = end; n++
	}
	END {
		if (!n) { printf "%s: no loadable segment\n", program; exit 1 }
		exit bad
	}' >&2
