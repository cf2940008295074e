#!/bin/bash
# Coverage-guided fuzzing of the real module inside QEMU guests of a debug
# kernel (KASAN, lockdep, kmemleak, UBSAN, fault injection, KCOV):
# tests/kfuzz/kernel_fuzz.cpp with libFuzzer for aarch64, guided by the
# module's own KCOV coverage. KFUZZ_KERNEL names the kernel as KERNEL= does
# for the guest tests (debug, the default, or debug-6.12); the guest boots
# it on the CPU its guest folder names (build/guest/KERNEL/cpu).
#
#   kernel-fuzz.sh run MINUTES [JOBS]  JOBS guests (one CPU each) for about
#                      MINUTES, in rounds of ROUND_MINUTES (default 10): each
#                      round starts every guest from the corpus on the host
#                      and adds what they found to it
#   kernel-fuzz.sh smoke  one guest, KFUZZ_SMOKE_RUNS (300) inputs from the
#                      seeds alone with seed 1, and beside it two guests
#                      whose fuzzer dies on purpose (a kernel panic, a
#                      SIGSEGV of its own); PASS/FAIL lines
#   kernel-fuzz.sh replay [FILE...]  the inputs (or else the seeds) once each,
#                      every operation and its result shown, then the kmemleak scan
#   kernel-fuzz.sh sites  the module's coverage sites and which the corpus
#                      reached (replays nothing: the coverage of the runs)
#   kernel-fuzz.sh verdict LOG [STATUS]  how a guest ended, from its console
#                      log (and QEMU's exit status under timeout)
#   kernel-fuzz.sh selftest  the reading of the guests' logs (on
#                      tests/guest-log/kfuzz-*.log) and the search of a dead
#                      guest's memory; PASS/FAIL lines
#
# The corpus, the findings and each run's logs live on the host, outside
# the guest and the clone: ${SENSOREVENT_CACHE:-$HOME/.cache/sensorevent}/
# kernel-fuzz/{corpus,findings,runs} (KFUZZ_STORE). A finding is a folder
# with the input, the fuzzer's log (the kernel's report), the console log
# and its verdict. The builds go to build/kfuzz/KERNEL (KFUZZ_BUILD); each
# run boots a copy of what it built. Each guest's RAM is a file in
# KFUZZ_RAM_DIR (/dev/shm) while it runs: a guest that dies leaves there
# the input it was running, which the finding keeps. Ctrl-C (or SIGTERM)
# stops every guest; a run then keeps the inputs its guests printed so far
# and says what the round found.
#
# This starts the guests; scripts/fuzz/kfuzz_logs.py reads their logs.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
KERNEL=${KFUZZ_KERNEL:-debug}
BUILD=${KFUZZ_BUILD:-$ROOT/build/kfuzz/$KERNEL}
STORE=${KFUZZ_STORE:-${SENSOREVENT_CACHE:-${HOME:-/root}/.cache/sensorevent}/kernel-fuzz}
CORPUS=$STORE/corpus
FINDINGS=$STORE/findings
KERNEL_GUEST=$ROOT/build/guest/$KERNEL
MODULES=$ROOT/build/module/$KERNEL
GUEST=$BUILD/guest
RAM_DIR=${KFUZZ_RAM_DIR:-/dev/shm}
RAM_MB=1024
BOOT_LIMIT=${KFUZZ_BOOT_LIMIT:-1200}
ROUND_MINUTES=${ROUND_MINUTES:-10}
SMOKE_RUNS=${KFUZZ_SMOKE_RUNS:-300}

say() { printf 'kernel-fuzz: %s\n' "$*"; }
die() {
	say "$*"
	exit 1
}

# The kernel's tree: KERNEL is KIND or KIND-GENERATION (debug, debug-6.12).
kernel_tree() {
	case "$KERNEL" in
	debian | debian-*)
		say "KERNEL=$KERNEL: Debian's kernel has no KCOV; fuzz on debug or debug-6.12" >&2
		return 1
		;;
	*-*) "$ROOT/scripts/kernel/build-kernel.sh" "${KERNEL%%-*}" "${KERNEL#*-}" ;;
	*) "$ROOT/scripts/kernel/build-kernel.sh" "$KERNEL" ;;
	esac
}

