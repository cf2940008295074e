#!/bin/sh
# Usage: modules-install.sh MODULE_DIR INSTALL_MOD_PATH [KDIR]
# Installs sensorevent.ko and libc_sec_dlkm.ko as make module built them
# (nothing is rebuilt here) the way a kernel's own
# modules_install does: under INSTALL_MOD_PATH/lib/modules/RELEASE/extra/,
# then depmod for that release, so that modprobe finds both by name and by
# device-tree alias. RELEASE is the one the modules were built for, from
# their vermagic: Debian's headers report the upstream version (6.1.195)
# from `make kernelrelease`, while the kernel they belong to is
# 6.1.0-NN-arm64.
#
# With KDIR, the kernel that tree builds for (its UTS_RELEASE, what the
# modules' vermagic starts with) must be the one the modules were built
# for: installing modules of another kernel is refused.
#
# Besides depmod's files, writes modules.load (the load order, as Android's
# first-stage init and vendor_dlkm read it) and, when the release has
# none, modules.order.
set -eu

MODULES=$1
DEST=$2
KDIR=${3:-}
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

if [ -n "$KDIR" ]; then
	uts=$KDIR/include/generated/utsrelease.h
	[ -r "$uts" ] || { say "KDIR=$KDIR has no $uts: not a prepared kernel tree" >&2; exit 1; }
	kdir_release=$(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$uts")
	if [ "$kdir_release" != "$release" ]; then
		say "the modules in $MODULES are built for $release, but KDIR=$KDIR is $kdir_release:" >&2
		say "run make module KDIR=$KDIR first (with MODULE_OUT=... to keep both builds), or give MODULE_OUT= of the build for $kdir_release" >&2
		exit 1
	fi
fi

moddir=$DEST/lib/modules/$release
say "installing the modules of $MODULES (built for $release) into $moddir/extra"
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
