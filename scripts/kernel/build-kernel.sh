#!/bin/bash
# Usage: build-kernel.sh gki|debug|kcsan [6.1|6.12]
# Builds an arm64 guest kernel from Debian's linux-source-6.1 (the default)
# or linux-source-6.12 with Debian's clang-19 toolchain, from allnoconfig
# plus the fragments in platform/linux/kconfig (common.config, expert.config
# for CONFIG_EXPERT, and KIND.config), each followed by its
# overlay for the version, platform/linux/kconfig/VERSION/NAME.config, where
# one exists: what that version's Kconfig names differently.
#
#   gki    the kernel a device runs: kCFI, shadow call stack, BTI, PAC,
#          thin LTO, strong stack protector, modversions, 16 KB pages
#   debug  the same without LTO, on 4 KB pages, with lockdep, KASAN,
#          kmemleak, UBSAN, KCOV and fault injection
#   kcsan  the same without LTO, on 4 KB pages, with the data-race detector
#
# Prints the kernel tree (the O= folder: KDIR for make module, with
# arch/arm64/boot/Image) on stdout; progress goes to stderr. Trees are
# cached under ${SENSOREVENT_CACHE:-$HOME/.cache/sensorevent}/kernels/,
# keyed by what the kernel is built from: a second run with the same source
# package, fragments and compiler only prints the tree.
# BUILD_KERNEL_CACHED_ONLY=1 builds nothing: it prints the tree if cached,
# else exits 3.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
KIND=${1:-}
VERSION=${2:-6.1}
usage() {
	echo "usage: $0 gki|debug|kcsan [6.1|6.12]" >&2
	exit 2
}
case "$KIND" in
gki | debug | kcsan) ;;
*) usage ;;
esac
# The name the kernel goes by (KERNEL= of the Makefile): 6.1's kinds keep
# their bare names, and their trees and locks the names they always had.
case "$VERSION" in
6.1) NAME=$KIND ;;
6.12) NAME=$KIND-$VERSION ;;
*) usage ;;
esac

CACHE=${SENSOREVENT_CACHE:-${HOME:-/root}/.cache/sensorevent}/kernels
SOURCE_PACKAGE=linux-source-$VERSION
SOURCE_TARBALL=/usr/src/$SOURCE_PACKAGE.tar.xz
KCONFIG=$ROOT/platform/linux/kconfig
# KCSAN, 32-bit programs on 16 KB pages and a kernel without the block layer
# or the virtual terminal are offered only with EXPERT: every kind has it.
SHARED=(common.config expert.config "$KIND.config")
FRAGMENTS=()
for fragment in "${SHARED[@]}"; do
	FRAGMENTS+=("$KCONFIG/$fragment")
	[ ! -e "$KCONFIG/$VERSION/$fragment" ] || FRAGMENTS+=("$KCONFIG/$VERSION/$fragment")
done
# A fragment's name in the cache key and in messages: its path under
# platform/linux/kconfig (common.config, 6.12/expert.config).
label() { echo "${1#"$KCONFIG"/}"; }
# The toolchain, as a device's build names it: clang-19, ld.lld-19, ...
LLVM_SUFFIX=-19
# Bump when the way the tree is built changes.
RECIPE="allnoconfig+fragments olddefconfig Image modules_prepare modules"

say() { printf 'build-kernel %s: %s\n' "$NAME" "$*" >&2; }
die() {
	say "$*"
	exit 1
}

for tool in clang$LLVM_SUFFIX ld.lld$LLVM_SUFFIX llvm-nm$LLVM_SUFFIX flex bison bc; do
	command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs it)"
done
# An overlay without its shared fragment would be left out without a word.
for overlay in "$KCONFIG/$VERSION"/*.config; do
	[ -e "$overlay" ] || continue
	[ -e "$KCONFIG/${overlay##*/}" ] || die "$(label "$overlay") overlays no fragment of $KCONFIG"
done

source_version=$(dpkg-query -W -f '${Version}' "$SOURCE_PACKAGE") ||
	die "$SOURCE_PACKAGE is not installed (scripts/install-deps.sh kernel installs it)"
clang_version=$(clang$LLVM_SUFFIX --version | head -n 1)
key=$({
	echo "$SOURCE_PACKAGE $source_version"
	echo "$clang_version"
	echo "$RECIPE"
	for fragment in "${FRAGMENTS[@]}"; do
		label "$fragment"
		cat "$fragment"
	done
} | sha256sum | cut -c1-16)
TREE=$CACHE/$NAME-$key
SRC=$CACHE/source-$source_version/$SOURCE_PACKAGE

