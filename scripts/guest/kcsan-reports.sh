#!/bin/sh
# Usage: kcsan-reports.sh LOG KEPT CORE
# Splits the KCSAN data-race reports of a guest's console log. A report
# runs from its "BUG: KCSAN: " line (and the ==== line right before it) to
# the next ==== line; lines of other CPUs may fall in between.
#
# Only the kernel log printed at the end of a run (between "--- guest
# kernel log ---" and "--- end of guest kernel log ---") holds whole
# reports: the console shows their error lines alone, not the frames
# (printed at the default level). There, a report that names a function of
# our modules anywhere in it (kallsyms prints a module's functions as
# "name+0x../0x.. [sensorevent]") stays in KEPT with the rest of the log,
# where the kernel-log check fails on it; one with no frame of ours is the
# core kernel's: it goes to CORE and is counted. The console's copies are
# dropped once that log is there (it decides); when it is not there (the
# guest died first), every report stays in KEPT.
#
# Prints how many reports of the core kernel the kernel log holds.
set -eu
dumped=0
grep -q '^--- end of guest kernel log ---$' "$1" && dumped=1
awk -v core="$3" -v dumped="$dumped" '
	function flush() {
		if (!dumped || (in_dump && block ~ /\[(sensorevent|libc_sec_dlkm)\]/)) printf "%s", block
		else if (in_dump) {
			printf "%s", block >core
			races++
		}
		block = ""
	}
	/^--- guest kernel log ---$/ { in_dump = 1 }
	/^--- end of guest kernel log ---$/ { in_dump = 0 }
	block != "" {
		block = block $0 "\n"
		if ($0 ~ /^=+$/) flush()
		next
	}
	/^BUG: KCSAN: / { block = rule $0 "\n"; rule = ""; next }
	rule != "" { printf "%s", rule; rule = "" }
	/^=+$/ { rule = $0 "\n"; next }
	{ print }
	END {
		printf "%s", rule
		# An unfinished report (the guest died) stays in the log.
		printf "%s", block
		print races + 0 >"/dev/stderr"
	}
' "$1" 2>"$3.count" >"$2"
: >>"$3"
cat "$3.count"
rm -f "$3.count"
