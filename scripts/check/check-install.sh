#!/bin/sh
# Usage: check-install.sh MODULE_DIR STAGING_DIR
# Runs `make modules_install MODULE_OUT=MODULE_DIR INSTALL_MOD_PATH=STAGING_DIR`
# into an empty folder and reads back what it installed and what depmod
# wrote, one PASS/FAIL line per check.
# Nothing is loaded: this reads files.
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
MODULES=$1
DEST=$2
status=0

expect() { # <name> <got> <want>
	if [ "$2" = "$3" ]; then
		echo "PASS install: $1"
	else
		printf 'FAIL install: %s: got "%s", expected "%s"\n' "$1" "$2" "$3"
		status=1
	fi
}

rm -rf "$DEST"
mkdir -p "$(dirname "$DEST")"
if ! make --no-print-directory -C "$ROOT" modules_install MODULE_OUT="$MODULES" INSTALL_MOD_PATH="$DEST" >"$DEST.log" 2>&1; then
	echo "FAIL install: make modules_install MODULE_OUT=$MODULES INSTALL_MOD_PATH=$DEST: $(tail -n 3 "$DEST.log" | tr '\n' ' ')"
	exit 1
fi

release=$(modinfo -F vermagic "$MODULES/sensorevent.ko" | cut -d ' ' -f 1)
expect "one release folder, the one in the modules' vermagic" "$(ls "$DEST/lib/modules" | tr '\n' ' ')" "$release "
dir=$DEST/lib/modules/$release

expect "both modules under extra/, unchanged" \
	"$(cmp -s "$MODULES/sensorevent.ko" "$dir/extra/sensorevent.ko" &&
		cmp -s "$MODULES/libc_sec_dlkm.ko" "$dir/extra/libc_sec_dlkm.ko" && echo same)" same
expect "modules.dep: sensorevent needs libc_sec_dlkm" \
	"$(grep '^extra/sensorevent.ko:' "$dir/modules.dep")" "extra/sensorevent.ko: extra/libc_sec_dlkm.ko"
expect "modules.dep: libc_sec_dlkm needs nothing" \
	"$(grep '^extra/libc_sec_dlkm.ko:' "$dir/modules.dep")" "extra/libc_sec_dlkm.ko:"
expect "modules.alias: both of: aliases name sensorevent" \
	"$(grep '^alias ' "$dir/modules.alias" | LC_ALL=C sort | tr '\n' ';')" \
	"alias of:N*T*Ctavek,sensorevent sensorevent;alias of:N*T*Ctavek,sensoreventC* sensorevent;"
expect "modules.load: the dependency first" "$(tr '\n' ' ' <"$dir/modules.load")" \
	"extra/libc_sec_dlkm.ko extra/sensorevent.ko "
# depmod's binary indexes are what kmod's modprobe reads; busybox reads the text.
expect "depmod's indexes are there" \
	"$(for f in modules.dep.bin modules.alias.bin modules.symbols.bin; do [ -s "$dir/$f" ] || echo "$f missing"; done)" ""

# A staging folder whose modules.load lists the device's other modules (an
# Android vendor_dlkm), one of ours among them from an earlier install:
# the others stay in their order, ours follow once, also after a second
# install.
staged=$DEST-staged
rm -rf "$staged"
mkdir -p "$staged/lib/modules/$release"
printf '%s\n' kernel/drivers/input/vendor_touch.ko extra/sensorevent.ko vendor_haptics.ko \
	>"$staged/lib/modules/$release/modules.load"
for round in first second; do
	if ! make --no-print-directory -C "$ROOT" modules_install MODULE_OUT="$MODULES" INSTALL_MOD_PATH="$staged" >"$staged.log" 2>&1; then
		echo "FAIL install: make modules_install INSTALL_MOD_PATH=$staged: $(tail -n 3 "$staged.log" | tr '\n' ' ')"
		exit 1
	fi
	expect "modules.load of a staging folder, $round install: its modules kept, ours added once" \
		"$(tr '\n' ' ' <"$staged/lib/modules/$release/modules.load")" \
		"kernel/drivers/input/vendor_touch.ko vendor_haptics.ko extra/libc_sec_dlkm.ko extra/sensorevent.ko "
done
exit $status
