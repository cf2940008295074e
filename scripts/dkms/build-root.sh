#!/bin/bash
# Usage: build-root.sh [--key]
# Builds a Debian 12 arm64 system from Debian's packages only, for the DKMS
# test: systemd, udev, kmod, dkms, gcc, g++, make, Debian's 6.1 kernel with
# its headers, Debian's 6.12 kernel with its common headers and kbuild (its
# arm64 headers' package kept inside for the test to install: that install
# is the upgrade that makes DKMS build). No arm64 code runs on this
# machine: debootstrap --foreign unpacks the root here, and its second
# stage runs inside qemu-system-aarch64, on Debian's own kernel.
#
# Prints the cache folder on stdout; progress goes to stderr. It holds
#   root.img                  the root file system (ext4, raw)
#   vmlinuz-K, initrd.img-K   Debian's 6.1 kernel and the initramfs the
#                             root made for it (K: the files' kernel release)
#   vmlinuz-K612, initrd.img-K612  Debian's 6.12 kernel, from its
#                             package, and the initramfs the root made for it
#   kernels                   "6.1 K" and "6.12 K612", one a line
# Cached under ${SENSOREVENT_CACHE:-$HOME/.cache/sensorevent}/dkms-root/,
# keyed by the versions of the packages and by this recipe; locked with
# flock, so two callers build once. BUILD_ROOT_CACHED_ONLY=1 builds
# nothing: it prints the folder if cached, else exits 3.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
CACHE=${SENSOREVENT_CACHE:-${HOME:-/root}/.cache/sensorevent}/dkms-root
MIRROR=${DKMS_ROOT_MIRROR:-http://deb.debian.org/debian}
SUITE=bookworm
# From bookworm itself; debootstrap resolves their dependencies.
INCLUDE=systemd-sysv,udev,kmod,dkms,gcc,g++,make,initramfs-tools,zstd,linux-base,dwarves,libelf1,libssl3,zlib1g,busybox
CPUS=${DKMS_GUEST_CPUS:-4}
MEMORY=${DKMS_GUEST_MEMORY:-2048}
# Bump when the way the root is built changes (the files of root/ count by
# their contents).
RECIPE="debootstrap-foreign minbase, second stage in qemu unsafe-io, 6.1 by dpkg -i, 6.12 image installed and its arm64 headers kept: 3"

say() { printf 'dkms-root: %s\n' "$*" >&2; }
die() {
	say "$*"
	exit 1
}

# shellcheck source=scripts/apt-root.sh
. "$ROOT/scripts/apt-root.sh"

for tool in debootstrap qemu-system-aarch64 mkfs.ext4 debugfs cpio flock; do
	command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs it)"
done

# The kernels' ABIs, as scripts/kernel/fetch-kernel.sh finds them.
abi_of() { # META PATTERN
	apt-cache depends "$1" 2>/dev/null | sed -n "s/^ *Depends: linux-headers-\\($2\\)-arm64.*/\\1/p" | head -n 1
}
ABI61=$(abi_of linux-headers-arm64:arm64 '6\.1\.[0-9]*-[0-9]*')
ABI612=$(abi_of linux-headers-6.12-arm64:arm64 '6\.12\.[0-9]*+deb[0-9]*')
if [ -z "$ABI61" ] || [ -z "$ABI612" ]; then
	die "no arm64 kernel in the package lists (run scripts/kernel/fetch-kernel.sh 6.12 first)"
fi
K61=$ABI61-arm64
K612=$ABI612-arm64
DEBS61="linux-image-$K61:arm64 linux-headers-$K61:arm64 linux-headers-$ABI61-common linux-kbuild-6.1:arm64"
DEBS612="linux-image-$K612:arm64 linux-headers-$K612:arm64 linux-headers-$ABI612-common linux-kbuild-$ABI612:arm64"

