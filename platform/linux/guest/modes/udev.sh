#!/bin/sh
# Debian's user space: systemd-udevd, udevadm and kmod from Debian 12's own
# arm64 packages (scripts/guest/fetch-udev.sh), the shipped rule in
# /etc/udev/rules.d. Nothing here loads a module: udev's 80-drivers.rules
# hands the platform device's MODALIAS to its kmod builtin.
#
# Started as Debian starts it, twice, as a Debian boot does: first the
# initramfs's udevd, which resolves no user or group names
# (--resolve-names=never), then, on the real root, udevd again with a
# second coldplug trigger. The initramfs's udevd logs with --debug into
# /run/udevd-initramfs.log: what it loaded, and why the node's group.
say() { echo "udev: $*"; }
uptime_s() { cut -d ' ' -f 1 /proc/uptime; }

run() {
	"$@"
	echo "guest: ${1##*/} exited with status $?"
}

coldplug() {
	udevadm trigger --type=subsystems --action=add
	udevadm trigger --type=devices --action=add
	udevadm settle --timeout=600
}

mkdir -p /run
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
mkdir -m 0700 /run/udev

start=$(uptime_s)
say "initramfs at $start s: systemd-udevd --daemon --resolve-names=never, trigger, settle"
/lib/systemd/systemd-udevd --daemon --resolve-names=never --debug 2>/run/udevd-initramfs.log
coldplug
say "settled at $(uptime_s) s, nothing loaded by this script:"
lsmod | sed 's/^/    /'
stat -c '    %n: %F, mode %a, %U:%G' /dev/sensorevent 2>&1
ls -l /dev/char | grep sensorevent | sed 's/^.* \([0-9]*:[0-9]*\) -> /    \/dev\/char\/\1 -> /'
grep -E "sensorevent|libc_sec_dlkm" /run/udevd-initramfs.log | grep -iE "module|mode|group|owner|kmod" |
	head -n 20 | sed 's/^/    udevd: /'
run /bin/sensorevent-udev-test initramfs /run/udevd-initramfs.log

say "real root: udevadm control --exit, systemd-udevd --daemon, trigger, settle"
udevadm control --exit
# The initramfs's udevd and its workers must be gone before the real
# root's starts: two daemons would each broadcast every event.
waited=0
while pidof systemd-udevd >/dev/null && [ "$waited" -lt 3000 ]; do
	sleep 0.1
	waited=$((waited + 1))
done
if pidof systemd-udevd >/dev/null; then
	say "the initramfs's udevd still runs 5 minutes after udevadm control --exit: $(pidof systemd-udevd)"
fi
# Without --debug: its warnings and errors go to the kernel log.
/lib/systemd/systemd-udevd --daemon
coldplug
say "settled at $(uptime_s) s (udev started at $start s)"
stat -c '    %n: %F, mode %a, %U:%G' /dev/sensorevent 2>&1
run /bin/sensorevent-udev-test root

echo "--- guest kernel log ---"
dmesg
echo "--- end of guest kernel log ---"
