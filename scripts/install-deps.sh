#!/bin/sh
# Usage: install-deps.sh [PROFILE]   (default all)
# Installs the host packages a target needs on Debian 12, and no more:
#   module      make module on Debian's 6.1: the cross compilers, kbuild
#               for Debian's 6.1 headers, kmod (no QEMU)
#   demo        make demo and a guest on Debian's 6.1 kernel: module's, and
#               QEMU, the 32-bit ARM compiler and what builds the guest image
#   guest-6.12  a guest on Debian's 6.12: demo's and pahole (dwarves)
#   kernel      a guest on a kernel of ours of 6.1 (make kernel-fuzz's debug
#               kernel): demo's, clang-19 with lld and llvm, linux-source-6.1
#               and what a kernel build needs
#   kernel-6.12 the same with linux-source-6.12
#   host        make host-test and host-test-tsan: cmake, g++, GoogleTest
#   lint        make lint: clang-format, clang-tidy and the host build's
#               configuration (its compile commands)
#   fuzz        make fuzz: the host build's and clang's libFuzzer
#   dt          make dt-check's schema tools: dt-schema and dtc
#   reserved-keys  make reserved-keys-check: linux-source-6.1, cross binutils
#   deb         make deb: debhelper, dh-dkms, lintian
#   deb-check   make deb-check: deb's, and module's with pahole for
#               Debian's 6.12 headers
#   dkms        make dkms-test: deb-check's, QEMU, debootstrap, e2fsprogs
#   all         everything make test and make test-all run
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
MODULE="build-essential make kmod g++-aarch64-linux-gnu gcc-aarch64-linux-gnu linux-kbuild-6.1 python3"
DEMO="$MODULE cpio device-tree-compiler qemu-system-arm g++-arm-linux-gnueabihf"
KERNEL_BUILD="clang-19 lld-19 llvm-19 flex bison bc libssl-dev libelf-dev dwarves python3"
HOST="cmake g++ make git pkg-config libgtest-dev libgmock-dev googletest python3"
LINT="cmake g++ make git pkg-config libgtest-dev libgmock-dev googletest clang clang-format clang-tidy"
FUZZ="$HOST clang libclang-rt-14-dev"
DT="dt-schema device-tree-compiler"
RESERVED_KEYS="linux-source-6.1 binutils-aarch64-linux-gnu"
DEB="debhelper dh-dkms lintian dpkg-dev git"
DEB_CHECK="$DEB $MODULE dwarves"
# A user's build in another language (the build checks' proofs read the
# compiler in English whatever the locale).
USER_BUILDS="$MODULE locales gcc-12-locales"
# Every profile's, and bpftool.
ALL="$DEMO $LINT $HOST $FUZZ $KERNEL_BUILD $DT $RESERVED_KEYS $DEB_CHECK $USER_BUILDS linux-source-6.12 debootstrap e2fsprogs bpftool"
case "$PROFILE" in
all) PACKAGES=$ALL ;;
module) PACKAGES=$MODULE ;;
demo) PACKAGES=$DEMO ;;
guest-6.12) PACKAGES="$DEMO dwarves" ;;
kernel) PACKAGES="$DEMO $KERNEL_BUILD linux-source-6.1" ;;
kernel-6.12) PACKAGES="$DEMO $KERNEL_BUILD linux-source-6.12" ;;
host) PACKAGES=$HOST ;;
lint) PACKAGES=$LINT ;;
fuzz) PACKAGES=$FUZZ ;;
dt) PACKAGES=$DT ;;
reserved-keys) PACKAGES=$RESERVED_KEYS ;;
deb) PACKAGES=$DEB ;;
deb-check) PACKAGES=$DEB_CHECK ;;
dkms) PACKAGES="$DEB_CHECK qemu-system-arm debootstrap e2fsprogs cpio" ;;
*)
	echo "usage: $0 [all|module|demo|guest-6.12|kernel|kernel-6.12|host|lint|fuzz|dt|reserved-keys|deb|deb-check|dkms]" >&2
	exit 2
	;;
esac
# Each package once, in the order first named.
PACKAGES=$(printf '%s\n' $PACKAGES | awk '!seen[$0]++' | tr '\n' ' ')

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
