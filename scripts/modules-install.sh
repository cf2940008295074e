#!/bin/sh
# Usage: modules-install.sh MODULE_DIR INSTALL_MOD_PATH
# Installs sensorevent.ko and libc_sec_dlkm.ko the way a kernel's own
# modules_install does: under INSTALL_MOD_PATH/lib/modules/RELEASE/extra/,
# then depmod for that release, so that modprobe finds both by name and by
# device-tree alias. RELEASE is the one the modules were built for, from
# their vermagic: Debian's headers report the upstream version (6.1.195)
# from `make kernelrelease`, while the kernel they belong to is
# 6.1.0-NN-arm64.
#
# Besides depmod's files, writes modules.load (the load order, as Android's
# first-stage init and vendor_dlkm read it) and, when the release has
# none, modules.order.
set -eu

MODULES=$1
DEST=$2
NAMES="libc_sec_dlkm sensorevent" # dependency first

say() { printf 'modules_install: %s\n' "$*"; }

# depmod lives in /sbin, outside a user's PATH on Debian.
PATH=$PATH:/usr/sbin:/sbin

release_of() {
	modinfo -F vermagic "$1" | cut -d ' ' -f 1
}

release=""
for name in $NAMES; do
	ko=$MODULES/$name.ko
	[ -f "$ko" ] || { say "$ko is missing: run make module first" >&2; exit 1; }
	r=$(release_of "$ko")
	if [ -z "$release" ]; then
		release=$r
	elif [ "$r" != "$release" ]; then
		say "$name.ko is built for $r, libc_sec_dlkm.ko for $release: rebuild both against one kernel" >&2
		exit 1
	fi
done

moddir=$DEST/lib/modules/$release
say "installing into $moddir/extra"
mkdir -p "$moddir/extra"
: >"$moddir/modules.load.new"
for name in $NAMES; do
	install -m 644 "$MODULES/$name.ko" "$moddir/extra/$name.ko"
	echo "extra/$name.ko" >>"$moddir/modules.load.new"
done
mv "$moddir/modules.load.new" "$moddir/modules.load"
[ -e "$moddir/modules.order" ] || cp "$moddir/modules.load" "$moddir/modules.order"

# A staging folder of a headers-only tree has no modules.builtin: the
# kernel image's own lists belong to its modules_install, not to ours.
# depmod warns about them and goes on; say so once, plainly.
if [ ! -e "$moddir/modules.builtin" ]; then
	say "no modules.builtin in $moddir (the kernel's own modules are not installed there): depmod treats nothing as built in"
fi
say "depmod -b $DEST $release"
depmod -b "$DEST" "$release" 2>&1 | grep -v -E "WARNING: could not open modules\.builtin(\.modinfo)? at " >&2 || true
[ -s "$moddir/modules.dep" ] || { say "depmod wrote no modules.dep" >&2; exit 1; }
say "done: $(sed -n 's/^extra\/sensorevent.ko: /sensorevent needs /p' "$moddir/modules.dep")"
