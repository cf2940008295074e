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
# The initramfs's udevd and its workers must be gone before the real
# root's starts: two daemons would each broadcast every event. When it has
# not gone a minute after udevadm control --exit (its workers each get up to
# 3 minutes for an event only while it runs: on exit it stops them), it is
# shown (its tasks, their wait channels and kernel stacks, the kernel's
# blocked tasks, the last lines it logged), killed, and waited for; if it
# cannot be killed the real root's udevd is not started.
udevadm control --exit
exit_status=$?
asked=$(uptime_s)
# Until no udevd task is left, or for SECONDS of uptime.
wait_gone() {
	until_s=$(($(cut -d. -f1 /proc/uptime) + $1))
	while [ -n "$(/bin/sensorevent-udevd-tasks)" ] && [ "$(cut -d. -f1 /proc/uptime)" -lt "$until_s" ]; do
		sleep 0.1
	done
}
wait_gone 60
held=$(/bin/sensorevent-udevd-tasks)
if [ -n "$held" ]; then
	say "the initramfs's udevd still runs at $(uptime_s) s, 60 s after udevadm control --exit (status $exit_status, at $asked s): $held"
	# shellcheck disable=SC2086 # one PID a word
	/bin/sensorevent-tasks $held | tee /run/udevd-held.txt
	/bin/sensorevent-watchdog --dump "the initramfs's udevd did not exit" | tee -a /run/udevd-held.txt
	# A module's function in a kernel stack is printed "name+off/size [module]".
	if grep -qE '\[(sensorevent|libc_sec_dlkm)\]' /run/udevd-held.txt; then
		echo "FAIL udev: a task of the initramfs's udevd waits in a function of our modules"
	else
		say "no frame of sensorevent or libc_sec_dlkm in their kernel stacks"
	fi
	say "the last lines it logged:"
	tail -n 30 /run/udevd-initramfs.log | sed 's/^/    udevd: /'
	# shellcheck disable=SC2086 # one PID a word
	kill -KILL $held
	wait_gone 60
	if [ -n "$(/bin/sensorevent-udevd-tasks)" ]; then
		say "killed, still there 60 s later: $(/bin/sensorevent-udevd-tasks)"
	else
		say "killed it (SIGKILL) and its workers; all gone at $(uptime_s) s"
	fi
fi
if [ -n "$(/bin/sensorevent-udevd-tasks)" ]; then
	echo "FAIL udev: one daemon at a time: the initramfs's udevd cannot be stopped, the real root's is not started"
	# shellcheck disable=SC2046 # one PID a word
	/bin/sensorevent-tasks $(/bin/sensorevent-udevd-tasks)
	echo "--- guest kernel log ---"
	dmesg
	echo "--- end of guest kernel log ---"
	exit 1
fi
echo "PASS udev: one daemon at a time: the initramfs's udevd and its workers are gone before the real root's starts (exit asked at $asked s, gone at $(uptime_s) s)"
# Without --debug: its warnings and errors go to the kernel log.
/lib/systemd/systemd-udevd --daemon
coldplug
say "settled at $(uptime_s) s (udev started at $start s)"
stat -c '    %n: %F, mode %a, %U:%G' /dev/sensorevent 2>&1
run /bin/sensorevent-udev-test root

echo "--- guest kernel log ---"
dmesg
echo "--- end of guest kernel log ---"
