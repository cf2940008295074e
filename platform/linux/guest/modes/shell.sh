#!/bin/sh
# An interactive shell with both modules loaded.
insmod /modules/libc_sec_dlkm.ko
insmod /modules/sensorevent.ko
echo "guest: modules loaded; try: sensorevent-ctl write tof_status=on, sensorevent-ctl monitor &"
echo "guest: leave with exit (or Ctrl-A X)"
setsid cttyhack sh -l
