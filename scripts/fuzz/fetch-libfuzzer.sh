#!/bin/sh
# Downloads Debian's libFuzzer for arm64 (libclang-rt-19-dev:arm64, for
# libclang_rt.fuzzer-aarch64.a) and unpacks it into the cache folder,
# without installing it: installing it would bring libc6:arm64 and move the
# host's own libc6 with it.
#
# Prints the path of libclang_rt.fuzzer-aarch64.a on stdout; progress goes
# to stderr. Cached under ${SENSOREVENT_CACHE:-$HOME/.cache/sensorevent}/
# libfuzzer/VERSION: a second run for the same package version only prints.
set -eu

PACKAGE=libclang-rt-19-dev
ARCHIVE=usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-aarch64.a
CACHE=${SENSOREVENT_CACHE:-${HOME:-/root}/.cache/sensorevent}/libfuzzer

say() { printf 'fetch-libfuzzer: %s\n' "$*" >&2; }

# shellcheck source=scripts/apt-root.sh
. "$(dirname "$0")/../apt-root.sh"

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
	say "adding the arm64 architecture to dpkg (package lists only)"
	$as_root dpkg --add-architecture arm64
	$as_root apt-get update -qq
fi

version=$(apt-cache show "$PACKAGE:arm64" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
if [ -z "$version" ]; then
	say "updating the package lists"
	$as_root apt-get update -qq
	version=$(apt-cache show "$PACKAGE:arm64" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
fi
if [ -z "$version" ]; then
	# Offline and no lists: what an earlier run unpacked.
	found=$(ls -d "$CACHE"/*/.unpacked 2>/dev/null | tail -n 1)
	[ -n "$found" ] || {
		say "cannot find $PACKAGE:arm64 in the package lists"
		exit 1
	}
	echo "$(dirname "$found")/$ARCHIVE"
	exit 0
fi

dest=$CACHE/$(echo "$version" | tr ':~' '__')
if [ ! -e "$dest/.unpacked" ]; then
	mkdir -p "$CACHE"
	exec 9>"$CACHE/.lock"
	flock 9
	if [ ! -e "$dest/.unpacked" ]; then
		say "downloading $PACKAGE:arm64 $version (unpacked, not installed)"
		rm -rf "$dest"
		mkdir -p "$dest/deb"
		# shellcheck disable=SC2086
		(cd "$dest/deb" && apt-get download -qq $download_opts "$PACKAGE:arm64=$version") >&2
		dpkg-deb -x "$dest"/deb/*.deb "$dest"
		rm -rf "$dest/deb"
		[ -s "$dest/$ARCHIVE" ] || {
			say "the package has no $ARCHIVE"
			exit 1
		}
		touch "$dest/.unpacked"
	fi
	flock -u 9
fi
echo "$dest/$ARCHIVE"