# The kernel, the modules built for it (through its guest, which names the
# CPU it boots on), libFuzzer, the harness, its 32-bit helper, the
# dictionary, the host's reader of a dead guest's memory and the image.
prepare() {
	local kdir archive log
	mkdir -p "$BUILD" "$CORPUS" "$FINDINGS"
	kdir=$(kernel_tree) || die "the $KERNEL kernel did not build"
	grep -qx 'CONFIG_KCOV_INSTRUMENT_ALL=y' "$kdir/.config" || die "$kdir has no KCOV"
	log=$BUILD/guest.log
	if ! make --no-print-directory -C "$ROOT" guest KERNEL="$KERNEL" >"$log" 2>&1; then
		tail -n 30 "$log"
		die "the $KERNEL guest and its modules did not build (log: $log)"
	fi
	CPU=$(cat "$KERNEL_GUEST/cpu") || die "$KERNEL_GUEST names no CPU"
	archive=$("$ROOT/scripts/fuzz/fetch-libfuzzer.sh") || die "no libFuzzer for aarch64"
	local flags=(-static -O2 -std=c++20 -Wall -Wextra -Werror -I"$ROOT/include" -I"$ROOT")
	aarch64-linux-gnu-g++ "${flags[@]}" -o "$BUILD/sensorevent-kfuzz" "$ROOT/tests/kfuzz/kernel_fuzz.cpp" \
		-Wl,--whole-archive "$archive" -Wl,--no-whole-archive -pthread || die "the harness did not build"
	# Segments on their own 64 KB pages: safe on any page size.
	arm-linux-gnueabihf-g++ "${flags[@]}" -Wl,-z,max-page-size=0x10000 -o "$BUILD/sensorevent-kfuzz32" \
		"$ROOT/tests/kfuzz/compat_helper.cpp" || die "the 32-bit helper did not build"
	host_tools
	"$BUILD/make_dictionary" >"$BUILD/kernel_fuzz.dict"
	local kroot
	kroot=$(dirname "$(dirname "$(dirname "$("$ROOT/scripts/kernel/fetch-kernel.sh")")")") || die "no busybox"
	GUEST_IMAGE=$kdir/arch/arm64/boot/Image GUEST_CPU=$CPU GUEST_EXTRA_MODULES=$kdir/lib/test_ubsan.ko \
		"$ROOT/scripts/guest/make-guest.sh" "$kroot" "$GUEST" "$MODULES" \
		"$BUILD/sensorevent-kfuzz" "$BUILD/sensorevent-kfuzz32" >"$BUILD/make-guest.log" 2>&1 ||
		{
			cat "$BUILD/make-guest.log"
			die "the guest image was not made"
		}
	sites >"$BUILD/sites"
	debug_copy "$kdir"
}

# The programs that run on the host: the dictionary's generator and the
# reader of a dead guest's memory.
host_tools() {
	local flags=(-std=c++20 -O2 -Wall -Wextra -Werror -I"$ROOT/include" -I"$ROOT")
	mkdir -p "$BUILD"
	g++ "${flags[@]}" -o "$BUILD/make_dictionary" "$ROOT/tests/kfuzz/make_dictionary.cpp" ||
		die "the dictionary generator did not build"
	g++ "${flags[@]}" -o "$BUILD/last_input" "$ROOT/tests/kfuzz/last_input.cpp" ||
		die "the reader of a guest's memory did not build"
}

# The same module built with -g, for source lines: clang schedules a few
# instructions differently with it, so the lines are used only when every
# coverage call sits at the same offset as in the fuzzed module.
debug_copy() {
	local out=$BUILD/module-g
	rm -f "$BUILD/lines.ko"
	KCFLAGS=-g make --no-print-directory -C "$ROOT" module KDIR="$1" ARCH=arm64 LLVM=-19 MODULE_OUT="$out" \
		>"$BUILD/module-g.log" 2>&1
	[ -s "$out/sensorevent.ko" ] || return 0
	if cmp -s <(MODULES=$out sites) "$BUILD/sites"; then
		ln -sf "$out/sensorevent.ko" "$BUILD/lines.ko"
	else
		say "the -g build moves coverage calls: unreached sites are shown without source lines"
	fi
}

