#!/bin/sh
# Usage: check-rules.sh
# The shipped permission rules of deploy/ say the same thing: the node
# /dev/sensorevent, mode 0660, owner root, one group (sensorevent; on
# Android the vendor AID vendor_sensorevent that config.fs defines). The
# mdev rule is also applied for real in the coldplug guest; udev and
# ueventd do not run here, so their files are read. One PASS/FAIL line per
# check.
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DEPLOY=$ROOT/deploy
status=0

expect() { # <name> <got> <want>
	if [ "$2" = "$3" ]; then
		echo "PASS rules: $1"
	else
		printf 'FAIL rules: %s: got "%s", expected "%s"\n' "$1" "$2" "$3"
		status=1
	fi
}

rules() { grep -v -E '^[[:space:]]*(#|$)' "$1"; }

# udev: the match keys and the assignments, in any order.
udev=$(rules "$DEPLOY/udev/60-sensorevent.rules")
expect "udev: one rule" "$(echo "$udev" | wc -l)" 1
expect "udev: matches the misc device sensorevent" \
	"$(echo "$udev" | tr ',' '\n' | sed 's/^ *//' | grep '==' | LC_ALL=C sort | tr '\n' ' ')" \
	'KERNEL=="sensorevent" SUBSYSTEM=="misc" '
expect "udev: root, group sensorevent, mode 0660" \
	"$(echo "$udev" | tr ',' '\n' | sed 's/^ *//' | grep -v '==' | LC_ALL=C sort | tr '\n' ' ')" \
	'GROUP="sensorevent" MODE="0660" OWNER="root" '

expect "mdev: root, group sensorevent, mode 660" "$(rules "$DEPLOY/mdev/mdev.conf")" "sensorevent root:sensorevent 660"

expect "ueventd: /dev/sensorevent 0660 root vendor_sensorevent" \
	"$(rules "$DEPLOY/android/ueventd.rc" | tr -s ' \t' ' ')" "/dev/sensorevent 0660 root vendor_sensorevent"
# config.fs: [AID_VENDOR_X] is the group vendor_x; OEM AIDs are 2900-2999
# and 5000-5999.
aid=$(rules "$DEPLOY/android/config.fs" | sed -n 's/^\[AID_\(VENDOR_[A-Z0-9_]*\)\]$/\1/p' | tr 'A-Z' 'a-z')
value=$(rules "$DEPLOY/android/config.fs" | sed -n 's/^value: *\([0-9]*\)$/\1/p')
expect "config.fs: defines the group ueventd names" "$aid" vendor_sensorevent
in_range() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
if [ -n "$value" ] && { in_range "$value" 2900 2999 || in_range "$value" 5000 5999; }; then
	echo "PASS rules: config.fs: its value $value is in an OEM range"
else
	echo "FAIL rules: config.fs: value '$value' is outside the OEM ranges 2900-2999 and 5000-5999"
	status=1
fi
exit $status
