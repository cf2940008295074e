#!/usr/bin/env bash
# Usage: fresh-root.sh DIR [COMMAND...]
# README's two commands as a new user types them, on a fresh Debian 12:
# debootstrap makes DIR a minimal root (minbase, with git and make, and
# Debian 12's three standard suites: bookworm, bookworm-updates,
# bookworm-security), the checkout's committed HEAD is cloned into it, and
# make demo then make test run there as root, each timed, with an empty
# cache. COMMAND... runs in place of the two (for example: make test-all).
# The root keeps its own /proc, /sys and /dev mounts while it runs and
# drops them after; DIR is removed first if it holds an earlier root.
set -euo pipefail

DIR=${1:?usage: fresh-root.sh DIR [COMMAND...]}
shift
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
MIRROR=${FRESH_ROOT_MIRROR:-http://deb.debian.org/debian}
SECURITY=${FRESH_ROOT_SECURITY:-http://deb.debian.org/debian-security}

say() { printf 'fresh-root: %s\n' "$*"; }

mounted=()
cleanup() {
	local i
	for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
		umount -l "${mounted[i]}" 2>/dev/null || true
	done
}
trap cleanup EXIT

[ "$(id -u)" -eq 0 ] || {
	say "debootstrap and chroot need root"
	exit 1
}
command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap

if [ -e "$DIR" ]; then
	if [ -e "$DIR/etc/debian_version" ] || [ -z "$(ls -A "$DIR")" ]; then
		say "removing the earlier root in $DIR"
		for m in dev/pts dev sys proc; do umount -l "$DIR/$m" 2>/dev/null || true; done
		rm -rf --one-file-system "$DIR"
	else
		say "$DIR is there and is no root made here: give another folder"
		exit 1
	fi
fi

start=$SECONDS
say "debootstrap --variant=minbase --include=git,make bookworm $DIR"
debootstrap --variant=minbase --include=git,make bookworm "$DIR" "$MIRROR" >"$DIR.debootstrap.log" 2>&1 || {
	tail -20 "$DIR.debootstrap.log"
	exit 1
}
cat >"$DIR/etc/apt/sources.list" <<SOURCES
deb $MIRROR bookworm main
deb $MIRROR bookworm-updates main
deb $SECURITY bookworm-security main
SOURCES
cp /etc/resolv.conf "$DIR/etc/resolv.conf"
say "root made in $((SECONDS - start))s"

for m in proc sys dev dev/pts; do
	mount --bind "/$m" "$DIR/$m"
	mounted+=("$DIR/$m")
done

git clone -q "$ROOT" "$DIR/root/sensorevent"
say "cloned $(git -C "$ROOT" rev-parse --short HEAD) into /root/sensorevent"

run() {
	local t=$SECONDS status=0
	say "running: $*"
	chroot "$DIR" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb LANG=C.UTF-8 \
		bash -c 'cd /root/sensorevent && "$@"' run "$@" || status=$?
	say "$* took $((SECONDS - t))s, exit $status"
	return $status
}

status=0
if [ $# -gt 0 ]; then
	run "$@" || status=$?
else
	run make demo || status=$?
	run make test || status=$?
fi
exit $status
