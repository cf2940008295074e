#!/bin/sh
# The demo guest: load the modules, then follow one event from the write to
# the listener and the kernel log, then a report, an info and a read-back.
say() { echo "demo: $*"; }
kernel_log() {
	# The driver's lines since the last mark, as /dev/kmsg holds them.
	dmesg | sed -n "$((mark + 1)),\$p" | sed 's/^\[[^]]*\] //' |
		grep -E '^(event_|sensorevent_)' | sed 's/^/    kernel: /'
	mark=$(dmesg | wc -l)
}
step() {
	echo
	echo "--- $* ---"
}

echo "=== sensorevent demo ==="
mark=$(dmesg | wc -l)
step "modprobe sensorevent (it needs libc_sec_dlkm; device tree node: compatible = \"tavek,sensorevent\")"
modprobe sensorevent
kernel_log
ls -l /dev/sensorevent | sed 's/^/    /'

# A listener, as any component of the system would run one.
sensorevent-ctl monitor >/tmp/monitor.log 2>&1 &
monitor=$!
sleep 0.3

show_uevent() {
	sleep 0.2
	sed -n "$((seen + 1)),\$p" /tmp/monitor.log | grep -v '^monitor:' | sed 's/^/    listener: /'
	seen=$(wc -l </tmp/monitor.log)
}
seen=1

step "write \"tof_status=on\" to /dev/sensorevent (sensorevent-ctl set tof on)"
sensorevent-ctl set tof on | sed 's/^/    /'
show_uevent
kernel_log

step "ioctl SENSOREVENT_REPORT_EVENT"
sensorevent-ctl report | sed 's/^/    /'
show_uevent
kernel_log

step "ioctl SENSOREVENT_INFO_EVENT with \"camera_calibration=done\""
sensorevent-ctl info camera_calibration=done | sed 's/^/    /'
show_uevent
kernel_log

step "read /dev/sensorevent (the last string, once)"
sensorevent-ctl read | sed 's/^/    /'
sensorevent-ctl read | sed 's/^/    /'
kernel_log

step "a write the driver refuses: \"tof_status=on \" (trailing space)"
sensorevent-ctl write "tof_status=on " 2>&1 | sed 's/^/    /'
show_uevent
echo "    (no uevent)"
kernel_log

kill $monitor 2>/dev/null
echo
echo "=== end of demo ==="
