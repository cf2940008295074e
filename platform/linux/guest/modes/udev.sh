#!/bin/sh
# Debian's user space: systemd-udevd, udevadm and kmod from Debian 12's own
# arm64 packages (scripts/fetch-udev.sh), the shipped rule in
# /etc/udev/rules.d. Nothing here loads a module: udev's 80-drivers.rules
# hands the platform device's MODALIAS to its kmod builtin.
#
# Started as Debian starts it, twice, as a Debian boot does: first the
# initramfs's udevd, which resolves no user or group names
# (--resolve-names=never), then, on the real root, udevd again with a
# second coldplug trigger. Each udevd logs with --debug into /run.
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
stat -c '    %n: %F, mode %a, %U:%G' /dev/sensorevent /dev/char/10:* 2>&1 | grep -E 'sensorevent|10:'
grep -E "sensorevent|libc_sec_dlkm" /run/udevd-initramfs.log | grep -iE "module|mode|group|owner|kmod" |
	head -n 20 | sed 's/^/    udevd: /'
run /bin/sensorevent-udev-test initramfs /run/udevd-initramfs.log

say "real root: udevadm control --exit, systemd-udevd --daemon, trigger, settle"
udevadm control --exit
/lib/systemd/systemd-udevd --daemon --debug 2>/run/udevd.log
coldplug
say "settled at $(uptime_s) s (udev started at $start s)"
stat -c '    %n: %F, mode %a, %U:%G' /dev/sensorevent 2>&1
grep -E "sensorevent" /run/udevd.log | grep -iE "mode|group|owner" | head -n 5 | sed 's/^/    udevd: /'
# The deployment tests need no debug lines.
udevadm control --log-level=info
run /bin/sensorevent-udev-test root /run/udevd.log

echo "--- guest kernel log ---"
dmesg
echo "--- end of guest kernel log ---"
