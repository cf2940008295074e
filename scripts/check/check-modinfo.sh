#!/bin/sh
# Usage: check-modinfo.sh MODULE.ko
# Reads the module information of the built sensorevent.ko with kmod's
# modinfo (this reads the file, it loads nothing) and prints one PASS/FAIL
# line per field.
set -u
ko=$1
status=0

field() {
	modinfo -F "$1" "$ko" 2>/dev/null
}

expect() {
	name=$1
	got=$2
	want=$3
	if [ "$got" = "$want" ]; then
		echo "PASS modinfo: $name"
	else
		echo "FAIL modinfo: $name: got '$got', expected '$want'"
		status=1
	fi
}

expect "description" "$(field description)" "sensorevent control driver"
expect "license" "$(field license)" "GPL v2"
expect "depends (libc_sec_dlkm only)" "$(field depends)" "libc_sec_dlkm"
expect "aliases from the device table" "$(field alias | LC_ALL=C sort | tr '\n' ' ')" \
	"of:N*T*Ctavek,sensorevent of:N*T*Ctavek,sensoreventC* "
expect "name" "$(field name)" "sensorevent"
expect "no parameters" "$(field parm)" ""
exit $status
