#!/bin/sh
# An interactive shell with both modules loaded from the installed tree
# (modprobe reads /lib/modules/RELEASE), mdev applying the node's rule.
mdev -d
modprobe sensorevent
# Commands given to make shell (run-guest.sh packs them in): run, and
# power off.
if [ -f /shell-commands ]; then
	echo "guest: running the commands given"
	sh /shell-commands
	echo "guest: the commands exited with status $?"
	exit 0
fi
echo "guest: modules loaded; try: sensorevent-ctl set tof on, sensorevent-ctl monitor --json &"
echo "guest: leave with exit (or Ctrl-A X)"
setsid cttyhack sh -l
