#!/bin/sh
# Installs the host packages the whole project needs on Debian 12.
# Checks with dpkg-query first, so a second run does nothing and needs no
# network. dwarves is pahole, which Kbuild runs on the modules of a kernel
# with BTF (Debian's 6.12; ours skip it, see the Makefile's module rule).
# The kbuild tools of Debian's 6.12 are named after its ABI: they come with
# scripts/kernel/fetch-kernel.sh 6.12. debhelper, dh-dkms and lintian build
# and check the Debian package (make deb); dh-dkms does not need dkms here,
# and dkms is never installed on this machine: it runs only in the arm64
# guest whose root debootstrap unpacks (make dkms-test).
set -eu

PACKAGES="build-essential cmake g++ make git pkg-config
libgtest-dev libgmock-dev googletest
clang clang-format clang-tidy libclang-rt-14-dev
kmod cpio device-tree-compiler dt-schema qemu-system-arm
g++-aarch64-linux-gnu gcc-aarch64-linux-gnu g++-arm-linux-gnueabihf
linux-kbuild-6.1 dwarves
clang-19 lld-19 llvm-19 linux-source-6.1 linux-source-6.12 flex bison bc libssl-dev libelf-dev
debhelper dh-dkms lintian debootstrap e2fsprogs"

say() { printf 'install-deps: %s\n' "$*"; }

missing=""
for pkg in $PACKAGES; do
	status=$(dpkg-query -W -f '${db:Status-Status}' "$pkg" 2>/dev/null || true)
	[ "$status" = installed ] || missing="$missing $pkg"
done

if [ -z "$missing" ]; then
	say "all host packages present"
	exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
	as_root=""
elif command -v sudo >/dev/null 2>&1; then
	as_root="sudo"
else
	say "missing:$missing; run this script as root or install sudo" >&2
	exit 1
fi

say "missing:$missing"
say "updating the package lists"
$as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
say "installing$missing"
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $as_root apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing >/dev/null
say "done"
