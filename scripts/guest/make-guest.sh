#!/bin/sh
# Usage: make-guest.sh KERNEL_ROOT GUEST_DIR MODULE_DIR PROGRAM...
# Builds what the QEMU guest boots: the virt machine's own device tree with
# our node added (one node, and a variant with two matching nodes), and an
# initramfs with a static busybox, our modules, the given static programs
# and platform/linux/guest/init with its modes/*.sh and bin/* (the
# watchdog); the modules are also
# installed under /lib/modules, with the rules that deploy them.
#
# GUEST_IMAGE: the kernel to boot (default: KERNEL_ROOT/boot/vmlinuz-*);
# GUEST_CPU: the QEMU CPU to boot it on (default cortex-a57), kept in
# GUEST_DIR/cpu for run-guest.sh; GUEST_EXTRA_MODULES: more modules for
# /modules (the debug kernel's kmemleak-test.ko and test_ubsan.ko);
# GUEST_UDEV_ROOT: Debian's
# udev and kmod unpacked (scripts/guest/fetch-udev.sh), packed with the shipped
# udev rule into GUEST_DIR/initramfs-udev.cpio.gz, the initramfs followed by
# a second archive that the kernel unpacks over it; GUEST_DEVICE_TESTS: the
# device tests' archive (make device-tests), in GUEST_DIR/initramfs-device.cpio.gz
# with platform/linux/guest/device-init, busybox and the installed modules.
#
# Each file a boot reads is written beside its place and renamed into it:
# a guest that starts meanwhile boots the old files or the new, never half
# of one (make test runs the boots of one kernel while another part packs
# its image again).
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
KROOT=$1
GUEST=$2
MODULES=$3
shift 3

say() { printf 'guest: %s\n' "$*"; }

CPU=${GUEST_CPU:-cortex-a57}
mkdir -p "$GUEST"

# The machine's tree, dumped with the CPU, memory and CPUs the guest boots with.
if [ ! -s "$GUEST/virt.dts" ] || [ "$(cat "$GUEST/cpu" 2>/dev/null)" != "$CPU" ]; then
	say "dumping the virt machine's device tree ($CPU)"
	qemu-system-aarch64 -M virt,dumpdtb="$GUEST/virt.dtb" -cpu "$CPU" -m 512 -smp 2 \
		-nographic -nic none >/dev/null 2>&1
	dtc -q -I dtb -O dts -o "$GUEST/virt.dts" "$GUEST/virt.dtb"
fi

node() {
	printf '\n/ {\n\t%s {\n\t\tcompatible = "tavek,sensorevent";\n\t};\n};\n' "$1"
}
{ cat "$GUEST/virt.dts"; node sensorevent; } >"$GUEST/sensorevent.dts"
{ cat "$GUEST/virt.dts"; node sensorevent; node sensorevent2; } >"$GUEST/sensorevent-two.dts"
for t in sensorevent sensorevent-two; do
	dtc -q -I dts -O dtb -o "$GUEST/$t.dtb.new" "$GUEST/$t.dts"
	mv -f "$GUEST/$t.dtb.new" "$GUEST/$t.dtb"
done

say "packing the initramfs"
rootfs=$GUEST/rootfs
rm -rf "$rootfs"
mkdir -p "$rootfs/bin" "$rootfs/modules" "$rootfs/proc" "$rootfs/sys" "$rootfs/dev" "$rootfs/tmp"
cp "$KROOT/bin/busybox" "$rootfs/bin/busybox"
ln -s busybox "$rootfs/bin/sh"
cp "$ROOT/platform/linux/guest/init" "$rootfs/init"
install -m 0755 "$ROOT"/platform/linux/guest/bin/* "$rootfs/bin/"
mkdir -p "$rootfs/modes"
cp "$ROOT"/platform/linux/guest/modes/*.sh "$rootfs/modes/"
chmod 755 "$rootfs/init"
cp "$MODULES/sensorevent.ko" "$MODULES/libc_sec_dlkm.ko" ${GUEST_EXTRA_MODULES:-} "$rootfs/modules/"
for prog in "$@"; do
	cp "$prog" "$rootfs/bin/"
done
"$ROOT/scripts/guest/guest-deploy.sh" "$rootfs" "$MODULES"
(cd "$rootfs" && find . | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) | gzip -1 >"$GUEST/initramfs.cpio.gz.new"
if [ -n "${GUEST_UDEV_ROOT:-}" ]; then
	say "packing Debian's udev and kmod on top"
	udev_root=$GUEST/udev-root
	rm -rf "$udev_root"
	cp -a "$GUEST_UDEV_ROOT" "$udev_root"
	install -D -m 644 "$ROOT/deploy/udev/60-sensorevent.rules" "$udev_root/etc/udev/rules.d/60-sensorevent.rules"
	# The tests' own rules: what udev's RUN gets of each event.
	install -m 644 "$ROOT"/tests/target/udev/*.rules "$udev_root/etc/udev/rules.d/"
	(cd "$udev_root" && find . | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) | gzip -1 |
		cat "$GUEST/initramfs.cpio.gz.new" - >"$GUEST/initramfs-udev.cpio.gz.new"
	mv -f "$GUEST/initramfs-udev.cpio.gz.new" "$GUEST/initramfs-udev.cpio.gz"
else
	rm -f "$GUEST/initramfs-udev.cpio.gz"
fi
mv -f "$GUEST/initramfs.cpio.gz.new" "$GUEST/initramfs.cpio.gz"
if [ -n "${GUEST_DEVICE_TESTS:-}" ]; then
	say "packing the device boot: a plain root with the installed modules and the device tests"
	device_root=$GUEST/device-root
	rm -rf "$device_root"
	mkdir -p "$device_root/bin" "$device_root/proc" "$device_root/sys" "$device_root/dev" "$device_root/tmp"
	cp "$KROOT/bin/busybox" "$device_root/bin/busybox"
	ln -s busybox "$device_root/bin/sh"
	install -m 755 "$ROOT/platform/linux/guest/device-init" "$device_root/init"
	"$ROOT/scripts/modules-install.sh" "$MODULES" "$device_root" >/dev/null
	cp "$GUEST_DEVICE_TESTS" "$device_root/sensorevent-device-tests.tar.gz"
	(cd "$device_root" && find . | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) | gzip -1 >"$GUEST/initramfs-device.cpio.gz.new"
	mv -f "$GUEST/initramfs-device.cpio.gz.new" "$GUEST/initramfs-device.cpio.gz"
else
	rm -f "$GUEST/initramfs-device.cpio.gz"
fi
image=${GUEST_IMAGE:-$(ls "$KROOT"/boot/vmlinuz-* | head -n 1)}
if [ "$(readlink "$GUEST/vmlinuz" 2>/dev/null)" != "$image" ]; then
	ln -sfn "$image" "$GUEST/vmlinuz.new"
	mv -Tf "$GUEST/vmlinuz.new" "$GUEST/vmlinuz"
fi
echo "$CPU" >"$GUEST/cpu.new"
mv -f "$GUEST/cpu.new" "$GUEST/cpu"
say "ready in $GUEST"