# The candidate versions of packages, from one apt-cache run (each run
# reads the whole cache, seconds on a slow machine): "NAME:ARCH VERSION"
# lines, a package of every architecture by its bare name.
versions() {
	apt-cache show --no-all-versions "$@" 2>/dev/null | awk '
		function record() { if (p != "") print (a == "all" ? p : p ":" a), v; p = v = a = "" }
		/^Package: / { p = $2 }
		/^Version: / { v = $2 }
		/^Architecture: / { a = $2 }
		/^$/ { record() }
		END { record() }'
}
key_input() {
	local pkg table list=()
	for pkg in ${INCLUDE//,/ } $DEBS61 $DEBS612 busybox-static:arm64; do
		case "$pkg" in *:*) ;; *-common) ;; *) pkg=$pkg:arm64 ;; esac
		list+=("$pkg")
	done
	# A package of every architecture (dkms, initramfs-tools) or one that
	# apt-cache names only unqualified is looked up again by its bare name.
	table=$(versions "${list[@]}" "${list[@]%:arm64}")
	for pkg in "${list[@]}"; do
		echo "$pkg $(awk -v p="$pkg" -v bare="${pkg%:arm64}" '
			$1 == p { print $2; found = 1; exit }
			$1 == bare && alt == "" { alt = $2 }
			END { if (!found) print alt }' <<<"$table")"
	done
	echo "suite $SUITE include $INCLUDE recipe $RECIPE"
	sha256sum "$HERE"/root/* | cut -d' ' -f1
}
KEY=$(key_input | sha256sum | cut -c1-16)
# --key: only the key the root would be cached under.
if [ "${1:-}" = --key ]; then
	echo "$KEY"
	exit 0
fi
DEST=$CACHE/$KEY
if [ -n "${BUILD_ROOT_CACHED_ONLY:-}" ]; then
	[ -e "$DEST/.done" ] || exit 3
	echo "$DEST"
	exit 0
fi
mkdir -p "$CACHE"
exec 9>"$CACHE/$KEY.lock"
flock 9
if [ -e "$DEST/.done" ]; then
	echo "$DEST"
	exit 0
fi

WORK=$CACHE/$KEY.tmp
rm -rf "$WORK"
mkdir -p "$WORK"
say "building the root $KEY in $WORK (kernels $K61, $K612)"
say "debootstrap --foreign --arch=arm64 $SUITE: $INCLUDE"
debootstrap --foreign --arch=arm64 --variant=minbase --include="$INCLUDE" \
	"$SUITE" "$WORK/root" "$MIRROR" >"$WORK/debootstrap.log" 2>&1 ||
	{ tail -n 20 "$WORK/debootstrap.log" >&2; die "debootstrap failed (log: $WORK/debootstrap.log)"; }
# In a container debootstrap makes the target's /proc a symlink to /proc,
# which the booted guest cannot resolve (ELOOP): a plain folder, as
# outside a container.
if [ -L "$WORK/root/proc" ]; then
	rm "$WORK/root/proc"
	mkdir -m 0555 "$WORK/root/proc"
fi

say "downloading Debian's kernels (arm64): $DEBS61 $DEBS612"
for set in 6.1 6.12; do
	dir=$WORK/root/var/cache/sensorevent/debs-$set
	mkdir -p "$dir"
	if [ $set = 6.1 ]; then debs=$DEBS61; else debs=$DEBS612; fi
	# shellcheck disable=SC2086
	(cd "$dir" && apt-get $download_opts download -qq $debs)
done
install -m 0755 "$HERE/root/sensorevent-stage2" "$WORK/root/sbin/sensorevent-stage2"
install -m 0644 "$HERE/root/sensorevent-payload.service" "$WORK/root/etc/systemd/system/sensorevent-payload.service" 2>/dev/null ||
	{ mkdir -p "$WORK/root/etc/systemd/system" && install -m 0644 "$HERE/root/sensorevent-payload.service" "$WORK/root/etc/systemd/system/"; }

say "the first boot's initramfs: busybox, virtio and ext4"
mkdir -p "$WORK/initramfs/bin" "$WORK/pkg"
# shellcheck disable=SC2086
(cd "$WORK/pkg" && apt-get $download_opts download -qq busybox-static:arm64)
dpkg-deb -x "$WORK"/pkg/busybox-static_*.deb "$WORK/pkg/busybox"
install -m 0755 "$WORK/pkg/busybox/bin/busybox" "$WORK/initramfs/bin/busybox"
image61=$(ls "$WORK/root/var/cache/sensorevent/debs-6.1"/linux-image-*.deb)
dpkg-deb -x "$image61" "$WORK/pkg/image"
mods=$WORK/pkg/image/lib/modules/$K61
# The package has no index: depmod reads the modules' own dependencies.
depmod -b "$WORK/pkg/image" "$K61"
: >"$WORK/initramfs/modules.order"
for module in virtio_mmio virtio_blk crc32c_generic ext4; do
	line=$(grep -E "(^|/)$module\\.ko:" "$mods/modules.dep") || die "$module not in $K61's modules.dep"
	# modules.dep lists a module's dependencies, the one it needs last
	# first: load them from the end.
	for dep in $(echo "${line#*:}" | tr ' ' '\n' | tac) "${line%%:*}"; do
		[ -n "$dep" ] || continue
		grep -qx "$dep" "$WORK/initramfs/modules.order" && continue
		mkdir -p "$WORK/initramfs/lib/modules/$(dirname "$dep")"
		cp "$mods/$dep" "$WORK/initramfs/lib/modules/$dep"
		echo "$dep" >>"$WORK/initramfs/modules.order"
	done
done
install -m 0755 "$HERE/root/stage2-init" "$WORK/initramfs/init"
(cd "$WORK/initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$WORK/stage2-initrd.img"
cp "$WORK/pkg/image/boot/vmlinuz-$K61" "$WORK/vmlinuz-$K61"
image612=$(ls "$WORK/root/var/cache/sensorevent/debs-6.12"/linux-image-*.deb)
dpkg-deb --fsys-tarfile "$image612" | tar -x -C "$WORK/pkg" "./boot/vmlinuz-$K612"
cp "$WORK/pkg/boot/vmlinuz-$K612" "$WORK/vmlinuz-$K612"
rm -rf "$WORK/pkg"

# The image is this build's: dpkg need not sync each file it unpacks
# (debootstrap's second stage and the kernels' packages).
mkdir -p "$WORK/root/etc/dpkg/dpkg.cfg.d"
echo force-unsafe-io >"$WORK/root/etc/dpkg/dpkg.cfg.d/sensorevent-unsafe-io"

say "the root file system image (mkfs.ext4 -d)"
mkfs.ext4 -q -F -L sensorevent-root -d "$WORK/root" "$WORK/root.img" 8G
rm -rf "$WORK/root"

# cache=unsafe: the image is this build's alone, and a build cut short is
# started again, so the guest's flushes need not reach the disk.
say "second stage inside qemu-system-aarch64 ($CPUS CPUs, ${MEMORY} MB; log: $WORK/stage2.log)"
timeout "${DKMS_ROOT_TIMEOUT:-7200}" qemu-system-aarch64 -M virt -cpu cortex-a57 -smp "$CPUS" -m "$MEMORY" \
	-nographic -no-reboot -nic none -monitor none -serial "file:$WORK/stage2.log" \
	-kernel "$WORK/vmlinuz-$K61" -initrd "$WORK/stage2-initrd.img" \
	-append "console=ttyAMA0 panic=-1 loglevel=4" \
	-drive if=none,id=root,file="$WORK/root.img",format=raw,cache=unsafe -device virtio-blk-device,drive=root \
	</dev/null >/dev/null 2>&1 || true
grep -a 'sensorevent-root: FAIL' "$WORK/stage2.log" >&2 && die "the second stage failed (log: $WORK/stage2.log)"
grep -aq 'sensorevent-root: done' "$WORK/stage2.log" || { tail -n 30 "$WORK/stage2.log" >&2; die "the second stage did not finish (log: $WORK/stage2.log)"; }

say "Debian's initramfs images for $K61 and $K612, as the root made them"
for k in "$K61" "$K612"; do
	debugfs -R "dump /boot/initrd.img-$k $WORK/initrd.img-$k" "$WORK/root.img" >/dev/null 2>&1
	[ -s "$WORK/initrd.img-$k" ] || die "no /boot/initrd.img-$k in the root"
done
rm -rf "$WORK/stage2-initrd.img" "$WORK/initramfs"
printf '6.1 %s\n6.12 %s\n' "$K61" "$K612" >"$WORK/kernels"
touch "$WORK/.done"
rm -rf "$DEST"
mv "$WORK" "$DEST"
say "done: $DEST"
echo "$DEST"
