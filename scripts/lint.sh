#!/bin/bash
# make lint: clang-format over every tracked C and C++ file, clang-tidy over
# the driver, the formatter, the host model and the CLI's parts in tools/ctl
# (with the compile commands of the host build). Warnings are errors.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
HOST_BUILD=${HOST_BUILD:-$ROOT/build/host}
LINT_DIR=$ROOT/build/lint
cd "$ROOT"

say() { printf 'lint: %s\n' "$*"; }

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
say "clang-format, ${#sources[@]} files"
clang-format --dry-run -Werror "${sources[@]}"

if [ ! -f "$HOST_BUILD/compile_commands.json" ]; then
	say "configuring $HOST_BUILD for its compile commands"
	cmake -S "$ROOT" -B "$HOST_BUILD" -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
# clang does not know gcc's -fno-gnu-unique; it changes nothing it checks.
mkdir -p "$LINT_DIR"
sed 's/ -fno-gnu-unique//g' "$HOST_BUILD/compile_commands.json" >"$LINT_DIR/compile_commands.json"

mapfile -t tidy < <(git ls-files 'driver/*.cpp' 'channel/*.cpp' 'libc_sec/*.cpp' 'platform/host/*.cpp' 'platform/host/src/*.cpp' 'tools/ctl/*.cpp')
say "clang-tidy, ${#tidy[@]} files"
# One process per file, in parallel; any finding fails the run.
if ! printf '%s\0' "${tidy[@]}" |
	xargs -0 -n 1 -P "$(nproc)" clang-tidy --quiet -p "$LINT_DIR" 2>&1 |
	grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >"$LINT_DIR/tidy.log"; then
	: # grep found nothing to keep: no findings
fi
if grep -q -E '(error|warning):' "$LINT_DIR/tidy.log"; then
	cat "$LINT_DIR/tidy.log"
	say "clang-tidy found problems"
	exit 1
fi
say "clean"
