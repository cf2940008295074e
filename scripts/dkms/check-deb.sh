#!/bin/bash
# Usage: check-deb.sh DEB KDIR...
# What DKMS will find in the package, checked here before any guest boots:
# the package's name and version (debian/changelog's), dkms.conf read the
# way dkms reads it (sourced, with dkms's variables set), the rule and the
# group, and the build DKMS runs: dkms.conf's MAKE[0] on a copy of the
# package's /usr/src tree, against each KDIR (arm64 kernel headers, cross
# compiled here), leaving each BUILT_MODULE_NAME in its BUILT_MODULE_LOCATION,
# then the clean dkms 3.0 runs; and the package of a checkout after an
# in-tree Kbuild build against the first KDIR, which must hold the same files.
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
control_is() {
	[ "$(dpkg-deb -f "$DEB" Package Version Architecture | tr '\n' ' ')" = "Package: sensorevent-dkms Version: $version Architecture: all " ] &&
		dpkg-deb -f "$DEB" Depends | grep -q 'dkms'
}
check "deb control" "Package sensorevent-dkms, Version $version, Architecture all, Depends on dkms" control_is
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
check "dkms.conf clean" "no CLEAN (deprecated from dkms 3.1.8; DKMS builds in a fresh copy)" \
	[ -z "$(conf CLEAN-)" ]
# BUILD_EXCLUSIVE_KERNEL as dkms reads it: [[ $kernelver =~ $BUILD_EXCLUSIVE_KERNEL ]].
kernels_match() { # <expected: yes|no> <release>...
	local want=$1 r got
	shift
	for r in "$@"; do
		got=no
		[[ $r =~ $(conf BUILD_EXCLUSIVE_KERNEL-) ]] && got=yes
		[ "$got" = "$want" ] || { echo "  BUILD_EXCLUSIVE_KERNEL on $r: $got, expected $want"; return 1; }
	done
}
releases=()
for kdir in "$@"; do
	releases+=("$(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$kdir/include/generated/utsrelease.h")")
done
check "dkms.conf kernels" "BUILD_EXCLUSIVE_KERNEL takes ${releases[*]} and later generations" \
	kernels_match yes "${releases[@]}" 6.1.195 6.12.122 6.13.0-1-arm64 7.0.0-rc1
check "dkms.conf old kernels" "BUILD_EXCLUSIVE_KERNEL refuses the generations before 6.1" \
	kernels_match no 6.0.12-1-arm64 5.10.0-28-arm64 4.19.0-27-arm64 3.16.0
# The rule where debhelper's dh_installudev puts udev's rules (lib/, or
# usr/lib/ after Debian's /usr merge).
rule=$(ls "$work"/pkg/lib/udev/rules.d/60-sensorevent.rules "$work"/pkg/usr/lib/udev/rules.d/60-sensorevent.rules 2>/dev/null | head -n 1)
check "deb rule" "udev's rules.d/60-sensorevent.rules is deploy/udev/60-sensorevent.rules" \
	cmp -s "$ROOT/deploy/udev/60-sensorevent.rules" "${rule:-/nonexistent}"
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
	# With no CLEAN, dkms 3.0 runs Kbuild's clean on the source's root.
	default_clean="make -C $kdir M=$build clean"
	# shellcheck disable=SC2086
	(cd "$build" && ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- $default_clean) >>"$work/make-$release.log" 2>&1
	rc=$?
	left=$(find "$build" -name '*.ko' -o -name '*.o' -o -name '*.mod.c' -o -name 'Module.symvers')
	[ -z "$left" ] || echo "$left" | head -n 5
	check "dkms clean $release" "dkms 3.0's clean with no CLEAN ($default_clean) succeeds and takes the modules and objects away" \
		[ "$rc:$left" = "0:" ]
done

# The package of a checkout in which Kbuild's own interface built the
# modules (make -C KDIR M=platform/linux) holds the same files.
copy=$work/built-checkout
mkdir -p "$copy"
(cd "$ROOT" && git ls-files -z --cached --others --exclude-standard) | (cd "$ROOT" && tar --null -T - -cf - 2>/dev/null) |
	tar -xf - -C "$copy"
git -C "$copy" init -q
make -C "$1" M="$copy/platform/linux" ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- modules >"$work/built-checkout.log" 2>&1
if [ -e "$copy/platform/linux/sensorevent.mod.c" ] && "$copy/scripts/dkms/build-deb.sh" "$work/built-deb" >>"$work/built-checkout.log" 2>&1; then
	extra=$(diff <(dpkg-deb -c "$DEB" | awk '{ print $6 }') <(dpkg-deb -c "$work"/built-deb/*.deb | awk '{ print $6 }'))
	check "deb contents" "the package after an in-tree Kbuild build holds the same files" [ -z "$extra" ]
	[ -z "$extra" ] || echo "$extra" | head -n 20
else
	fail "deb contents" "an in-tree Kbuild build, then build-deb.sh: $(tail -n 5 "$work/built-checkout.log" | tr '\n' ' ')"
fi
exit $status
