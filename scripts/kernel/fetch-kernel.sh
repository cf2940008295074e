#!/bin/sh
# Usage: fetch-kernel.sh [6.1|6.12]   (default 6.1)
# Downloads Debian's current arm64 kernel of that generation (headers,
# image, and a static busybox for the guest) and unpacks it under
# build/kernel/ without installing any of it: installing the arm64 headers
# would make apt replace the host compilers, and busybox-static:arm64 would
# replace the host's /bin/busybox.
#
#   6.1   Debian 12's own kernel: ABI 6.1.0-NN, in build/kernel/6.1.0-NN,
#         linked from build/kernel/current
#   6.12  the security suite's: ABI 6.12.N+deb12 (no -NN), in
#         build/kernel/6.12.N+deb12, linked from build/kernel/current-6.12
#
# Prints the kernel tree to build against (KDIR) on stdout; progress goes to
# stderr. A second run for the same ABI only prints KDIR.
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
KERNEL_DIR=$ROOT/build/kernel
GENERATION=${1:-6.1}

say() { printf 'fetch-kernel: %s\n' "$*" >&2; }

# shellcheck source=scripts/apt-root.sh
. "$(dirname "$0")/../apt-root.sh"

# Per generation: the meta package that names the current ABI, the link to
# the unpacked tree, the image package's suffix and the host's kbuild
# package (for 6.12 it is named after the ABI, known only once asked).
case "$GENERATION" in
6.1)
	META=linux-headers-arm64:arm64
	ABI_PATTERN='6\.1\.[0-9]*-[0-9]*'
	CURRENT=current
	IMAGE_SUFFIX=
	;;
6.12)
	META=linux-headers-6.12-arm64:arm64
	ABI_PATTERN='6\.12\.[0-9]*+deb[0-9]*'
	CURRENT=current-6.12
	IMAGE_SUFFIX=-unsigned
	;;
*)
	echo "usage: $0 [6.1|6.12]" >&2
	exit 2
	;;
esac
kbuild_package() { # ABI
	case "$GENERATION" in
	6.1) echo linux-kbuild-6.1 ;;
	*) echo "linux-kbuild-$1" ;;
	esac
}

# The kernel ABI changes with each Debian point release and old ones leave
# the mirror: ask apt which one the arm64 meta package depends on now.
abi_now() {
	apt-cache depends "$META" 2>/dev/null |
		sed -n "s/^ *Depends: linux-headers-\\($ABI_PATTERN\\)-arm64.*/\\1/p" | head -n 1
}

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
	say "adding the arm64 architecture to dpkg (package lists only)"
	$as_root dpkg --add-architecture arm64
	$as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
fi

ABI=$(abi_now)
if [ -z "$ABI" ]; then
	say "updating the package lists"
	$as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
	ABI=$(abi_now)
fi
if [ -z "$ABI" ]; then
	# Offline and no lists: fall back on what an earlier run unpacked.
	if [ -e "$KERNEL_DIR/$CURRENT/.unpacked" ]; then
		cat "$KERNEL_DIR/$CURRENT/.kdir"
		exit 0
	fi
	if [ "$GENERATION" = 6.12 ]; then
		say "cannot find $META in the package lists: Debian 12 carries 6.12 in its bookworm-security suite; add it to the apt sources (components main)" >&2
	else
		say "cannot find $META in the package lists" >&2
	fi
	exit 1
fi

KVER=$ABI-arm64
DEST=$KERNEL_DIR/$ABI
KDIR=$DEST/root/usr/src/linux-headers-$KVER
KBUILD=$(kbuild_package "$ABI")
KBUILD_HOST=/usr/lib/$KBUILD

# The link is replaced only when it changes: guests being packed beside
# this run read through it.
link_current() {
	[ "$(readlink "$KERNEL_DIR/$CURRENT" 2>/dev/null)" = "$ABI" ] || ln -sfn "$ABI" "$KERNEL_DIR/$CURRENT"
}

if [ -e "$DEST/.unpacked" ]; then
	link_current
	echo "$KDIR"
	exit 0
fi

# The host's kbuild tools (modpost, genksyms, fixdep) must come from the
# same upstream version as the headers.
kbuild_ver=$(dpkg-query -W -f '${db:Status-Status} ${Version}' "$KBUILD" 2>/dev/null | sed -n 's/^installed //p')
headers_ver=$(apt-cache show "linux-headers-$KVER:arm64" | sed -n 's/^Version: //p' | head -n 1)
if [ "$kbuild_ver" != "$headers_ver" ]; then
	say "installing $KBUILD $headers_ver to match the headers (was '${kbuild_ver:-none}')"
	DEBIAN_FRONTEND=noninteractive $as_root apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
		--no-install-recommends "$KBUILD=$headers_ver" >/dev/null
fi

say "kernel ABI $KVER ($headers_ver)"
rm -rf "$DEST"
mkdir -p "$DEST/debs" "$DEST/root"
cd "$DEST/debs"
say "downloading headers, image and busybox-static (arm64)"
# shellcheck disable=SC2086
apt-get $download_opts download -qq \
	"linux-headers-$KVER:arm64" \
	"linux-headers-$ABI-common" \
	"linux-image-$KVER$IMAGE_SUFFIX:arm64" \
	"busybox-static:arm64"

say "unpacking into $DEST/root"
for deb in linux-headers-*.deb busybox-static_*.deb; do
	dpkg-deb -x "$deb" "$DEST/root"
done
# Only the kernel itself is needed from the image package, not its modules.
dpkg-deb --fsys-tarfile linux-image-*.deb | tar -x -C "$DEST/root" ./boot

# Fix-up 1: the arm64 Makefile includes the common tree by absolute path.
sed -i "s|/usr/src/linux-headers-$ABI-common|$DEST/root/usr/src/linux-headers-$ABI-common|g" "$KDIR/Makefile"
# Fix-up 2: scripts/ and tools/ are relative links into ../../lib/linux-kbuild-*,
# the host's kbuild package.
mkdir -p "$DEST/root/usr/lib"
ln -sfn "$KBUILD_HOST" "$DEST/root/usr/lib/${KBUILD_HOST##*/}"

[ -x "$KDIR/scripts/mod/modpost" ] || { say "modpost not found under $KDIR/scripts" >&2; exit 1; }
rm -rf "$DEST/debs"
echo "$KDIR" >"$DEST/.kdir"
touch "$DEST/.unpacked"
link_current
say "done"
echo "$KDIR"
