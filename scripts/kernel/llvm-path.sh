#!/bin/sh
# Usage: llvm-path.sh KDIR LLVM
# A module must be built with the compiler its kernel was built with: the
# kernel's flags (-fsanitize=kcfi, ...) are chosen for that compiler, and
# kCFI type hashes must agree across the module boundary.
#
# Compares the clang that Kbuild's LLVM=... picks (LLVM=1: clang on PATH;
# LLVM=-19: clang-19; LLVM=/path/: /path/clang) with the kernel's
# CONFIG_CLANG_VERSION. Prints nothing when they agree. With LLVM=1 and
# another clang first on PATH (Debian's default clang is 14, which has no
# kCFI), prints the bin folder of the kernel's LLVM (/usr/lib/llvm-N/bin)
# for the caller to put first on PATH. Fails, saying what to pass instead,
# when no matching clang is there.
set -eu
kdir=$1
llvm=$2

say() { printf 'llvm-path: %s\n' "$*" >&2; }

config=$kdir/include/config/auto.conf
[ -r "$config" ] || config=$kdir/.config
kernel_version=$(sed -n 's/^CONFIG_CLANG_VERSION=//p' "$config" 2>/dev/null || true)
if [ -z "$kernel_version" ] || [ "$kernel_version" = 0 ]; then
	say "$kdir was not built with clang; build the modules without LLVM=" && exit 1
fi
kernel_major=$((kernel_version / 10000))

case "$llvm" in
*/) clang=${llvm}clang ;;
-*) clang=clang$llvm ;;
*) clang=clang ;;
esac

major_of() {
	"$1" -dumpversion 2>/dev/null | cut -d. -f1
}

picked=$(command -v "$clang" 2>/dev/null || true)
if [ -n "$picked" ] && [ "$(major_of "$picked")" = "$kernel_major" ]; then
	exit 0
fi
have=${picked:+$picked is clang $(major_of "$picked")}
if [ "$clang" = clang ] && [ -x "/usr/lib/llvm-$kernel_major/bin/clang" ]; then
	say "the kernel was built with clang $kernel_major, ${have:-no clang on PATH}: using /usr/lib/llvm-$kernel_major/bin"
	echo "/usr/lib/llvm-$kernel_major/bin"
	exit 0
fi
say "the kernel in $kdir was built with clang $kernel_major, but LLVM=$llvm picks ${have:-no $clang}"
say "pass LLVM=-$kernel_major (Debian's clang-$kernel_major, lld-$kernel_major, llvm-$kernel_major) or put that LLVM's bin folder first on PATH"
exit 1
