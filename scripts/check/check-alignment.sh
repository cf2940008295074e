#!/bin/sh
# Usage: check-alignment.sh KDIR READELF FILE...
# Fails unless every function of each ELF object or module starts on the
# kernel's function alignment (CONFIG_FUNCTION_ALIGNMENT of the tree's
# include/config/auto.conf, or its .config; 4 when the kernel sets none,
# the size of an arm64 instruction), and every section that holds a
# function is aligned at least as much, since the module loader places a
# section only as its alignment asks.
#
# A kernel whose ftrace reaches each function's patch site through the
# call ops in front of it (arm64 since 6.2 with DYNAMIC_FTRACE_WITH_CALL_OPS)
# BUGs at load when one is misaligned ("Misaligned patch-site"), and GCC
# drops -falign-functions for a function marked cold.
set -eu
kdir=$1
readelf=$2
shift 2

alignment=
for conf in "$kdir/include/config/auto.conf" "$kdir/.config"; do
	if [ -r "$conf" ]; then
		alignment=$(sed -n 's/^CONFIG_FUNCTION_ALIGNMENT=\([0-9]*\)$/\1/p' "$conf")
		break
	fi
done
alignment=${alignment:-4}
[ "$alignment" -gt 0 ] || alignment=4

status=0
for f in "$@"; do
	# Section index, name and alignment ("[Nr] Name Type ... Al": the
	# flags column may be empty, the alignment is always last).
	sections=$("$readelf" -SW "$f" | sed -n 's/^ *\[ *\([0-9][0-9]*\)\] /\1 /p' | awk '{ print $1, $2, $NF }') || {
		echo "check-alignment: $f: $readelf cannot read it" >&2
		status=1
		continue
	}
	# Defined functions: "Num: Value Size Type Bind Vis Ndx Name".
	bad=$("$readelf" -sW "$f" | awk -v a="$alignment" -v sections="$sections" '
		BEGIN {
			n = split(sections, s, "\n")
			for (i = 1; i <= n; i++) {
				split(s[i], field, " ")
				name[field[1]] = field[2]
				align[field[1]] = field[3]
			}
		}
		$4 == "FUNC" && $7 ~ /^[0-9]+$/ {
			value = 0
			hex = tolower($2)
			for (i = 1; i <= length(hex); i++)
				value = value * 16 + index("0123456789abcdef", substr(hex, i, 1)) - 1
			if (value % a != 0)
				printf "%s at %s+0x%x is not aligned to %d bytes\n", $8, name[$7], value, a
			else if (align[$7] % a != 0 && !(($7) in told)) {
				told[$7] = 1
				printf "section %s, which holds %s, is aligned to %d bytes only, not %d\n", name[$7], $8, align[$7], a
			}
			count++
		}
		END { if (count == 0) print "no function in it" }')
	if [ -n "$bad" ]; then
		echo "$bad" | sed "s|^|check-alignment: $f: |" >&2
		status=1
	fi
done
[ "$status" -ne 0 ] || echo "check-alignment: every function of $# files aligned to $alignment bytes"
exit $status
