#!/bin/bash
# The service starts it with sh: the rest is bash.
[ -n "${BASH_VERSION:-}" ] || exec /bin/bash "$0" "$@"
# One boot's steps of the DKMS test, run by sensorevent-payload.service from
# the second disk (/run/payload) once the system is up. The kernel command
# line names the step (sensorevent_step=install|boot61|boot612) and the 6.12
# kernel's release (sensorevent_k612=...). Each check prints one PASS or FAIL
# line; DKMS's and dpkg's own lines go out prefixed with "dkms-log: ".
# Powers the machine off at the end.
# shellcheck disable=SC2317 # the helpers run through check()
PAYLOAD=/run/payload
# No terminal: debconf asks nothing.
export DEBIAN_FRONTEND=noninteractive
WRITER=sensorevent-writer
arg() { tr ' ' '\n' </proc/cmdline | sed -n "s/^$1=//p" | tail -n 1; }
STEP=$(arg sensorevent_step)
K612=$(arg sensorevent_k612)
KERNEL=$(uname -r)
VERSION=$(dpkg-deb -f "$PAYLOAD"/sensorevent-dkms_*_all.deb Version)

pass() { echo "PASS $1: $2"; }
fail() { echo "FAIL $1: $2"; }
# check NAME WHAT COMMAND...: PASS when COMMAND succeeds.
check() {
	local name=$1 what=$2
	shift 2
	if "$@"; then pass "$name" "$what"; else fail "$name" "$what"; fi
}
shown() { sed -u 's/^/dkms-log: /'; }
# DKMS runs each of its steps (the clean before and after a build, the
# build, the install) as "Description..." and appends "(bad exit status: N)"
# to a step that failed without failing the whole: $1 is dpkg's output of
# a kernel's install, whose hook runs dkms autoinstall. (The package's own
# postinst sends dkms build's lines to /dev/null.)
dkms_steps_clean() {
	! grep -a 'bad exit status' "$1" || return 1
	grep -aq 'Cleaning build area' "$1"
}
# Where a boot's time goes: the guest's uptime at each stage.
mark() { echo "sensorevent-step: $STEP at $(cut -d. -f1 /proc/uptime) s: $*"; }
finish() {
	mark "steps done"
	echo "sensorevent-step: end $STEP"
	sync
	systemctl --no-block poweroff
	exit 0
}

# The module modprobe finds for kernel $1 is the one under updates/dkms,
# with that kernel's vermagic.
dkms_module() {
	local f
	f=$(modinfo -k "$1" -n "$2" 2>/dev/null) || return 1
	case "$f" in "/lib/modules/$1/updates/dkms/$2.ko"*) ;; *) return 1 ;; esac
	grep -q "^$1 " <(modinfo -F vermagic "$f")
}

# DKMS built and installed both modules for kernel $1: dkms status says
# installed, and each module file is DKMS's, built for that kernel.
dkms_installed() {
	local k=$1 name=$2 m
	dkms status sensorevent -k "$k" | shown
	check "$name dkms status" "sensorevent/$VERSION for $k is installed" \
		grep -qx "sensorevent/$VERSION, $k, aarch64: installed" <(dkms status sensorevent -k "$k")
	for m in libc_sec_dlkm sensorevent; do
		check "$name $m.ko" "modprobe's $m for $k is DKMS's, built for $k ($(modinfo -k "$k" -n "$m" 2>&1))" \
			dkms_module "$k" "$m"
	done
	# depmod's index makes modprobe load the dependency first (a kernel
	# that compresses its modules gets them compressed: .ko.xz).
	check "$name load order" "modprobe would load libc_sec_dlkm, then sensorevent, from updates/dkms" \
		diff <(modprobe -S "$k" --show-depends sensorevent 2>&1 | sed 's/^insmod //; s/ *$//; s/\.ko\.[a-z]*$/.ko/') \
		<(printf '/lib/modules/%s/updates/dkms/%s.ko\n' "$k" libc_sec_dlkm "$k" sensorevent)
	echo "dkms-log: make.log for $k:"
	shown <"/var/lib/dkms/sensorevent/$VERSION/$k/aarch64/log/make.log"
}

# Kernel $1's image is installed, and its arm64 headers are not.
image_without_headers() {
	[ "$(dpkg-query -W -f '${db:Status-Status}' "linux-image-$1" 2>/dev/null)" = installed ] &&
		[ -e "/boot/vmlinuz-$1" ] && [ ! -e "/usr/src/linux-headers-$1/Module.symvers" ]
}

# A group number that adduser/sysusers give a system group.
system_gid() { [ -n "$1" ] && [ "$1" -lt 1000 ]; }

# No file of module $2 under kernel $1's tree, and modprobe finds none.
module_gone() {
	[ -z "$(find "/lib/modules/$1" -name "$2.ko*")" ] && ! modprobe -S "$1" -n -q "$2" 2>/dev/null
}

