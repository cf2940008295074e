#!/bin/bash
# Usage: check-kconfig.sh [-s SOURCE [-r no-expert|defaults]] .config FRAGMENT...
# Kconfig drops without a word an option whose dependencies are not met.
# Fails, naming each one, when an option a fragment asks for is not what
# the final .config has: CONFIG_X=value must be there as written, and
# "# CONFIG_X is not set" must not be set to anything. Where two fragments
# name the same option, the later one holds, as in merge_config (a
# version's overlay after the fragment it overlays).
#
# With -s SOURCE (the kernel source the .config was made from, ARCH and
# LLVM as for the build), it also fails on an option switched off by the
# way the kernel is configured rather than by a fragment. Two references
# are configured next to the .config, in kconfig-check/:
#
#   no-expert  the same fragments without CONFIG_EXPERT=y, from
#              allnoconfig: an option on there and off here was lost to
#              EXPERT (every "if EXPERT" prompt is set to n by allnoconfig)
#   defaults   this .config with every option of the Kernel hacking menu
#              (lib/Kconfig.debug and the files it sources) that no
#              fragment names given back to Kconfig's default: an option on
#              there and off here is a checker option whose default
#              allnoconfig turned off (KCSAN_EARLY_ENABLE, ...)
#
# Each such option must be named in a fragment, on or off: a decision,
# never an accident of allnoconfig. -r configures and compares only the
# one reference named (each is a Kconfig run or two): for a proof of this
# check that exercises that reference alone.
set -euo pipefail

source_dir=""
only=""
if [ "${1:-}" = -s ]; then
	source_dir=$2
	shift 2
	if [ "${1:-}" = -r ]; then
		only=$2
		shift 2
	fi
fi
case "$only" in
"" | no-expert | defaults) ;;
*)
	printf 'check-kconfig: no reference %s (no-expert or defaults)\n' "$only" >&2
	exit 2
	;;
esac
config=$1
shift
say() { printf 'check-kconfig: %s\n' "$*" >&2; }
[ -r "$config" ] || {
	say "cannot read $config"
	exit 1
}
for fragment in "$@"; do
	[ -r "$fragment" ] || {
		say "cannot read $fragment"
		exit 1
	}
done
status=0

# A fragment by its name, and a version's overlay as VERSION/NAME.
label() {
	case "$1" in
	*/[0-9]*.[0-9]*/*) local dir=${1%/*} && echo "${dir##*/}/${1##*/}" ;;
	*) echo "${1##*/}" ;;
	esac
}
# What the fragments ask for, option by option: as merge_config reads
# them, a later fragment (an overlay) overrides an earlier one.
declare -A asked from
order=()
for fragment in "$@"; do
	fragment_label=$(label "$fragment")
	while IFS= read -r line; do
		case "$line" in
		CONFIG_*=*) name=${line%%=*} ;;
		"# CONFIG_"*" is not set")
			name=${line#\# }
			name=${name%% *}
			;;
		*) continue ;;
		esac
		[ -n "${asked[$name]+set}" ] || order+=("$name")
		asked[$name]=$line
		from[$name]=$fragment_label
	done <"$fragment"
done
for name in "${order[@]}"; do
	line=${asked[$name]}
	case "$line" in
	CONFIG_*=*)
		if ! grep -qxF "$line" "$config"; then
			got=$(grep -E "^$name=|^# $name is not set" "$config" || echo "absent")
			say "${from[$name]} asks for $line, the configuration has: $got"
			status=1
		fi
		;;
	*)
		if grep -qE "^$name=" "$config"; then
			say "${from[$name]} asks for $name off, the configuration has: $(grep -E "^$name=" "$config")"
			status=1
		fi
		;;
	esac
done
[ -n "$source_dir" ] || exit $status

# The names the fragments decide, on or off.
named=$(sed -nE 's/^(CONFIG_[A-Za-z0-9_]+)=.*/\1/p; s/^# (CONFIG_[A-Za-z0-9_]+) is not set$/\1/p' "$@" | sort -u)
on() { grep -E '^CONFIG_[A-Za-z0-9_]+=(y|m)$' "$1" | sed 's/=.*//' | sort -u; }
# Options on in the reference, off here, and named by no fragment.
undecided() { # <reference .config> [<only these names>]
	local candidates
	candidates=$(comm -23 <(on "$1") <(on "$config"))
	[ $# -lt 2 ] || candidates=$(comm -12 <(echo "$candidates") <(echo "$2"))
	comm -23 <(echo "$candidates") <(echo "$named") | grep . || true
}
work=$(cd "$(dirname "$config")" && pwd)/kconfig-check
rm -rf "$work"
mkdir -p "$work"
configure() { # <dir> <fragment...>: allnoconfig plus the fragments, then olddefconfig
	local dir=$1
	shift
	mkdir -p "$dir"
	if ! (cd "$source_dir" && scripts/kconfig/merge_config.sh -n -O "$dir" "$@") >"$dir.log" 2>&1 ||
		! make -C "$source_dir" O="$dir" olddefconfig >>"$dir.log" 2>&1; then
		say "configuring the reference $dir failed (log: $dir.log)"
		exit 1
	fi
}

# The reference without EXPERT is configured while the defaults one is.
expert=0
if [ "$only" != defaults ] && grep -qx 'CONFIG_EXPERT=y' "$@"; then
	expert=1
	without=()
	for fragment in "$@"; do
		copy=$work/without-expert-${#without[@]}-${fragment##*/}
		grep -vx 'CONFIG_EXPERT=y' "$fragment" >"$copy" || true
		without+=("$copy")
	done
	configure "$work/no-expert" "${without[@]}" &
	no_expert=$!
fi

# The Kernel hacking menu: every Kconfig file lib/Kconfig.debug sources.
hacking_files() {
	local file=$1 sourced
	echo "$file"
	sourced=$(sed -nE 's/^[[:space:]]*source "([^"]+)"/\1/p' "$source_dir/$file" | sed "s/\$(SRCARCH)/${ARCH:-arm64}/")
	for sourced in $sourced; do
		[ -r "$source_dir/$sourced" ] && hacking_files "$sourced"
	done
}
hacking=$(hacking_files lib/Kconfig.debug | while read -r file; do
	sed -nE 's/^[[:space:]]*(menu)?config[[:space:]]+([A-Za-z0-9_]+).*/CONFIG_\2/p' "$source_dir/$file"
done | sort -u)
if [ "$only" != no-expert ]; then
	mkdir -p "$work/defaults"
	# Given back to Kconfig: the hacking options no fragment names.
	grep -vxF -f <(comm -23 <(echo "$hacking") <(echo "$named") | sed 's/.*/# & is not set/') "$config" \
		>"$work/defaults/.config" || true
	make -C "$source_dir" O="$work/defaults" olddefconfig >"$work/defaults.log" 2>&1 ||
		{
			say "configuring the reference $work/defaults failed (log: $work/defaults.log)"
			exit 1
		}
fi
if [ "$expert" = 1 ]; then
	wait "$no_expert" || exit 1
	for name in $(undecided "$work/no-expert/.config"); do
		say "$name is on without EXPERT and off here: name it in a fragment (expert.config puts back what EXPERT takes, or names it as off)"
		status=1
	done
fi
if [ "$only" != no-expert ]; then
	for name in $(undecided "$work/defaults/.config" "$hacking"); do
		say "$name defaults to on and is off here (allnoconfig): name it in a fragment, on or off"
		status=1
	done
fi
exit $status
