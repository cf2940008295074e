#!/bin/bash
# Checks tests/reserved_keys/keys.txt, the list of keys the host tests
# expect the driver to refuse, against where each key comes from: the
# Linux 6.1 sources it names (every "KEY=" literal of each file named must
# be listed, and every key listed for a file must be in it), Debian 12's
# arm64 udev, libudev and busybox (fetched as for the guest), the host's
# bash and glibc's loaders. One PASS or FAIL line per source.
#
# Usage: check-reserved-keys.sh [KEYS_FILE]
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
KEYS=${1:-$ROOT/tests/reserved_keys/keys.txt}
CACHE=${SENSOREVENT_CACHE:-${HOME:-/root}/.cache/sensorevent}
WORK=$ROOT/build/reserved-keys
export LC_ALL=C

failures=0
pass() { echo "PASS reserved keys: $*"; }
fail() {
	echo "FAIL reserved keys: $*"
	failures=$((failures + 1))
}

# KEY SOURCE pairs of the list, comments and blank lines dropped.
entries=$(grep -vE '^[[:space:]]*(#|$)' "$KEYS")

keys_of() { # <source>
	awk -v src="$1" '$2 == src { print $1 }' <<<"$entries" | sort -u
}

# Linux: the files named, from the unpacked 6.1 tree a kernel build left
# in the cache, or else out of Debian's source tarball.
linux_files=$(awk '$2 ~ /^linux:/ { sub(/^linux:/, "", $2); print $2 }' <<<"$entries" | sort -u)
tree=$(find "$CACHE/kernels" -maxdepth 2 -type d -name linux-source-6.1 2>/dev/null | head -n 1)
if [ -z "$tree" ]; then
	tarball=/usr/src/linux-source-6.1.tar.xz
	tree=$WORK/linux-source-6.1
	if [ ! -f "$tarball" ]; then
		fail "no Linux 6.1 source (install linux-source-6.1)"
		tree=""
	else
		missing=""
		for f in $linux_files; do [ -f "$tree/$f" ] || missing=1; done
		if [ -n "$missing" ]; then
			mkdir -p "$WORK"
			members=()
			for f in $linux_files; do members+=("linux-source-6.1/$f"); done
			tar -C "$WORK" -xf "$tarball" "${members[@]}" ||
				fail "could not unpack the named files from $tarball"
		fi
	fi
fi
if [ -n "$tree" ]; then
	for f in $linux_files; do
		if [ ! -f "$tree/$f" ]; then
			fail "$f is not in $tree"
			continue
		fi
		# "KEY=..." is a key; "KEY_%..." a family, KEY_*.
		found=$(grep -oE '"[A-Z][A-Z0-9_]*(=|_%)' "$tree/$f" | sed -E 's/^"//; s/=$//; s/%$/*/' | sort -u)
		listed=$(keys_of "linux:$f")
		if [ "$found" = "$listed" ]; then
			pass "linux:$f ($(wc -w <<<"$found") keys)"
		else
			fail "linux:$f: in the source only: $(comm -23 <(echo "$found") <(echo "$listed") | tr '\n' ' ')" \
				"listed only: $(comm -13 <(echo "$found") <(echo "$listed") | tr '\n' ' ')"
		fi
	done
fi

# Binaries: every key of the source must be in each of its files.
check_binary() { # <source> <file>...
	local src=$1 file key missing=""
	shift
	for file in "$@"; do
		if [ ! -f "$file" ]; then
			fail "$src: $file is missing"
			return
		fi
	done
	for key in $(keys_of "$src"); do
		local pattern
		case $key in
		*'*') pattern="${key%\*}([A-Z0-9%]|\\x00)" ;;
		*) pattern="$key(\\x00|=)" ;;
		esac
		for file in "$@"; do
			grep -qaP -- "$pattern" "$file" || missing="$missing $key(${file##*/})"
		done
	done
	if [ -z "$missing" ]; then
		pass "$src ($(keys_of "$src" | wc -l) keys in $*)"
	else
		fail "$src: not found:$missing"
	fi
}

udev_root=$("$ROOT/scripts/guest/fetch-udev.sh") || fail "fetching Debian's udev failed"
"$ROOT/scripts/kernel/fetch-kernel.sh" >/dev/null || fail "fetching Debian's arm64 busybox failed"
busybox=$ROOT/build/kernel/current/root/bin/busybox

check_binary udevadm "$udev_root/bin/udevadm"
check_binary libudev "$udev_root/usr/lib/aarch64-linux-gnu/libudev.so.1"
check_binary busybox "$busybox"
check_binary ash "$busybox"
check_binary bash /bin/bash
loaders=("$udev_root/lib/ld-linux-aarch64.so.1")
[ -e /lib64/ld-linux-x86-64.so.2 ] && loaders+=(/lib64/ld-linux-x86-64.so.2)
check_binary ld.so "${loaders[@]}"
check_binary ld.so-arm64 "$udev_root/lib/ld-linux-aarch64.so.1"

# A source nobody checks would let its keys go unproven.
while read -r src; do
	case $src in
	udevadm | libudev | busybox | ash | bash | ld.so | ld.so-arm64) ;;
	*) fail "$src: no check for this source" ;;
	esac
done < <(awk '{ print $2 }' <<<"$entries" | grep -v '^linux:' | sort -u)

[ "$failures" -eq 0 ]
