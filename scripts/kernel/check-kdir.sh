#!/bin/sh
# Usage: check-kdir.sh KDIR LLVM [NAME [TARGET]]
# NAME: the variable that named the tree (KDIR, KERNEL_SRC, O); TARGET:
# the make target whose word it is (module, modules, modules_install).
# Stops make module (and the KERNEL_SRC= targets) with a plain word before Kbuild's own (a bare "No rule
# to make target 'modules'", or compiler errors) when KDIR cannot build
# our modules: it is not there, it is not a kernel tree prepared for
# external modules (its Makefile, .config and the generated
# include/config/auto.conf, as `make modules_prepare` leaves them), or it
# was built with clang and no LLVM= was given (Kbuild would then compile
# with gcc and the clang-only flags of its configuration). The other way
# round, LLVM= for a gcc-built tree, is scripts/kernel/llvm-path.sh's.
set -eu
kdir=$1
llvm=$2
name=${3:-KDIR}
target=${4:-module}

die() {
	printf '%s: %s\n' "$target" "$*" >&2
	exit 1
}

[ -e "$kdir" ] || die "$name=$kdir does not exist"
[ -d "$kdir" ] || die "$name=$kdir is not a folder"
missing=""
for f in Makefile .config include/config/auto.conf; do
	[ -e "$kdir/$f" ] || missing="$missing $f"
done
if [ -n "$missing" ]; then
	if [ ! -e "$kdir/Makefile" ]; then
		die "$name=$kdir is not a kernel tree (no Makefile): give the folder the kernel was built in (its O= folder), or Debian's /usr/src/linux-headers-RELEASE"
	fi
	die "$name=$kdir is not a kernel tree prepared for modules (missing:$missing): run make modules_prepare there with the kernel's .config"
fi
if [ -z "$llvm" ] && grep -qx 'CONFIG_CC_IS_CLANG=y' "$kdir/include/config/auto.conf"; then
	version=$(sed -n 's/^CONFIG_CLANG_VERSION=//p' "$kdir/include/config/auto.conf")
	major=$((${version:-0} / 10000))
	die "$name=$kdir was built with clang $major: pass LLVM=-$major (or LLVM=1 with that clang first on PATH), not CROSS_COMPILE="
fi
exit 0
