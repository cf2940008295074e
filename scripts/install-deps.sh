#!/bin/sh
# Usage: install-deps.sh [all | demo | lint]   (default all)
# Installs the host packages a target needs on Debian 12:
#   all   everything make test runs (the default)
#   demo  make demo on Debian's own 6.1 kernel: the cross compilers, kbuild
#         for Debian's 6.1 headers, QEMU and what builds the guest image
#   lint  make lint: clang-format, clang-tidy and the host build's
#         configuration (its compile commands)
# Checks with dpkg-query first, so a second run does nothing and needs no
# network. dwarves is pahole, which Kbuild runs on the modules of a kernel
# with BTF for modules (Debian's 6.12, our gki kernels). bpftool reads a
# module's BTF. The kbuild tools of Debian's 6.12 are named after its ABI:
# they come with scripts/kernel/fetch-kernel.sh 6.12. debhelper, dh-dkms and
# lintian build and check the Debian package (make deb); dh-dkms does not
# need dkms here, and dkms is never installed on this machine: it runs only
# in the arm64 guest whose root debootstrap unpacks (make dkms-test).
# locales and gcc-12-locales: a German locale in which gcc and make speak
# German, for the test that a user's build does not depend on the language.
#
# A package apt cannot find may be in a suite this machine's apt sources
# do not list (a bare debootstrap lists bookworm alone): the script says
# which suite to add.
set -eu

PROFILE=${1:-all}
DEMO="build-essential make kmod cpio device-tree-compiler qemu-system-arm
g++-aarch64-linux-gnu gcc-aarch64-linux-gnu g++-arm-linux-gnueabihf linux-kbuild-6.1"
LINT="cmake g++ make git pkg-config libgtest-dev libgmock-dev googletest clang clang-format clang-tidy"
ALL="$DEMO $LINT python3 libclang-rt-14-dev dt-schema dwarves bpftool
clang-19 lld-19 llvm-19 linux-source-6.1 linux-source-6.12 flex bison bc libssl-dev libelf-dev
debhelper dh-dkms lintian debootstrap e2fsprogs locales gcc-12-locales"
case "$PROFILE" in
all) PACKAGES=$ALL ;;
demo) PACKAGES=$DEMO ;;
lint) PACKAGES=$LINT ;;
*)
	echo "usage: $0 [all|demo|lint]" >&2
	exit 2
	;;
esac

# The suite of Debian 12 that carries a package outside bookworm itself.
suite_of() {
	case "$1" in
	linux-source-6.12 | linux-kbuild-6.12* | linux-headers-6.12* | linux-image-6.12*) echo bookworm-security ;;
	*) echo "" ;;
	esac
}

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
# apt knows no candidate for a package of a suite it does not list.
for pkg in $missing; do
	if ! apt-cache policy "$pkg" 2>/dev/null | grep -q '^  Candidate: [^(]'; then
		suite=$(suite_of "$pkg")
		if [ -n "$suite" ]; then
			say "$pkg is in Debian 12's $suite suite, which this machine's apt sources do not list:" >&2
			say "add a line for $suite (components main) to /etc/apt/sources.list (or sources.list.d), then run this again" >&2
		else
			say "apt knows no package $pkg: is this Debian 12 (bookworm), with its main component listed?" >&2
		fi
		exit 1
	fi
done
say "installing$missing"
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $as_root apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing >/dev/null
say "done"
