#!/bin/sh
# An interactive shell with both modules loaded from the installed tree
# (modprobe reads /lib/modules/RELEASE), mdev applying the node's rule.
mdev -d
modprobe sensorevent
echo "guest: modules loaded; try: sensorevent-ctl set tof on, sensorevent-ctl monitor --json &"
echo "guest: leave with exit (or Ctrl-A X)"
setsid cttyhack sh -l
