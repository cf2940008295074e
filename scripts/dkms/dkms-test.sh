#!/bin/bash
# Usage: dkms-test.sh OUT DEBDIR SENSOREVENT_CTL
# The Debian package on a Debian 12 arm64 system (scripts/dkms/build-root.sh)
# booted in qemu-system-aarch64, three boots on a copy of its root:
#   install  Debian's 6.1: dpkg -i the package; DKMS builds and installs
#            both modules for the running kernel
#   boot61   6.1 again: udev loads them from the device tree's node, the
#            node is root:sensorevent 0660, a member's write reaches a
#            listener; then the arm64 headers of Debian's 6.12 (whose image
#            the root has), which make DKMS build the modules for 6.12
#   boot612  6.12: the same, then dpkg -r removes the modules of both
#            kernels
# The guest's steps (guest/step.sh) come on a second disk, with the guest's
# watchdog (platform/linux/guest/bin), and print PASS/FAIL lines on the
# serial console, which are printed here with DKMS's own lines and the
# guest's uptime at each stage (scripts/dkms/stage-times.py makes a table of
# them). Each boot ends when the guest powers off; the limit
# (DKMS_BOOT_TIMEOUT, seconds) is two and a half times the slowest boot
# seen, 973 s on 15 cores kept at a load of 90: a hung guest fails the test
# in 40 minutes, not in an hour and a half.
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
OUT=${1:?usage: dkms-test.sh OUT DEBDIR SENSOREVENT_CTL}
DEBDIR=${2:?}
CTL=${3:?}
CPUS=${DKMS_GUEST_CPUS:-4}
MEMORY=${DKMS_GUEST_MEMORY:-2048}
TIMEOUT=${DKMS_BOOT_TIMEOUT:-2400}

say() { printf 'dkms-test: %s\n' "$*"; }

version=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
deb=$DEBDIR/sensorevent-dkms_${version}_all.deb
[ -e "$deb" ] || { say "no $deb (make deb)"; exit 1; }

cache=$("$HERE/build-root.sh") || { echo "FAIL dkms root: scripts/dkms/build-root.sh failed"; exit 1; }
K61=$(sed -n 's/^6\.1 //p' "$cache/kernels")
K612=$(sed -n 's/^6\.12 //p' "$cache/kernels")
say "root $cache (kernels $K61, $K612)"

rm -rf "$OUT"
mkdir -p "$OUT/payload"
say "copying the root image"
cp --sparse=always "$cache/root.img" "$OUT/root.img"
install -m 0644 "$deb" "$OUT/payload/"
install -m 0755 "$CTL" "$OUT/payload/sensorevent-ctl"
install -m 0644 "$HERE/guest/step.sh" "$OUT/payload/step.sh"
install -m 0755 "$ROOT"/platform/linux/guest/bin/sensorevent-watchdog "$ROOT"/platform/linux/guest/bin/sensorevent-tasks "$OUT/payload/"
install -m 0644 "$ROOT/deploy/udev/60-sensorevent.rules" "$OUT/payload/60-sensorevent.rules"
mkfs.ext4 -q -F -L payload -d "$OUT/payload" "$OUT/payload.img" 64M

# The machine's tree with our node, dumped for the machine the guest boots.
machine=(-M virt -cpu cortex-a57 -smp "$CPUS" -m "$MEMORY")
qemu-system-aarch64 "${machine[@]}" -M virt,dumpdtb="$OUT/virt.dtb" -nographic -nic none >/dev/null 2>&1
{
	dtc -q -I dtb -O dts "$OUT/virt.dtb"
	printf '\n/ {\n\tsensorevent {\n\t\tcompatible = "tavek,sensorevent";\n\t};\n};\n'
} | dtc -q -I dts -O dtb -o "$OUT/sensorevent.dtb" -

status=0
boot() { # STEP VMLINUZ INITRD
	# The disks are this run's copies: the guest's flushes (dpkg syncs every
	# file it unpacks) need not reach this machine's disk (cache=unsafe).
	# virt gives each virtio device the transport below the previous one,
	# and Linux probes from the lowest: the last disk given is vda. Root
	# last (vda), the payload vdb.
	local step=$1 log=$OUT/console-$1.log start=$SECONDS
	say "boot $step ($(basename "$2"); console: $log)"
	timeout "$TIMEOUT" qemu-system-aarch64 "${machine[@]}" -nographic -no-reboot -nic none -monitor none \
		-serial "file:$log" -kernel "$2" -initrd "$3" -dtb "$OUT/sensorevent.dtb" \
		-append "console=ttyAMA0 root=/dev/vda rw panic=-1 quiet systemd.mask=serial-getty@ttyAMA0.service sensorevent_step=$step sensorevent_k612=$K612" \
		-drive if=none,id=payload,file="$OUT/payload.img",format=raw,readonly=on -device virtio-blk-device,drive=payload \
		-drive if=none,id=root,file="$OUT/root.img",format=raw,cache=unsafe -device virtio-blk-device,drive=root \
		</dev/null >/dev/null 2>&1
	tr -d '\r' <"$log" | grep -a -E '^(PASS|FAIL|dkms-log: |sensorevent-step: [a-z0-9]+ at |guest-watchdog: the console has been silent)' |
		sed -e 's/^dkms-log: /  | /' -e 's/^sensorevent-step: /dkms-test: /'
	if tr -d '\r' <"$log" | grep -aq "^sensorevent-step: end $step"; then
		say "boot $step: $((SECONDS - start)) s"
	else
		echo "FAIL dkms $step: the guest did not finish the step within ${TIMEOUT} s (console: $log)"
		status=1
	fi
	! tr -d '\r' <"$log" | grep -aq '^FAIL' || status=1
}

boot install "$cache/vmlinuz-$K61" "$cache/initrd.img-$K61"
boot boot61 "$cache/vmlinuz-$K61" "$cache/initrd.img-$K61"
boot boot612 "$cache/vmlinuz-$K612" "$cache/initrd.img-$K612"
exit $status
