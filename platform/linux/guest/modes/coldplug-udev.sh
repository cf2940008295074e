#!/bin/sh
# Both device managers in one boot, one after the other, each as its own
# boot shows it: busybox's mdev loads the modules for the device-tree node
# (coldplug.sh); then they are unloaded, which leaves the node's platform
# device as the kernel made it, there and unbound, with no misc device;
# then Debian's udev loads them again (udev.sh). A checker kernel takes a
# minute of emulation to reach /init: this boot saves one of them.
#
# The initramfs is the udev boot's, which adds Debian's udev and kmod to
# the plain one (kmod's modprobe in /sbin): mdev runs with busybox's own
# tools first on its PATH, as in the plain initramfs.
say() { echo "coldplug-udev: $*"; }
pass() { echo "PASS coldplug-udev: $*"; }
fail() { echo "FAIL coldplug-udev: $*"; }

PATH=/bin:/usr/bin /bin/sh /modes/coldplug.sh

say "between the two device managers: mdev stopped, the modules unloaded"
for module in sensorevent libc_sec_dlkm; do
	[ -e "/sys/module/$module" ] && rmmod "$module"
done
device=/sys/bus/platform/devices/sensorevent
left=""
[ -e /sys/module/sensorevent ] && left="$left sensorevent loaded;"
[ -e /sys/module/libc_sec_dlkm ] && left="$left libc_sec_dlkm loaded;"
[ -e "$device/driver" ] && left="$left the platform device bound;"
[ -e "$device" ] || left="$left no platform device;"
[ -e /dev/sensorevent ] && left="$left /dev/sensorevent there;"
[ -e /sys/class/misc/sensorevent ] && left="$left the misc device there;"
pidof mdev >/dev/null && left="$left mdev runs ($(pidof mdev));"
[ "$(awk '$2 == "/dev" { t = $3 } END { print t }' /proc/mounts)" = devtmpfs ] || left="$left /dev is not the devtmpfs;"
if [ -n "$left" ]; then
	fail "the boot is not back where udev starts:$left"
	echo "--- guest kernel log ---"
	dmesg
	echo "--- end of guest kernel log ---"
	exit 1
fi
pass "the boot is back where udev starts: no module loaded, the node's platform device unbound, no node, no mdev, /dev the devtmpfs"
/bin/sh /modes/udev.sh
