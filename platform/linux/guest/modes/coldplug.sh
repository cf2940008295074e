#!/bin/sh
# The deployed guest: nothing here loads a module. The device manager is
# busybox's mdev as a netlink daemon (mdev -d: it scans /sys for device
# nodes, then handles each uevent by /etc/mdev.conf, whose $MODALIAS line
# hands a device's alias to modprobe). The kernel has no uevent helper
# (CONFIG_UEVENT_HELPER is off), so /proc/sys/kernel/hotplug is no option.
# Devices that appeared before the daemon are replayed as add events, as
# udevadm trigger and Android's ueventd coldboot do: an "add" written into
# each device's uevent file.
say() { echo "coldplug: $*"; }

# In the foreground (-f) mdev -d keeps its stderr: -v makes it say what it
# matched and ran, into /dev/mdev.log. It listens once its netlink socket
# is open; from then on no event is lost.
start_mdev() { # LOG
	say "starting the device manager: mdev -d -f -v"
	mdev -d -f -v 2>"$1" &
	mdev_pid=$!
	# Bounds here are for a daemon that never gets there (5 minutes), not
	# for a slow one: on a loaded host the debug kernel takes seconds.
	i=0
	while [ $i -lt 3000 ] && ! ls -l /proc/$mdev_pid/fd 2>/dev/null | grep -q 'socket:'; do
		sleep 0.1
		i=$((i + 1))
	done
}
start_mdev /dev/mdev.log
say "replaying add for the devices already there"
find /sys/devices -name uevent | while read -r f; do
	echo add >"$f"
done

# The daemon works on its own time: wait for the node with its rule.
i=0
while [ $i -lt 3000 ] && [ "$(stat -c '%a %G' /dev/sensorevent 2>/dev/null)" != "660 sensorevent" ]; do
	sleep 0.1
	i=$((i + 1))
done
say "at $(cut -d ' ' -f 1 /proc/uptime) s of uptime, nothing loaded by this script:"
lsmod | sed 's/^/    /'
stat -c '    %n: %F, mode %a, %U:%G' /dev/sensorevent 2>&1
echo "    mdev ran its \$MODALIAS line (modprobe \"\$MODALIAS\") $(grep -c 'running: modprobe' /dev/mdev.log) times"
dmesg | sed 's/^\[[^]]*\] //' | grep -E '^(sensorevent_|libc_sec)' | sed 's/^/    kernel: /'

# The modules' BTF, as the kernel keeps it for BPF programs and bpftool: a
# module built against a tree with BTF for modules carries a .BTF section,
# which the kernel parses at load (against its own, /sys/kernel/btf/vmlinux)
# and shows as /sys/kernel/btf/MODULE. It holds the types and functions of
# the binding's C objects (the C++ objects carry no DWARF for pahole there).
for name in libc_sec_dlkm sensorevent; do
	ko=$(find /lib/modules -name "$name.ko" | head -n 1)
	btf=/sys/kernel/btf/$name
	if ! grep -q '\.BTF' "$ko"; then
		echo "guest: btf: $name.ko carries no BTF (its tree had no vmlinux to base it on)$([ -e "$btf" ] && echo ", yet $btf exists")"
		continue
	fi
	size=$(wc -c <"$btf" 2>/dev/null || echo 0)
	# The BTF header: magic 0xeb9f (little-endian), version 1.
	magic=$(od -An -tx1 -N3 "$btf" 2>/dev/null | tr -d ' ')
	if [ -e /sys/kernel/btf/vmlinux ] && [ "$magic" = 9feb01 ] && [ "$size" -gt 24 ]; then
		echo "PASS btf: $btf holds $size bytes of BTF"
	else
		echo "FAIL btf: $name.ko carries .BTF, but $btf is ${size} bytes (magic '$magic'; vmlinux BTF $([ -e /sys/kernel/btf/vmlinux ] && echo there || echo missing))"
	fi
done
# What sensorevent's holds: the names of its own functions (the binding's).
if [ -e /sys/kernel/btf/sensorevent ]; then
	echo "guest: btf: names in /sys/kernel/btf/sensorevent: $(tr '\0' '\n' </sys/kernel/btf/sensorevent | grep -E '^kglue_' | sort | tr '\n' ' ')"
fi

echo "guest: running the deployment tests"
/bin/sensorevent-deploy-test
echo "guest: tests exited with status $?"

# /dev as a plain tmpfs, as Android keeps it: every node is mdev's (mdev -s,
# then the daemon again), and no info string may make it delete one.
kill $mdev_pid
mount -t tmpfs -o mode=0755 tmpfs /dev
mdev -s
start_mdev /tmp/mdev-tmpfs.log
/bin/sensorevent-udev-test mdev-tmpfs /tmp/mdev-tmpfs.log
echo "guest: sensorevent-udev-test exited with status $?"
echo "--- guest kernel log ---"
dmesg
echo "--- end of guest kernel log ---"

# The daemon stopped, /dev the kernel's devtmpfs again: where a boot that
# goes on with Debian's udev (coldplug-udev.sh) starts it.
kill $mdev_pid
wait $mdev_pid 2>/dev/null
umount /dev || echo "coldplug: umount /dev (the plain tmpfs) failed"