# The module's coverage sites: "SECTION OFFSET KIND FUNCTION" for each call
# of __sanitizer_cov_trace_pc in sensorevent.ko (the offset of the call).
# KIND says what the block behind the call is when it is a checker's own:
# "ubsan" (it calls a __ubsan_handle_ report), "warn" (a WARN's brk
# #0x800), else "-".
sites() {
	llvm-objdump-19 -dr -C --no-show-raw-insn "$MODULES/sensorevent.ko" | awk '
		function flush() { if (site != "") printf "%s %s %s %s\n", sec, site, kind, sfn; site = "" }
		/^Disassembly of section / { flush(); sec = $4; sub(/:$/, "", sec) }
		/^[0-9a-f]+ <.*>:$/ { flush(); fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn) }
		/R_AARCH64_CALL26[ \t]+__sanitizer_cov_trace_pc$/ {
			flush()
			off = $1; sub(/:$/, "", off); sub(/^0+/, "", off); if (off == "") off = "0"
			site = "0x" off; kind = "-"; sfn = fn; open = 1
			next
		}
		open && /R_AARCH64_CALL26[ \t]+__ubsan_handle_/ { kind = "ubsan" }
		open && /[ \t]brk[ \t]+#0x800/ { kind = "warn" }
		open && /^ +[0-9a-f]+:[ \t]+(b|b\.[a-z]+|cbz|cbnz|tbz|tbnz|ret)[ \t]/ { open = 0 }
		END { flush() }'
}

# What a run boots and maps its coverage with, copied into $RUN/image, so
# that a build meanwhile (a smoke run, say) changes nothing in it.
freeze() {
	IMAGE=$RUN/image
	mkdir -p "$IMAGE"
	cp -L "$GUEST/vmlinuz" "$GUEST/initramfs.cpio.gz" "$GUEST/sensorevent-two.dtb" "$GUEST/cpu" "$BUILD/sites" \
		"$BUILD/kernel_fuzz.dict" "$BUILD/last_input" "$MODULES/sensorevent.ko" "$IMAGE/"
	if [ -e "$BUILD/lines.ko" ]; then cp -L "$BUILD/lines.ko" "$IMAGE/"; fi
}

