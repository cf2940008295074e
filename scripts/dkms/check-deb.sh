#!/bin/bash
# Usage: check-deb.sh DEB KDIR...
# What DKMS will find in the package, checked here before any guest boots:
# the package's name and version (debian/changelog's), dkms.conf read the
# way dkms reads it (sourced, with dkms's variables set), the rule and the
# group, and the build DKMS runs: dkms.conf's MAKE[0] on a copy of the
# package's /usr/src tree, against each KDIR (arm64 kernel headers, cross
# compiled here), leaving each BUILT_MODULE_NAME in its BUILT_MODULE_LOCATION.
# One PASS/FAIL line per check.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DEB=${1:?usage: check-deb.sh DEB KDIR...}
shift

status=0
pass() { echo "PASS $1: $2"; }
fail() {
	echo "FAIL $1: $2"
	status=1
}
check() {
	local name=$1 what=$2
	shift 2
	if "$@"; then pass "$name" "$what"; else fail "$name" "$what"; fi
}

version=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
check "deb name" "$(basename "$DEB") is sensorevent-dkms_${version}_all.deb" \
	[ "$(basename "$DEB")" = "sensorevent-dkms_${version}_all.deb" ]
check "deb control" "Package sensorevent-dkms, Version $version, Architecture all, Depends on dkms" \
	[ "$(dpkg-deb -f "$DEB" Package Version Architecture | tr '\n' ' ')" = "Package: sensorevent-dkms Version: $version Architecture: all " ] &&
	dpkg-deb -f "$DEB" Depends | grep -q 'dkms'
dpkg-deb -x "$DEB" "$work/pkg"
src=$work/pkg/usr/src/sensorevent-$version

# dkms.conf as dkms reads it: a shell file, sourced.
conf() {
	# shellcheck disable=SC1091,SC2154
	(kernel_source_dir=${2:-} dkms_tree=${3:-} && . "$src/dkms.conf" && eval "echo \"\${$1}\"")
}
check "dkms.conf version" "PACKAGE_NAME sensorevent, PACKAGE_VERSION $version" \
	[ "$(conf PACKAGE_NAME) $(conf PACKAGE_VERSION)" = "sensorevent $version" ]
check "dkms.conf modules" "BUILT_MODULE_NAME: libc_sec_dlkm and sensorevent" \
	[ "$(conf 'BUILT_MODULE_NAME[*]')" = "libc_sec_dlkm sensorevent" ]
check "dkms.conf autoinstall" "AUTOINSTALL=yes, BUILD_EXCLUSIVE_ARCH aarch64 only" \
	[ "$(conf AUTOINSTALL) $(conf BUILD_EXCLUSIVE_ARCH)" = "yes aarch64" ]
check "deb rule" "lib/udev/rules.d/60-sensorevent.rules is deploy/udev/60-sensorevent.rules" \
	cmp -s "$ROOT/deploy/udev/60-sensorevent.rules" "$work/pkg/lib/udev/rules.d/60-sensorevent.rules"
check "deb group" "a sysusers.d file declares the group sensorevent" \
	grep -qE '^g[[:space:]]+sensorevent[[:space:]]' "$work"/pkg/usr/lib/sysusers.d/*.conf

# DKMS copies the source to $dkms_tree/NAME/VERSION/build and runs MAKE[0]
# there.
for kdir in "$@"; do
	release=$(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$kdir/include/generated/utsrelease.h")
	tree=$work/dkms-$release
	build=$tree/sensorevent/$version/build
	mkdir -p "$build"
	cp -a "$src/." "$build/"
	make_cmd=$(conf 'MAKE[0]' "$kdir" "$tree")
	# shellcheck disable=SC2086
	(cd "$build" && ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- $make_cmd) >"$work/make-$release.log" 2>&1
	rc=$?
	[ $rc -eq 0 ] || tail -n 20 "$work/make-$release.log"
	check "dkms build $release" "MAKE[0] ($make_cmd) succeeds" [ $rc -eq 0 ]
	for i in 0 1; do
		m=$(conf "BUILT_MODULE_NAME[$i]")
		loc=$(conf "BUILT_MODULE_LOCATION[$i]")
		check "dkms build $release $m" "$loc$m.ko, vermagic $release" \
			grep -q "^$release " <(modinfo -F vermagic "$build/$loc$m.ko" 2>/dev/null)
	done
done
exit $status