if [ -e "$TREE/.built" ]; then
	say "cached ($TREE)"
	echo "$TREE"
	exit 0
fi
[ -z "${BUILD_KERNEL_CACHED_ONLY:-}" ] || exit 3

# How long a first build takes here: what the last build of this kernel
# (or else of any kernel) took in this cache, scaled to this machine's
# cores; with none, about 20 CPU-minutes of compiling (2 min on 15 idle
# cores, 8 on 2).
estimate() {
	local done seconds cores
	done=$(ls -t "$CACHE"/"$NAME"-*/.build-seconds 2>/dev/null | head -n 1)
	[ -n "$done" ] || done=$(ls -t "$CACHE"/*/.build-seconds 2>/dev/null | head -n 1)
	if [ -n "$done" ]; then
		seconds=$(cat "$done")
		cores=$(cat "$(dirname "$done")/.build-cores" 2>/dev/null || nproc)
		seconds=$((seconds * cores / $(nproc) + 60))
		echo "about $(((seconds + 59) / 60)) min on $(nproc) cores (the last build here, $(basename "$(dirname "$done")"), took $(($(cat "$done") / 60)) min $(($(cat "$done") % 60)) s on $cores)"
	else
		seconds=$((1200 / $(nproc) + 90))
		echo "about $(((seconds + 59) / 60)) min on $(nproc) idle cores (some 20 CPU-minutes of compiling), longer when they are busy"
	fi
}

mkdir -p "$CACHE"
say "not in the cache: a first build, $(estimate); a line a minute shows it at work, and later runs take it from $CACHE"
# Two runs at once (two worktrees, two make test) build once.
exec 9>"$CACHE/$NAME.lock"
if ! flock -n 9; then
	say "another run builds $NAME: waiting for it"
	flock 9
fi
if [ -e "$TREE/.built" ]; then
	say "built meanwhile ($TREE)"
	echo "$TREE"
	exit 0
fi

if [ ! -e "$SRC/.unpacked" ]; then
	[ -r "$SOURCE_TARBALL" ] || die "$SOURCE_TARBALL not found (package $SOURCE_PACKAGE)"
	say "unpacking $SOURCE_TARBALL ($source_version)"
	exec 8>"$CACHE/source.lock"
	flock 8
	if [ ! -e "$SRC/.unpacked" ]; then
		rm -rf "$(dirname "$SRC")"
		mkdir -p "$(dirname "$SRC")"
		tar -xJf "$SOURCE_TARBALL" -C "$(dirname "$SRC")"
		touch "$SRC/.unpacked"
	fi
	flock -u 8
fi

export ARCH=arm64 LLVM=$LLVM_SUFFIX
rm -rf "$TREE"
mkdir -p "$TREE"
log=$TREE/build.log
start=$(date +%s)

say "configuring in $TREE (allnoconfig + $(for f in "${FRAGMENTS[@]}"; do label "$f"; done | xargs))"
(cd "$SRC" && scripts/kconfig/merge_config.sh -n -O "$TREE" "${FRAGMENTS[@]}") >"$log" 2>&1 ||
	{ tail -n 20 "$log" >&2; die "merge_config failed (log: $log)"; }
make -C "$SRC" O="$TREE" olddefconfig >>"$log" 2>&1 ||
	{ tail -n 20 "$log" >&2; die "olddefconfig failed (log: $log)"; }
"$ROOT/scripts/kernel/check-kconfig.sh" -s "$SRC" "$TREE/.config" "${FRAGMENTS[@]}" ||
	die "the configuration is not what the fragments ask for"

# The check's own proof: configured with one line of a fragment left out,
# the same check must fail and name that option. An option EXPERT would
# take (expert.config's TIMERFD: the same check refuses one EXPERT takes on
# purpose, such as BLOCK, unless a fragment names it off), and a Kernel
# hacking default that allnoconfig turns off (common.config's FTRACE); on
# 6.12 the same for a line of each overlay: SECRETMEM, which only 6.12's
# EXPERT takes, and SLUB_RCU_DEBUG, new in 6.12 and on by default with KASAN.
# Each proof configures only the reference that must refuse it.
prove_kconfig_check() { # <fragment label> <line> <option> <reference>
	local name=${1%.config} proof fragments=() fragment why
	proof=$TREE/kconfig-proof/${name//\//-}
	rm -rf "$proof"
	mkdir -p "$proof/tree" "$(dirname "$proof/$1")"
	for fragment in "${FRAGMENTS[@]}"; do
		if [ "$(label "$fragment")" = "$1" ]; then
			grep -vxF "$2" "$fragment" >"$proof/$1" || true
			fragment=$proof/$1
		fi
		fragments+=("$fragment")
	done
	if ! (cd "$SRC" && scripts/kconfig/merge_config.sh -n -O "$proof/tree" "${fragments[@]}") >"$proof/log" 2>&1 ||
		! make -C "$SRC" O="$proof/tree" olddefconfig >>"$proof/log" 2>&1; then
		die "configuring without '$2' failed (log: $proof/log)"
	fi
	if why=$("$ROOT/scripts/kernel/check-kconfig.sh" -s "$SRC" -r "$4" "$proof/tree/.config" "${fragments[@]}" 2>&1); then
		die "check-kconfig accepted a configuration without '$2' from $1"
	fi
	grep -q "$3 " <<<"$why" || die "check-kconfig refused the configuration without '$2', but named no $3: $why"
	# As it should be: kept, and counted in one line once all are done.
	grep "$3 " <<<"$why" >"$proof/refused"
	echo "$3" >"$proof/option"
}
labels=" $(for f in "${FRAGMENTS[@]}"; do label "$f"; done | xargs) "
# They run while the kernel compiles (Kconfig is one process each).
proofs=()
if [[ "$labels" == *" expert.config "* ]]; then
	prove_kconfig_check expert.config CONFIG_TIMERFD=y CONFIG_TIMERFD no-expert &
	proofs+=($!)
fi
prove_kconfig_check common.config "# CONFIG_FTRACE is not set" CONFIG_FTRACE defaults &
proofs+=($!)
if [[ "$labels" == *" 6.12/expert.config "* ]]; then
	prove_kconfig_check 6.12/expert.config CONFIG_SECRETMEM=y CONFIG_SECRETMEM no-expert &
	proofs+=($!)
fi
if [[ "$labels" == *" 6.12/debug.config "* ]]; then
	prove_kconfig_check 6.12/debug.config CONFIG_SLUB_RCU_DEBUG=y CONFIG_SLUB_RCU_DEBUG defaults &
	proofs+=($!)
fi

# A line a minute (BUILD_KERNEL_ALIVE_SECONDS) while make runs: how long it
# has been, and what it is at. Its sleep ends with it, so that nothing holds
# the caller's pipes once the build is over.
alive() {
	local nap
	trap 'kill "$nap" 2>/dev/null; exit 0' TERM
	while :; do
		sleep "${BUILD_KERNEL_ALIVE_SECONDS:-60}" &
		nap=$!
		wait "$nap"
		say "still building, $((($(date +%s) - start) / 60)) min $((($(date +%s) - start) % 60)) s in: $(tail -n 1 "$log" | sed 's/^ *//' | cut -c1-90)"
	done
}
say "building Image and modules_prepare with $(nproc) jobs ($clang_version)"
alive >&2 &
ticker=$!
trap 'kill "$ticker" 2>/dev/null || true' EXIT
if ! make -C "$SRC" O="$TREE" -j"$(nproc)" Image modules_prepare >>"$log" 2>&1 ||
	! make -C "$SRC" O="$TREE" -j"$(nproc)" modules >>"$log" 2>&1; then
	grep -E 'error|Error' "$log" | head -n 20 >&2
	die "build failed (log: $log)"
fi
kill "$ticker" 2>/dev/null
[ -s "$TREE/arch/arm64/boot/Image" ] || die "no arch/arm64/boot/Image after the build"
for proof in "${proofs[@]}"; do
	wait "$proof" || die "check-kconfig did not prove itself"
done
refused=$(cat "$TREE"/kconfig-proof/*/option | xargs)
say "check-kconfig refused each of its ${#proofs[@]} proofs for the option left out ($refused; reasons in $TREE/kconfig-proof/*/refused)"
end=$(date +%s)
warnings=$(grep -c 'warning:' "$log" || true)
echo "$((end - start))" >"$TREE/.build-seconds"
nproc >"$TREE/.build-cores"
say "built in $((end - start)) s on $(nproc) cores, $warnings compiler warnings (log: $log)"
touch "$TREE/.built"
echo "$TREE"