# The GNU build ID of the file modprobe finds for module $1.
build_id_of_file() {
	local f
	f=$(modinfo -n "$1" 2>/dev/null) || return 1
	case "$f" in
	*.xz) xz -dc "$f" ;;
	*) cat "$f" ;;
	esac >"/tmp/$1.ko" || return 1
	readelf -n "/tmp/$1.ko" | sed -n 's/^ *Build ID: //p'
}

# The loaded module $1 is the file DKMS installed: same build ID.
loaded_from_dkms() {
	local id loaded
	case "$(modinfo -n "$1" 2>/dev/null)" in */updates/dkms/*) ;; *) return 1 ;; esac
	id=$(build_id_of_file "$1")
	loaded=$(od -An -tx1 -v "/sys/module/$1/notes/.note.gnu.build-id" 2>/dev/null | tr -d ' \n')
	[ -n "$id" ] && [ "${loaded: -${#id}}" = "$id" ]
}

# After a boot: udev loaded both modules from the device tree's node, the
# node has the rule's owner, group and mode, a member of the group writes
# and a listener hears it; anyone else is refused.
after_boot() {
	local name=$1 m
	udevadm settle --timeout=600
	for m in libc_sec_dlkm sensorevent; do
		check "$name $m loaded" "the loaded $m is the one DKMS installed ($(modinfo -n "$m" 2>&1), build ID $(build_id_of_file "$m"))" \
			loaded_from_dkms "$m"
	done
	journalctl -b --no-pager -o cat -u systemd-udevd 2>/dev/null | grep -a -i -E 'sensorevent|libc_sec' | head -n 20 | shown
	check "$name loaded by udev" "systemd-udevd's kmod builtin inserted sensorevent" \
		grep -q "Inserted module 'sensorevent'" <(journalctl -b --no-pager -o cat -u systemd-udevd 2>/dev/null)
	check "$name bound" "the platform device of the node is bound to the driver" \
		[ "$(basename "$(readlink /sys/bus/platform/devices/sensorevent/driver 2>/dev/null)")" = sensorevent ]
	stat -c 'dkms-log: %n %U:%G %a' /dev/sensorevent 2>&1
	check "$name node" "/dev/sensorevent is root:sensorevent 0660" \
		[ "$(stat -c '%U:%G %a' /dev/sensorevent 2>/dev/null)" = "root:sensorevent 660" ]

	# A listener that is not in the group, then the member's write.
	local out=/tmp/monitor-$name.json pid n=0
	# setpriv execs the listener itself (runuser would fork it): $! is the
	# listener, whose socket the loop below waits for.
	setpriv --reuid=nobody --regid=nogroup --clear-groups sensorevent-ctl monitor --json 1 >"$out" 2>&1 &
	pid=$!
	# Wait until its uevent socket (netlink protocol 15) is bound.
	while ! awk -v p="$pid" '$2 == 15 && $3 == p { found = 1 } END { exit !found }' /proc/net/netlink; do
		n=$((n + 1))
		if [ $n -ge 600 ] || ! kill -0 "$pid" 2>/dev/null; then break; fi
		sleep 0.5
	done
	check "$name member writes" "runuser -u $WRITER -- sensorevent-ctl set tof on" \
		runuser -u "$WRITER" -- sensorevent-ctl set tof on
	n=0
	while kill -0 "$pid" 2>/dev/null && [ $n -lt 600 ]; do sleep 0.5; n=$((n + 1)); done
	kill "$pid" 2>/dev/null
	shown <"$out"
	check "$name listener hears" "the listener got tof_status=on from /devices/virtual/misc/sensorevent" \
		grep -q '"action":"change","devpath":"/devices/virtual/misc/sensorevent","key":"tof_status","value":"on"' "$out"
	local rc
	runuser -u nobody -- sensorevent-ctl set tof off >/tmp/refused.txt 2>&1
	rc=$?
	shown </tmp/refused.txt
	check "$name others refused" "a user outside the group cannot write (exit $rc, 1 expected)" [ "$rc" -eq 1 ]
}

echo "sensorevent-step: begin $STEP on $KERNEL"
# A step that stops printing for 5 minutes (the longest silent program here,
# DKMS's make under emulation, takes about 2.5) shows what the guest's tasks
# are blocked on; systemd ends the watchdog with the service.
"$PAYLOAD/sensorevent-watchdog" 300 &
mark "system up"
# The disk is this run's copy: dpkg need not sync each file it unpacks
# (under emulation the syncs were a third of the time that unpacking
# Debian's 6.12 packages took).
echo force-unsafe-io >/etc/dpkg/dpkg.cfg.d/sensorevent-unsafe-io
install -m 0755 "$PAYLOAD/sensorevent-ctl" /usr/local/bin/sensorevent-ctl
case "$STEP" in
install)
	check "install kernel" "running Debian's 6.1 ($KERNEL)" grep -q '^6\.1\.' <(echo "$KERNEL")
	dpkg -i "$PAYLOAD"/sensorevent-dkms_*_all.deb 2>&1 | shown
	check "install dpkg -i" "dpkg -i sensorevent-dkms_${VERSION}_all.deb" [ "${PIPESTATUS[0]}" -eq 0 ]
	mark "package installed, DKMS built for $KERNEL"
	check "install package" "sensorevent-dkms $VERSION is installed" \
		[ "$(dpkg-query -W -f '${db:Status-Status} ${Version}' sensorevent-dkms)" = "installed $VERSION" ]
	check "install source" "the source is in /usr/src/sensorevent-$VERSION with its dkms.conf" \
		grep -qx "PACKAGE_VERSION=\"$VERSION\"" "/usr/src/sensorevent-$VERSION/dkms.conf"
	dkms_installed "$KERNEL" install
	# Debian's 6.12 is installed without its arm64 headers: DKMS skipped
	# it, and for that kernel dkms status knows the module only as added.
	dkms status sensorevent -k "$K612" 2>&1 | shown
	check "install 6.12 skipped" "nothing built for $K612, whose headers are not installed: dkms status says only added" \
		[ "$(dkms status sensorevent -k "$K612" 2>/dev/null)" = "sensorevent/$VERSION: added" ]
	check "install rule" "the shipped udev rule is /lib/udev/rules.d/60-sensorevent.rules" \
		cmp "$PAYLOAD/60-sensorevent.rules" /lib/udev/rules.d/60-sensorevent.rules
	gid=$(getent group sensorevent | cut -d: -f3)
	check "install group" "sensorevent is a system group (gid ${gid:-none})" system_gid "$gid"
	useradd --no-create-home --groups sensorevent "$WRITER"
	# The real root's udevd logs at debug level from the next boot on, so
	# that its kmod builtin's "Inserted module" lines reach the journal
	# (the initramfs's udevd stays quiet: its debug lines would flood the
	# serial console).
	mkdir -p /etc/systemd/system/systemd-udevd.service.d
	printf '[Service]\nEnvironment=SYSTEMD_LOG_LEVEL=debug\n' >/etc/systemd/system/systemd-udevd.service.d/debug.conf
	;;
boot61)
	check "boot61 kernel" "rebooted into Debian's 6.1 ($KERNEL)" grep -q '^6\.1\.' <(echo "$KERNEL")
	after_boot boot61
	mark "checks after the boot done"
	# The arm64 headers of Debian's 6.12, whose image the root has (and
	# the headers' own dependencies): their postinst runs
	# /etc/kernel/header_postinst.d/dkms, which builds for the new kernel
	# by itself, as on an upgrade.
	check "6.12 image" "Debian's $K612 is installed, its arm64 headers are not" image_without_headers "$K612"
	dpkg -i /var/cache/sensorevent/debs-6.12/linux-headers-*.deb 2>&1 | tee /run/dpkg-6.12.log | shown
	check "6.12 dpkg -i" "dpkg -i Debian's linux-headers-$K612" [ "${PIPESTATUS[0]}" -eq 0 ]
	check "6.12 dkms steps" "DKMS cleaned, built and installed for $K612 with no bad exit status" dkms_steps_clean /run/dpkg-6.12.log
	mark "6.12 headers installed, DKMS built for it"
	dkms_installed "$K612" 6.12
	;;
boot612)
	check "boot612 kernel" "rebooted into Debian's 6.12 ($KERNEL)" [ "$KERNEL" = "$K612" ]
	after_boot boot612
	mark "checks after the boot done"
	dpkg -r sensorevent-dkms 2>&1 | shown
	check "remove dpkg -r" "dpkg -r sensorevent-dkms" [ "${PIPESTATUS[0]}" -eq 0 ]
	mark "package removed, DKMS removed the modules of both kernels"
	dkms status 2>&1 | shown
	# What dkms knows is on its standard output; its standard error may
	# carry its own "echo: write error: Broken pipe".
	check "remove dkms status" "dkms knows no sensorevent" [ -z "$(dkms status sensorevent 2>/dev/null)" ]
	for k in /lib/modules/*; do
		k=${k##*/}
		for m in libc_sec_dlkm sensorevent; do
			check "remove $m $k" "no $m.ko under /lib/modules/$k and modprobe finds none" module_gone "$k" "$m"
		done
	done
	check "remove source" "/usr/src/sensorevent-$VERSION is gone" [ ! -e "/usr/src/sensorevent-$VERSION" ]
	;;
*)
	fail step "unknown step '$STEP'"
	;;
esac
finish
