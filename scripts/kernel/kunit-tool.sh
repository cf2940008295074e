#!/bin/sh
# Usage: kunit-tool.sh [6.1|6.12]
# Prints the folder of the kernel's own KTAP parser, tools/testing/kunit
# (kunit.py parse), of Debian's linux-source-VERSION (6.1 the default): in
# the source tree that scripts/kernel/build-kernel.sh unpacked, or else
# that one folder taken out of /usr/src/linux-source-VERSION.tar.xz into the
# cache, once.
set -eu
VERSION=${1:-6.1}
PACKAGE=linux-source-$VERSION
TARBALL=/usr/src/$PACKAGE.tar.xz
CACHE=${SENSOREVENT_CACHE:-${HOME:-/root}/.cache/sensorevent}/kernels
source_version=$(dpkg-query -W -f '${Version}' "$PACKAGE" 2>/dev/null) || {
	echo "kunit-tool: $PACKAGE is not installed (scripts/install-deps.sh installs it)" >&2
	exit 1
}
tree=$CACHE/source-$source_version/$PACKAGE
if [ -e "$tree/.unpacked" ] && [ -e "$tree/tools/testing/kunit/kunit.py" ]; then
	echo "$tree/tools/testing/kunit"
	exit 0
fi
only=$CACHE/kunit-$source_version
if [ ! -e "$only/.unpacked" ]; then
	mkdir -p "$CACHE"
	exec 9>"$CACHE/kunit.lock"
	flock 9
	if [ ! -e "$only/.unpacked" ]; then
		echo "kunit-tool: taking tools/testing/kunit out of $TARBALL" >&2
		rm -rf "$only"
		mkdir -p "$only"
		tar -xJf "$TARBALL" -C "$only" "$PACKAGE/tools/testing/kunit"
		touch "$only/.unpacked"
	fi
fi
echo "$only/$PACKAGE/tools/testing/kunit"
