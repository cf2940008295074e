#!/bin/sh
# Usage: check-kconfig.sh .config FRAGMENT...
# Kconfig drops without a word an option whose dependencies are not met.
# Fails, naming each one, when an option a fragment asks for is not what
# the final .config has: CONFIG_X=value must be there as written, and
# "# CONFIG_X is not set" must not be set to anything.
set -eu
config=$1
shift
[ -r "$config" ] || {
	echo "check-kconfig: cannot read $config" >&2
	exit 1
}
status=0
for fragment in "$@"; do
	[ -r "$fragment" ] || {
		echo "check-kconfig: cannot read $fragment" >&2
		exit 1
	}
	while IFS= read -r line; do
		case "$line" in
		CONFIG_*=*)
			if ! grep -qxF "$line" "$config"; then
				name=${line%%=*}
				got=$(grep -E "^$name=|^# $name is not set" "$config" || echo "absent")
				echo "check-kconfig: ${fragment##*/} asks for $line, the configuration has: $got" >&2
				status=1
			fi
			;;
		"# CONFIG_"*" is not set")
			name=${line#\# }
			name=${name%% *}
			if grep -qE "^$name=" "$config"; then
				echo "check-kconfig: ${fragment##*/} asks for $name off, the configuration has: $(grep -E "^$name=" "$config")" >&2
				status=1
			fi
			;;
		esac
	done <"$fragment"
done
exit $status
