#!/bin/sh
# Usage: check-records.sh READELF FILE...
# Fails unless each module or object keeps its records of callbacks where
# a GKI reviewer wants them:
#  - the binding's file operations are const, filled at compile time: each
#    trampoline the kernel calls through f_op (kglue_open, kglue_read,
#    kglue_write, kglue_unlocked_ioctl, kglue_compat_ioctl) that a file
#    defines is referred to from read-only data (.rodata, .data.rel.ro),
#    and neither from code of any section (.text, .init.text, ...), which
#    would store it into a record at run time (a file may be reading f_op
#    while a rebind refills it), nor from writable data of any section
#    (.data, .data..ro_after_init, a section of its own), the toolchain's
#    tables of code addresses aside (ftrace's patchable entries, the
#    kernel's bug, jump and exception tables), which record where code
#    is, never a record called through;
#  - no object has vague linkage: no STB_GNU_UNIQUE symbol (what g++ makes
#    of an inline variable) and no weak data object (what clang makes of
#    one), which the module loader would resolve against other modules'.
set -eu
readelf=$1
shift

status=0
for f in "$@"; do
	# "[Nr] Name Type Address Off Size ES Flg Lk Inf Al": index, name and
	# flags (W writable, X code; the column is empty for none) of each.
	sections=$("$readelf" -SW "$f" | sed -n 's/^ *\[ *\([0-9][0-9]*\)\] /\1 /p' |
		awk '{ print $1, $2, (NF >= 11 ? $8 : "-") }') || {
		echo "check-records: $f: $readelf cannot read it" >&2
		status=1
		continue
	}
	bad=$( ("$readelf" -sW "$f"; echo "==relocations"; "$readelf" -rW "$f") | awk -v sections="$sections" '
		function hex(h) {
			h = tolower(h)
			sub(/^0x/, "", h)
			sub(/^0+/, "", h)
			return h == "" ? "0" : h
		}
		BEGIN {
			n = split(sections, s, "\n")
			for (i = 1; i <= n; i++) {
				split(s[i], field, " ")
				name[field[1]] = field[2]
				flags[field[2]] = field[3]
			}
			trampoline = "^kglue_(open|read|write|unlocked_ioctl|compat_ioctl)$"
			code_addresses = "^(__patchable_function_entries|__mcount_loc|__bug_table|__jump_table|__ex_table)$"
		}
		$0 == "==relocations" { in_relocations = 1; next }
		# Symbols: "Num: Value Size Type Bind Vis Ndx Name".
		!in_relocations && $4 == "FUNC" && $7 ~ /^[0-9]+$/ && $8 ~ trampoline {
			defined[$8] = 1
			at[name[$7] ":" hex($2)] = $8
		}
		!in_relocations && $5 == "UNIQUE" {
			printf "%s is an STB_GNU_UNIQUE %s\n", $8, tolower($4)
		}
		!in_relocations && $5 == "WEAK" && $4 == "OBJECT" && $7 ~ /^[0-9]+$/ {
			printf "%s is a weak data object\n", $8
		}
		# Relocations: "Relocation section NAME ...", then
		# "Offset Info Type Value Symbol + Addend"; a static function is
		# often named by its section and offset.
		in_relocations && /^Relocation section / {
			target = $3
			gsub(/\047/, "", target)
			sub(/^\.rela?/, "", target)
			next
		}
		in_relocations && NF >= 5 {
			fn = ($5 ~ trampoline) ? $5 : at[$5 ":" hex($7)]
			if (fn == "")
				next
			if (target ~ /^\.(rodata|data\.rel\.ro)/)
				from_rodata[fn] = 1
			else if (flags[target] ~ /X/ || (flags[target] ~ /W/ && target !~ code_addresses))
				printf "%s is stored from %s: its record is filled at run time or writable\n", fn, target
		}
		END {
			for (fn in defined)
				if (!(fn in from_rodata))
					printf "%s is in no read-only record\n", fn
		}
	' | sort -u)
	if [ -n "$bad" ]; then
		echo "$bad" | sed "s|^|check-records: $f: |" >&2
		status=1
	fi
done
[ "$status" -ne 0 ] || echo "check-records: $# files: file operations const, no object of vague linkage"
exit $status
