#!/bin/bash
# Usage: build-deb.sh OUT
# Builds sensorevent-dkms_VERSION_all.deb with Debian's own tools
# (dpkg-buildpackage, debhelper, dh-dkms) from a copy of the checkout in
# OUT/src, so the checkout stays as git has it, then runs lintian on it.
# The version is debian/changelog's. Prints the .deb on stdout; dpkg's and
# lintian's lines go to stderr. Fails on any lintian error.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${1:?usage: build-deb.sh OUT}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

say() { printf 'deb: %s\n' "$*" >&2; }

version=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
rm -rf "$OUT/src"
mkdir -p "$OUT/src"
# What git tracks, and new files not yet added (never build/).
(cd "$ROOT" && git ls-files -z --cached --others --exclude-standard) |
	(cd "$ROOT" && tar --null -T - -cf - 2>/dev/null) | tar -xf - -C "$OUT/src"
rm -f "$OUT"/sensorevent*_"$version"*
say "dpkg-buildpackage -b, version $version"
(cd "$OUT/src" && dpkg-buildpackage -us -uc -b) >"$OUT/build.log" 2>&1 ||
	{ tail -n 30 "$OUT/build.log" >&2; say "dpkg-buildpackage failed (log: $OUT/build.log)"; exit 1; }
deb=$OUT/sensorevent-dkms_${version}_all.deb
[ -e "$deb" ] || { say "no $deb"; exit 1; }
say "lintian $(basename "$deb"):"
status=0
lintian --display-info --pedantic --fail-on error "$OUT/sensorevent_${version}_$(dpkg --print-architecture).changes" >&2 || status=$?
if [ $status -ne 0 ]; then
	say "lintian: errors (exit $status)"
	exit 1
fi
say "lintian: no errors"
echo "$deb"
