#!/bin/sh
# Usage: kcsan-reports.sh LOG KEPT CORE
# Splits the KCSAN data-race reports of a guest's console log. Each report
# runs from its ==== line, with "BUG: KCSAN: " on the next, to the next
# ==== line. A report that names a function of our modules anywhere in it
# (kallsyms prints a module's functions as "name+0x../0x.. [module]", so
# "[sensorevent]" or "[libc_sec_dlkm]") stays in KEPT with the rest of the
# log, where the kernel-log check fails on it; one with no frame of ours is
# the core kernel's and goes to CORE. Prints how many reports went to CORE,
# counting each once: the console shows a report as it happens and again
# in the kernel log printed at the end (between "--- guest kernel log ---"
# and "--- end of guest kernel log ---"); once that log is there, only the
# reports in it are counted.
set -eu
awk -v core="$3" '
	function flush() {
		if (block ~ /\[(sensorevent|libc_sec_dlkm)\]/) printf "%s", block
		else {
			printf "%s", block >core
			if (!dumped || in_dump) races++
		}
		block = ""
	}
	/^--- guest kernel log ---$/ { dumped = 1; in_dump = 1; races = 0 }
	/^--- end of guest kernel log ---$/ { in_dump = 0 }
	pending != "" {
		if ($0 ~ /^BUG: KCSAN: /) { block = pending "\n" $0 "\n"; pending = ""; next }
		print pending
		pending = ""
	}
	block != "" {
		block = block $0 "\n"
		if ($0 ~ /^=+$/) flush()
		next
	}
	/^=+$/ { pending = $0; next }
	{ print }
	END {
		if (pending != "") print pending
		# An unfinished report (the guest died) stays in the log.
		if (block != "") printf "%s", block
		print races + 0 >"/dev/stderr"
	}
' "$1" 2>"$3.count" >"$2"
: >>"$3"
cat "$3.count"
rm -f "$3.count"
