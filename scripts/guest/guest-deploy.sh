#!/bin/sh
# Usage: guest-deploy.sh ROOTFS MODULE_DIR
# Makes the guest's root file system a deployed one: both modules installed
# under /lib/modules/RELEASE with depmod's index (scripts/modules-install.sh),
# /etc/mdev.conf (the guest's own lines, then the shipped rule of
# deploy/mdev/), and the users and groups the permission rule names.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
ROOTFS=$1
MODULES=$2

"$ROOT/scripts/modules-install.sh" "$MODULES" "$ROOTFS" >/dev/null
mkdir -p "$ROOTFS/etc"
cp "$ROOT/platform/linux/guest/etc/passwd" "$ROOT/platform/linux/guest/etc/group" "$ROOTFS/etc/"
cat "$ROOT/platform/linux/guest/etc/mdev.conf" "$ROOT/deploy/mdev/mdev.conf" >"$ROOTFS/etc/mdev.conf"