# One guest: guest NAME MODE SECONDS|RUNS SEED [INPUT_DIR [ARGS]]. Packs
# the corpus (fuzz) or the inputs (replay) into a second initramfs archive,
# boots (ARGS: more of the kernel's command line), and leaves the console in
# $RUN/NAME.log, QEMU's exit status under timeout in $RUN/NAME.status (124:
# the time ran out; "boot": the fuzzer had not started after BOOT_LIMIT
# seconds, KFUZZ_BOOT_LIMIT, 1200; "interrupted": the user stopped the run)
# and, when the guest did not finish by itself, the input it was running in
# $RUN/NAME.last-input (what it is in NAME.last-input.txt).
guest() {
	# Run in the background: the user's Ctrl-C or SIGTERM is stop()'s, which
	# stops this guest's QEMU and lets this write what it left.
	trap '' INT TERM
	local name=$1 mode=$2 amount=$3 seed=$4 inputs=${5:-} more=${6:-}
	local extra=$RUN/$name.root limit args status
	local ram=$RAM_DIR/sensorevent-kfuzz-$$-$name.ram
	rm -rf "$extra"
	mkdir -p "$extra/kfuzz/corpus" "$extra/kfuzz/replay"
	cp "$IMAGE/kernel_fuzz.dict" "$extra/kfuzz/"
	case "$mode" in
	fuzz)
		find "$CORPUS" -maxdepth 1 -type f -exec cp -t "$extra/kfuzz/corpus/" {} +
		args="kfuzz.seconds=$amount"
		limit=$((amount + 2400))
		;;
	smoke)
		args="kfuzz.runs=$amount"
		limit=3600
		;;
	replay)
		cp "$inputs"/* "$extra/kfuzz/replay/"
		args=""
		limit=3600
		;;
	esac
	limit=${KFUZZ_GUEST_LIMIT:-$limit}
	(cd "$extra" && find . | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) | gzip -1 >"$RUN/$name.extra.gz"
	cat "$IMAGE/initramfs.cpio.gz" "$RUN/$name.extra.gz" >"$RUN/$name.initramfs.gz"
	rm -rf "$extra" "$RUN/$name.extra.gz"
	# The guest's RAM in a file of the host's: what it held when the guest
	# died is still there once QEMU has exited.
	timeout "$limit" qemu-system-aarch64 -M virt,memory-backend=ram -cpu "$(cat "$IMAGE/cpu")" -m "$RAM_MB" \
		-object "memory-backend-file,id=ram,size=${RAM_MB}M,mem-path=$ram,share=on" \
		-smp 2 -nographic -nic none -no-reboot \
		-kernel "$IMAGE/vmlinuz" -initrd "$RUN/$name.initramfs.gz" -dtb "$IMAGE/sensorevent-two.dtb" \
		-append "console=ttyAMA0 panic=-1 rdinit=/init loglevel=4 log_buf_len=8M kasan_multi_shot guest=kfuzz kfuzz.mode=$mode kfuzz.seed=$seed $args $more" \
		</dev/null >"$RUN/$name.raw" 2>&1 &
	local qemu=$! waited=0 booted=0
	# timeout is its own process group's leader: stop() stops the group.
	echo "$qemu" >"$RUN/$name.timeout-pid"
	# A boot that hangs (seen: the core kernel's RCU self-test, before
	# /init) would hold the whole round until the limit: it gets BOOT_LIMIT.
	while kill -0 "$qemu" 2>/dev/null; do
		sleep 5
		waited=$((waited + 5))
		[ "$booted" -eq 1 ] || ! grep -q "^kfuzz: $mode started" "$RUN/$name.raw" || booted=1
		if [ "$booted" -eq 0 ] && [ "$waited" -ge "$BOOT_LIMIT" ]; then
			kill "$qemu"
			break
		fi
	done
	wait "$qemu"
	status=$?
	[ "$booted" -eq 1 ] || [ "$waited" -lt "$BOOT_LIMIT" ] || status=boot
	[ ! -e "$RUN/stopping" ] || status=interrupted
	rm -f "$RUN/$name.timeout-pid"
	tr -d '\r' <"$RUN/$name.raw" >"$RUN/$name.log"
	rm -f "$RUN/$name.raw"
	echo "$status" >"$RUN/$name.status"
	rm -f "$RUN/$name.initramfs.gz" "$RUN/$name.last-input" "$RUN/$name.last-input.txt"
	if [ "$status" != interrupted ] && ! grep -q '^kfuzz: done$' "$RUN/$name.log" && [ -e "$ram" ]; then
		"$IMAGE/last_input" "$ram" "$RUN/$name.last-input" >"$RUN/$name.last-input.txt" 2>&1 ||
			rm -f "$RUN/$name.last-input"
	fi
	rm -f "$ram"
}

# The reading of the guests' console logs, their verdicts and the run's
# summaries (scripts/fuzz/kfuzz_logs.py).
logs() { python3 "$ROOT/scripts/fuzz/kfuzz_logs.py" "$@"; }

# What the summaries map the coverage with: the sites, and the module
# with -g when its lines match the fuzzed one's.
coverage_files() {
	COVERAGE=("$IMAGE/sites")
	[ ! -e "$IMAGE/lines.ko" ] || COVERAGE+=("$IMAGE/lines.ko")
}

run() {
	local minutes=${1:-60} deadline i
	JOBS=${2:-4}
	prepare
	RUN=$STORE/runs/$(date +%Y%m%d-%H%M%S)
	mkdir -p "$RUN"
	freeze
	coverage_files
	: >"$RUN/coverage"
	: >"$RUN/core-reports"
	: >"$RUN/findings"
	: >"$RUN/verdicts"
	say "KERNEL=$KERNEL on $(cat "$IMAGE/cpu"): $JOBS guests for $minutes min (rounds of $ROUND_MINUTES min); corpus $CORPUS ($(find "$CORPUS" -type f | wc -l) inputs); logs $RUN"
	say "Ctrl-C stops the guests and keeps what the round found so far"
	STARTED=$(date +%s)
	deadline=$((STARTED + minutes * 60))
	# Each round boots and replays the corpus first: a round shorter than
	# three minutes would do little else (but one round runs, a minute at
	# least).
	while [ "$ROUND" -eq 0 ] || [ "$(date +%s)" -lt $((deadline - 180)) ]; do
		ROUND=$((ROUND + 1))
		local left=$((deadline - $(date +%s) - 60))
		SECONDS_OF_ROUND=$((ROUND_MINUTES * 60))
		[ "$left" -lt "$SECONDS_OF_ROUND" ] && SECONDS_OF_ROUND=$left
		[ "$SECONDS_OF_ROUND" -ge 60 ] || SECONDS_OF_ROUND=60
		GUEST_PIDS=()
		ROUND_STARTED=$(date +%s)
		for i in $(seq 1 "$JOBS"); do
			guest "r$ROUND-g$i" fuzz "$SECONDS_OF_ROUND" "$((ROUND * 1000 + i))" &
			GUEST_PIDS+=($!)
		done
		progress "$ROUND" "$SECONDS_OF_ROUND" "${GUEST_PIDS[@]}"
		GUEST_PIDS=()
		logs round "$RUN" "$ROUND" "$JOBS" "$SECONDS_OF_ROUND" "$CORPUS" "$FINDINGS"
	done
	logs summary "$RUN" "$JOBS" $(($(date +%s) - STARTED)) "${COVERAGE[@]}"
}

# A line a minute while a round's guests run (PIDS): how far the round is
# and how many guests have started fuzzing.
progress() { # ROUND SECONDS PIDS...
	local round=$1 seconds=$2 start now last pid running fuzzing f
	shift 2
	start=$(date +%s)
	last=$start
	while :; do
		running=0
		for pid in "$@"; do
			! kill -0 "$pid" 2>/dev/null || running=$((running + 1))
		done
		[ "$running" -gt 0 ] || break
		sleep 5
		now=$(date +%s)
		[ $((now - last)) -ge 60 ] || continue
		last=$now
		fuzzing=0
		for f in "$RUN/r$round"-g*.raw; do
			! grep -q '^kfuzz: fuzz started' "$f" 2>/dev/null || fuzzing=$((fuzzing + 1))
		done
		say "round $round: $(((now - start) / 60)) min of about $(((seconds + 59) / 60)) gone; $fuzzing of $# guests fuzzing, $running running"
	done
	wait "$@"
}

# Ctrl-C or SIGTERM: each guest's timeout runs in a process group of its
# own, which neither signal reaches: stop them all, let each guest() write
# its status, and, in a run, keep what the round found and say so. Exits
# 128 + the signal's number.
# shellcheck disable=SC2317 # run by the traps of main()
stop() { # SIGNAL-NUMBER
	trap '' INT TERM
	local f pid
	if [ -n "$RUN" ] && [ -d "$RUN" ]; then
		say "stopping the guests"
		: >"$RUN/stopping"
		# Again a second later: a guest may be between starting its timeout
		# and naming it.
		for _ in 1 2; do
			for f in "$RUN"/*.timeout-pid; do
				[ -e "$f" ] || continue
				pid=$(cat "$f")
				[ -z "$pid" ] || kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
			done
			sleep 1
		done
		wait
		if [ "$MODE" = run ] && [ "$ROUND" -gt 0 ] && [ "${#GUEST_PIDS[@]}" -gt 0 ]; then
			# The round's seconds so far, its boots included.
			f=$(($(date +%s) - ROUND_STARTED))
			[ "$f" -lt "$SECONDS_OF_ROUND" ] || f=$SECONDS_OF_ROUND
			logs round "$RUN" "$ROUND" "$JOBS" "$f" "$CORPUS" "$FINDINGS"
			logs summary "$RUN" "$JOBS" $(($(date +%s) - STARTED)) "${COVERAGE[@]}" || true
		fi
	fi
	exit $((128 + $1))
}

smoke() {
	local status=0
	memory_selftest || status=1
	prepare || return 1
	RUN=$BUILD/smoke
	rm -rf "$RUN"
	mkdir -p "$RUN/corpus"
	freeze
	coverage_files
	: >"$RUN/coverage"
	: >"$RUN/core-reports"
	: >"$RUN/findings"
	# Beside the smoke, two guests die on purpose at their third input: the
	# kernel panics in one, the fuzzer dies of SIGSEGV in the other.
	guest smoke smoke "$SMOKE_RUNS" 1 &
	guest die-panic smoke "$SMOKE_RUNS" 1 "" kfuzz.die_at=3:panic &
	guest die-segv smoke "$SMOKE_RUNS" 1 "" kfuzz.die_at=3:segv &
	wait
	logs smoke "$RUN" "$SMOKE_RUNS" "$FINDINGS" "${COVERAGE[@]}" || status=1
	return "$status"
}

# The search of a dead guest's memory for its input.
memory_selftest() {
	host_tools
	if g++ -std=c++20 -O2 -Wall -Wextra -Werror -I"$ROOT" -o "$BUILD/last_input_test" "$ROOT/tests/kfuzz/last_input_test.cpp"; then
		"$BUILD/last_input_test"
	else
		echo "FAIL kernel-fuzz: the test of the memory search did not build"
		return 1
	fi
}

# That, and the reading of the guests' logs (its tests on the sample
# console logs of tests/guest-log, which make test runs on its own).
# Which sections of a module count as its code, on an object compiled as
# the debug kernels compile the module's C++.
sections_selftest() {
	if clang++-19 --target=aarch64-linux-gnu -O2 -Wall -Werror -fsanitize-coverage=trace-pc -c \
		-o "$BUILD/code_sections.o" "$ROOT/tests/kfuzz/fixtures/code_sections.cpp" &&
		g++ -std=c++20 -O2 -Wall -Wextra -Werror -I"$ROOT" -o "$BUILD/module_sections_test" \
			"$ROOT/tests/kfuzz/module_sections_test.cpp"; then
		"$BUILD/module_sections_test" "$BUILD/code_sections.o"
	else
		echo "FAIL kernel-fuzz: the test of the module's code sections did not build"
		return 1
	fi
}

selftest() {
	local status=0
	memory_selftest || status=1
	sections_selftest || status=1
	python3 "$ROOT/scripts/fuzz/kfuzz_logs_test.py" || status=1
	return "$status"
}

replay() {
	local f
	# Before the guest is built: a wrong path is said at once.
	for f in "$@"; do
		if [ ! -f "$f" ] || [ ! -r "$f" ]; then
			die "cannot read $f: give INPUT=FILE, a finding's input (see the findings under $FINDINGS)"
		fi
	done
	prepare
	RUN=$BUILD/replay
	rm -rf "$RUN"
	mkdir -p "$RUN/inputs"
	freeze
	coverage_files
	for f in "$@"; do
		cp "$f" "$RUN/inputs/" || die "cannot read $f"
	done
	say "replaying $# inputs (console: $RUN/replay.log)"
	guest replay replay 0 1 "$RUN/inputs"
	logs replay "$RUN" "${COVERAGE[@]}"
}

# The whole command is read before it runs: an edit of this file while a
# long run goes on changes nothing in it.
main() {
	MODE=${1:-}
	RUN=""
	ROUND=0
	GUEST_PIDS=()
	case "$MODE" in
	run | smoke | replay)
		shift
		trap 'rm -f "$RAM_DIR"/sensorevent-kfuzz-$$-*.ram' EXIT
		trap 'stop 2' INT
		trap 'stop 15' TERM
		case "$MODE" in
		run) run "$@" ;;
		smoke) smoke ;;
		replay) replay "$@" ;;
		esac
		;;
	sites)
		sites
		;;
	verdict)
		shift
		logs verdict "$@"
		;;
	selftest)
		selftest
		;;
	*)
		echo "usage: $0 run MINUTES [JOBS] | smoke | replay FILE... | sites | verdict LOG [STATUS] | selftest" >&2
		exit 2
		;;
	esac
}
main "$@"; exit $?
