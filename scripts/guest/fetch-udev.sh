#!/bin/sh
# Downloads Debian 12's own arm64 udev and kmod with the shared libraries
# they need and unpacks them into a root for the udev guest, without
# installing any of it (an arm64 libc6 installed on the host would move the
# host's own).
#
# The packages are computed, not listed: udev and kmod, then every package
# they depend on that is a shared library for arm64 (Multi-Arch: same),
# recursively. The versions are the mirror's current ones: superseded
# versions leave the mirror. The .debs stay in
# ${SENSOREVENT_CACHE:-$HOME/.cache/sensorevent}/debs/ (named by package
# and version), the unpacked root in .../udev/KEY/root, keyed by the
# package versions: a second run with the same versions only prints it.
#
# Prints the root on stdout; progress goes to stderr.
set -eu

CACHE=${SENSOREVENT_CACHE:-${HOME:-/root}/.cache/sensorevent}
DEBS=$CACHE/debs
ROOTS=$CACHE/udev
ARCH=arm64
# Bump when the way the root is made changes.
RECIPE="dpkg-deb -x; docs, locales, gconv and hwdb sources dropped"

say() { printf 'fetch-udev: %s\n' "$*" >&2; }
die() {
	say "$*"
	exit 1
}

# shellcheck source=scripts/apt-root.sh
. "$(dirname "$0")/../apt-root.sh"

# The package lists are read while no other run adds the architecture or
# updates them: a list half written names no version of some package.
mkdir -p "$ROOTS"
exec 8>"$ROOTS/.lists.lock"
flock 8
if ! dpkg --print-foreign-architectures | grep -qx $ARCH; then
	say "adding the $ARCH architecture to dpkg (package lists only)"
	$as_root dpkg --add-architecture $ARCH
	$as_root apt-get update -qq
fi

# One call each for the dependency graph and the package records: apt-cache
# takes about a second a call.
graph=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
	--no-replaces --no-enhances --no-pre-depends udev:$ARCH kmod:$ARCH 2>/dev/null || true)
if [ -z "$graph" ]; then
	say "updating the package lists"
	$as_root apt-get update -qq
	graph=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
		--no-replaces --no-enhances --no-pre-depends udev:$ARCH kmod:$ARCH 2>/dev/null || true)
	[ -n "$graph" ] || die "udev:$ARCH is not in the package lists"
fi
# shellcheck disable=SC2046
records=$(apt-cache show --no-all-versions $(printf '%s\n' "$graph" | grep -E "^[^ <].*:$ARCH\$" | sort -u) |
	grep -E '^(Package|Version|Multi-Arch):')

# udev, kmod and the closure of their library dependencies, as
# PACKAGE=VERSION.
pinned=$(printf '%s\n--\n%s\n' "$records" "$graph" | awk -v arch=":$ARCH" '
	/^--$/ { graph = 1; next }
	!graph && /^Package: / { pkg = $2 }
	!graph && /^Version: / { version[pkg] = $2 }
	!graph && /^Multi-Arch: same$/ { library[pkg] = 1 }
	graph && /^[^ <]/ { from = $1; next }
	graph && /^ *Depends: [^<]/ && index($2, arch) { sub(arch "$", "", from); dep = $2; sub(arch "$", "", dep); deps[from] = deps[from] " " dep }
	END {
		todo[1] = "udev"; todo[2] = "kmod"; n = 2
		for (i = 1; i <= n; i++) {
			p = todo[i]
			if (p in seen) continue
			seen[p] = 1
			if (!(p in version)) { print "MISSING " p; continue }
			print p "=" version[p]
			m = split(deps[p], d, " ")
			for (j = 1; j <= m; j++) if (d[j] in library) todo[++n] = d[j]
		}
	}')
case "$pinned" in *MISSING*) die "no version in the package lists for: $(echo "$pinned" | sed -n 's/^MISSING //p')" ;; esac
pinned=$(printf '%s\n' "$pinned" | tr '\n' ' ')
flock -u 8

key=$({
	echo "$RECIPE"
	for p in $pinned; do echo "$p"; done | LC_ALL=C sort
} | sha256sum | cut -c1-16)
DEST=$ROOTS/$key

if [ -e "$DEST/.unpacked" ]; then
	echo "$DEST/root"
	exit 0
fi

mkdir -p "$DEBS" "$ROOTS"
# Two runs at once (two worktrees) fetch once.
exec 9>"$ROOTS/.lock"
flock 9
if [ -e "$DEST/.unpacked" ]; then
	echo "$DEST/root"
	exit 0
fi

# apt-get download names a file PACKAGE_VERSION_ARCH.deb, with the epoch's
# colon written %3a.
deb_of() {
	printf '%s/%s_%s_%s.deb' "$DEBS" "${1%%=*}" "$(printf '%s' "${1#*=}" | sed 's/:/%3a/')" $ARCH
}

missing=""
for p in $pinned; do
	[ -s "$(deb_of "$p")" ] || missing="$missing ${p%%=*}:$ARCH=${p#*=}"
done
if [ -n "$missing" ]; then
	say "downloading$missing"
	# shellcheck disable=SC2086
	(cd "$DEBS" && apt-get $download_opts download -qq $missing)
fi

say "unpacking$pinned"
rm -rf "$DEST"
mkdir -p "$DEST/root"
for p in $pinned; do
	dpkg-deb -x "$(deb_of "$p")" "$DEST/root"
done
# What the guest never reads: documentation, translations, character-set
# converters, the hardware database's sources (no hwdb.bin is built).
rm -rf "$DEST/root/usr/share/doc" "$DEST/root/usr/share/man" "$DEST/root/usr/share/locale" \
	"$DEST/root/usr/share/lintian" "$DEST/root/usr/share/bash-completion" "$DEST/root/usr/share/zsh" \
	"$DEST/root/usr/share/pkgconfig" "$DEST/root/usr/share/initramfs-tools" \
	"$DEST/root/usr/lib/aarch64-linux-gnu/gconv" "$DEST/root/lib/udev/hwdb.d"

# Every library a program of the root needs must be in it.
# systemd-udevd is a link to /bin/udevadm.
[ -L "$DEST/root/lib/systemd/systemd-udevd" ] || [ -e "$DEST/root/lib/systemd/systemd-udevd" ] ||
	die "/lib/systemd/systemd-udevd is missing from the packages"
for elf in "$DEST/root/bin/udevadm" "$DEST/root/bin/kmod"; do
	[ -e "$elf" ] || die "$elf is missing from the packages"
	for lib in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
		[ -e "$DEST/root/lib/aarch64-linux-gnu/$lib" ] || [ -e "$DEST/root/usr/lib/aarch64-linux-gnu/$lib" ] ||
			die "${elf##*/} needs $lib, which no package brought"
	done
done
for p in $pinned; do echo "$p"; done >"$DEST/packages"
touch "$DEST/.unpacked"
say "done: $(du -sh "$DEST/root" | cut -f1) in $DEST/root"
echo "$DEST/root"
