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
#   kernel-fuzz.sh selftest  the verdicts of tests/guest-log/kfuzz-*.log and
#                      the search of a dead guest's memory; PASS/FAIL lines
#
# The corpus, the findings and each run's logs live on the host, outside
# the guest and the clone: ${SENSOREVENT_CACHE:-$HOME/.cache/sensorevent}/
# kernel-fuzz/{corpus,findings,runs} (KFUZZ_STORE). A finding is a folder
# with the input, the fuzzer's log (the kernel's report), the console log
# and its verdict. The builds go to build/kfuzz/KERNEL (KFUZZ_BUILD); each
# run boots a copy of what it built. Each guest's RAM is a file in
# KFUZZ_RAM_DIR (/dev/shm) while it runs: a guest that dies leaves there
# the input it was running, which the finding keeps.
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
SAMPLES=$ROOT/tests/guest-log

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
# seconds, KFUZZ_BOOT_LIMIT, 1200) and, when the guest did not finish, the input it was
# running in $RUN/NAME.last-input (what it is in NAME.last-input.txt).
guest() {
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
	tr -d '\r' <"$RUN/$name.raw" >"$RUN/$name.log"
	rm -f "$RUN/$name.raw"
	echo "$status" >"$RUN/$name.status"
	rm -f "$RUN/$name.initramfs.gz" "$RUN/$name.last-input" "$RUN/$name.last-input.txt"
	if ! grep -q '^kfuzz: done$' "$RUN/$name.log" && [ -e "$ram" ]; then
		"$IMAGE/last_input" "$ram" "$RUN/$name.last-input" >"$RUN/$name.last-input.txt" 2>&1 ||
			rm -f "$RUN/$name.last-input"
	fi
	rm -f "$ram"
}

# The kernel's reports on the console (errors and worse reach it; the
# driver's own lines do not).
REPORT='BUG:|WARNING:|UBSAN:|Unable to handle kernel|Internal error|Kernel panic|kernel BUG at|INFO: task .* blocked|soft lockup|CFI failure|possible circular locking'

# The console's kernel reports, without the fuzzer's own lines and the
# reports test_ubsan makes on purpose.
console_reports() {
	grep -v '^kfuzz-' "$1" | sed '/kfuzz: test_ubsan reports on purpose: begin/,/kfuzz: test_ubsan reports on purpose: end/d' |
		grep -E "$REPORT"
}

# libFuzzer's log, as the guest printed it between its "kfuzz-log" lines.
fuzzer_log() {
	sed -n '/^kfuzz-log begin$/,/^kfuzz-log end$/{/^kfuzz-log \(begin\|end\)$/d;s/^kfuzz-log //p}' "$1"
}

# How one guest ended: verdict LOG [STATUS] prints one line "CLASS: what"
# from its console log and QEMU's exit status under timeout (124: the time
# ran out). The CLASS, first that applies:
#   panic           the kernel panicked and the guest died
#   unfinished      the guest did not finish: it did not boot to the
#                   fuzzer, the time ran out, or QEMU stopped, before the
#                   fuzzer's run was over
#   hang            a call of the fuzzer never returned (the guest gave up)
#   kernel-report   the kernel reported (KASAN, lockdep, UBSAN, WARN, BUG,
#                   kCFI...) with a frame or the task of ours, or its oops
#                   killed the fuzzer
#   harness-signal  the fuzzer died of a signal (libFuzzer's "deadly
#                   signal", or its exit status) with no kernel report:
#                   the harness's own death, not the kernel's
#   slow-input      one input ran over libFuzzer's time limit
#   harness-exit    the fuzzer stopped by itself (its own error, out of memory)
#   unload          unloading the modules failed or made the kernel report
#   leak            kmemleak found objects once the modules were unloaded
#   clean           none of these
verdict() {
	local log=$1 status=${2:-} flog line sig code addr pc exit_status
	flog=$(fuzzer_log "$log")
	line=$(grep -m1 -E 'Kernel panic - not syncing' "$log" | sed 's/^\[ *[0-9.]*\] //')
	if [ -n "$line" ]; then
		echo "panic: $line"
		return
	fi
	if ! grep -q '^kfuzz: done$' "$log"; then
		line=$(console_reports "$log" | tail -n 1 | sed 's/^\[ *[0-9.]*\] //')
		if [ "$status" = boot ]; then
			printf 'unfinished: the guest did not boot to the fuzzer within its time (stopped by the host)'
		elif ! grep -qE '^kfuzz: [a-z]+ started$' "$log"; then
			printf 'unfinished: the guest ended before the fuzzer started (QEMU status %s)' "${status:-unknown}"
		elif [ "$status" = 124 ]; then
			printf 'unfinished: the guest did not finish within its time (timeout)'
		else
			printf 'unfinished: the guest stopped before the run was over (QEMU status %s)' "${status:-unknown}"
		fi
		if [ -n "$line" ]; then printf '; last kernel report: %s\n' "$line"; else printf '; no kernel report\n'; fi
		return
	fi
	line=$(grep -m1 '^kfuzz: the fuzzer is stuck in the kernel' "$log")
	if [ -n "$line" ]; then
		echo "hang: ${line#kfuzz: }"
		return
	fi
	line=$(printf '%s\n' "$flog" | sed -n '/^kfuzz: kernel report/{n;p;q}')
	if [ -n "$line" ]; then
		echo "kernel-report: $line"
		return
	fi
	exit_status=$(sed -n 's/^kfuzz: the fuzzer exited with status \([0-9]*\)$/\1/p' "$log" | tail -n 1)
	# An oops in one of its calls kills the fuzzer (exit status 128 + 11)
	# with no word of libFuzzer's: the console has the kernel's report.
	line=$(console_reports "$log" | grep -m1 -E 'Unable to handle kernel|Internal error|kernel BUG at' | sed 's/^\[ *[0-9.]*\] //')
	if [ -n "$line" ] && [ "${exit_status:-0}" -ne 0 ]; then
		echo "kernel-report: the kernel's oops ended the fuzzer (status $exit_status): $line"
		return
	fi
	sig=""
	if printf '%s\n' "$flog" | grep -qE '^==[0-9]+== ERROR: libFuzzer: deadly signal'; then
		line=$(printf '%s\n' "$flog" | grep -E '^kfuzz: signal [0-9]+ ' | tail -n 1)
		read -r sig code addr pc < <(printf '%s\n' "$line" |
			sed -n 's/^kfuzz: signal \([0-9]*\) (code \(-\?[0-9]*\)) at address \([0-9a-fx]*\), pc \([0-9a-fx]*\)$/\1 \2 \3 \4/p')
		if [ -n "$sig" ]; then
			line="code $code, address $addr, pc $pc"
		else
			sig=$((${exit_status:-0} > 128 ? exit_status - 128 : 0))
			line="the signal not named"
		fi
		# The harness's last word before it died, when it said why.
		local why
		why=$(printf '%s\n' "$flog" | grep -B1 -m1 -E '^kfuzz: signal [0-9]+ ' | grep -m1 '^kfuzz: ' | grep -v '^kfuzz: signal ')
		echo "harness-signal: the fuzzer died of signal $sig ($(signal_name "$sig"), $line), libFuzzer's deadly signal, no kernel report: the harness's own death, not the kernel's${why:+ (${why#kfuzz: })}"
		return
	fi
	if [ "${exit_status:-0}" -gt 128 ]; then
		sig=$((exit_status - 128))
		echo "harness-signal: the fuzzer was killed by signal $sig ($(signal_name "$sig")) without a word of libFuzzer's, no kernel report: the harness's own death, not the kernel's"
		return
	fi
	if printf '%s\n' "$flog" | grep -qE '^==[0-9]+== ERROR: libFuzzer: timeout after'; then
		echo "slow-input: $(printf '%s\n' "$flog" | grep -m1 -E '^==[0-9]+== ERROR: libFuzzer: timeout after' | sed 's/^==[0-9]*== ERROR: //')"
		return
	fi
	if [ "${exit_status:-0}" -ne 0 ]; then
		line=$(printf '%s\n' "$flog" | grep -E '^==[0-9]+== ERROR: libFuzzer: ' | tail -n 1 | sed 's/^==[0-9]*== ERROR: //')
		[ -n "$line" ] || line=$(printf '%s\n' "$flog" | grep '^kfuzz: ' | tail -n 1)
		echo "harness-exit: the fuzzer stopped with status $exit_status: ${line:-no word why}"
		return
	fi
	line=$(grep -m1 '^kfuzz: unload: ' "$log")
	if [ -n "$line" ]; then
		echo "unload: ${line#kfuzz: unload: }"
		return
	fi
	line=$(grep -m1 -E '^kfuzz: kmemleak: [0-9]' "$log")
	if [ -n "$line" ]; then
		echo "leak: ${line#kfuzz: kmemleak: }"
		return
	fi
	echo "clean: $(stat_of "$log" number_of_executed_units) inputs"
}

# SIGSEGV for 11: the signal's name on this host (Linux numbers them the
# same on arm64).
signal_name() {
	local n
	n=$(kill -l "$1" 2>/dev/null) || n=""
	echo "SIG${n:-unknown}"
}

# What one guest brought back: new inputs into $KEEP (the corpus, for a
# run), findings with their logs into $FINDINGS (each listed in
# $RUN/findings), the coverage lines into $RUN/coverage, its verdict into
# $RUN/NAME.verdict. Prints the number of findings.
collect() {
	local name=$1 log=$RUN/$1.log found=0 kind file hexdata dir verdict_line
	verdict_line=$(verdict "$log" "$(cat "$RUN/$name.status" 2>/dev/null)")
	echo "$verdict_line" >"$RUN/$name.verdict"
	mkdir -p "$FINDINGS"
	while read -r _ kind file hexdata; do
		case "$kind" in
		corpus)
			[ -e "$KEEP/$file" ] || printf "%s" "$hexdata" | perl -ne "print pack(\"H*\", \$_)" >"$KEEP/$file"
			;;
		finding)
			dir=$FINDINGS/$(date +%Y%m%d-%H%M%S)-$name-$file
			mkdir -p "$dir"
			printf "%s" "$hexdata" | perl -ne "print pack(\"H*\", \$_)" >"$dir/input"
			fuzzer_log "$log" >"$dir/fuzzer.log"
			cp "$log" "$dir/console.log"
			echo "$verdict_line" >"$dir/verdict"
			echo "$dir" >>"$RUN/findings"
			found=$((found + 1))
			;;
		esac
	done < <(grep -E '^kfuzz-file (corpus|finding) [^ ]+ [0-9a-f]*$' "$log")
	grep -E '^kfuzz-cov ' "$log" | cut -d' ' -f2- >>"$RUN/coverage"
	# Reports wholly in the core kernel: counted apart, with their guest.
	grep -E '^kfuzz-core ' "$log" | sed "s/^kfuzz-core /$name: /" >>"$RUN/core-reports"
	# A guest that died (the console is all there is, and the input it was
	# running, from its memory), or a report while the modules were
	# unloaded (the run's inputs are in the corpus).
	if ! grep -q '^kfuzz: done$' "$log" || { [ "$found" -eq 0 ] && grep -qE '^kfuzz: (unload: |kmemleak: [0-9])' "$log"; }; then
		dir=$FINDINGS/$(date +%Y%m%d-%H%M%S)-$name-console
		mkdir -p "$dir"
		cp "$log" "$dir/console.log"
		if [ -e "$RUN/$name.last-input" ]; then
			cp "$RUN/$name.last-input" "$dir/input"
			cp "$RUN/$name.last-input.txt" "$dir/input.txt"
		fi
		echo "$verdict_line" >"$dir/verdict"
		echo "$dir" >>"$RUN/findings"
		found=$((found + 1))
	fi
	echo "$found"
}

# "N reports wholly in the core kernel" from the run's file.
core_summary() {
	local n=0
	[ -s "$RUN/core-reports" ] && n=$(grep -cE ": ($REPORT)" "$RUN/core-reports")
	if [ "$n" -eq 0 ]; then
		say "no report wholly in the core kernel"
		return
	fi
	say "$n reports wholly in the core kernel (no frame or task of ours), in $RUN/core-reports:"
	grep -E ": ($REPORT)" "$RUN/core-reports" | cut -d' ' -f2- | sort | uniq -c | sed 's/^/kernel-fuzz:   /'
}

stat_of() { # LOG NAME
	sed -n "s/^kfuzz-stat $2 //p" "$1" | tail -n 1
}

# A section as people read it: a function's own section
# (.text._ZN10log_escape6escapeEPcmPKc) with the function's C++ name.
section_name() {
	case "$1" in
	*._Z*) echo "${1%%._Z*} $(llvm-cxxfilt-19 "_Z${1#*._Z}")" ;;
	*) echo "$1" ;;
	esac
}

# Reached against all: "SECTION reached/total" per section and the sites
# never reached, with their function.
coverage_summary() {
	local reached=$1 line sec
	sort -u "$reached" -o "$reached"
	awk -v out="$2" '
		NR == FNR { hit[$1 " " $2] = 1; next }
		{ total[$1]++; all++; if (($1 " " $2) in hit) { got[$1]++; n++ } else { missed[$3]++; print > out } }
		END {
			for (s in total) printf "kernel-fuzz: coverage %s: %d of %d sites\n", s, got[s], total[s]
			for (k in missed) printf "kernel-fuzz: unreached %s sites: %d\n", k == "-" ? "plain" : k, missed[k]
			printf "kernel-fuzz: coverage: %d of %d module sites reached\n", n, all
		}' "$reached" "$IMAGE/sites" | while read -r line; do
		case "$line" in
		"kernel-fuzz: coverage "*": "*)
			sec=${line#kernel-fuzz: coverage }
			echo "kernel-fuzz: coverage $(section_name "${sec%%: *}"): ${sec#*: }"
			;;
		*) echo "$line" ;;
		esac
	done
	[ -e "$IMAGE/lines.ko" ] || return 0
	# The source line of each unreached call: offsets are relative to the
	# call's own section (each inline function has one of its own).
	local off kind fn
	while read -r sec off kind fn; do
		line=$(aarch64-linux-gnu-addr2line -e "$IMAGE/lines.ko" -j "$sec" -i "$off" 2>/dev/null | head -n 1 | sed "s|^$ROOT/||")
		case "$line" in "" | "??:"*) line="" ;; esac
		echo "$sec $off $kind ${line:-?} $fn"
	done <"$2" >"$2.lines"
	mv "$2.lines" "$2"
}

run() {
	local minutes=${1:-60} jobs=${2:-4} deadline round=0 i started ended execs=0 busy=0 findings=0 n
	prepare
	RUN=$STORE/runs/$(date +%Y%m%d-%H%M%S)
	KEEP=$CORPUS
	mkdir -p "$RUN"
	freeze
	: >"$RUN/coverage"
	: >"$RUN/core-reports"
	: >"$RUN/findings"
	: >"$RUN/verdicts"
	say "KERNEL=$KERNEL on $(cat "$IMAGE/cpu"): $jobs guests for $minutes min (rounds of $ROUND_MINUTES min); corpus $CORPUS ($(find "$CORPUS" -type f | wc -l) inputs); logs $RUN"
	started=$(date +%s)
	deadline=$((started + minutes * 60))
	# Each round boots and replays the corpus first: a round shorter than
	# three minutes would do little else (but one round runs, a minute at
	# least).
	while [ "$round" -eq 0 ] || [ "$(date +%s)" -lt $((deadline - 180)) ]; do
		round=$((round + 1))
		local seconds=$((ROUND_MINUTES * 60)) left=$((deadline - $(date +%s) - 60))
		[ "$left" -lt "$seconds" ] && seconds=$left
		[ "$seconds" -ge 60 ] || seconds=60
		local pids=()
		for i in $(seq 1 "$jobs"); do
			guest "r$round-g$i" fuzz "$seconds" "$((round * 1000 + i))" &
			pids+=($!)
		done
		progress "$round" "$seconds" "${pids[@]}"
		for i in $(seq 1 "$jobs"); do
			local log=$RUN/r$round-g$i.log units
			n=$(collect "r$round-g$i")
			findings=$((findings + n))
			units=$(stat_of "$log" number_of_executed_units)
			execs=$((execs + ${units:-0}))
			busy=$((busy + seconds))
			say "round $round guest $i: ${units:-?} inputs in $seconds s of fuzzing ($(((${units:-0}) / seconds))/s), $n findings; $(cat "$RUN/r$round-g$i.verdict")"
			echo "r$round-g$i $(cat "$RUN/r$round-g$i.verdict")" >>"$RUN/verdicts"
		done
		say "round $round ($(date +%T)): corpus $(find "$CORPUS" -type f | wc -l) inputs, $(sort -u "$RUN/coverage" | wc -l) module sites reached so far"
	done
	ended=$(date +%s)
	say "$execs inputs on $jobs guests: $((execs / (busy > 0 ? busy : 1)))/s a guest while it fuzzed ($busy s of fuzzing in all; the run took $((ended - started)) s with the boots)"
	coverage_summary "$RUN/coverage" "$RUN/unreached"
	say "unreached sites: $RUN/unreached"
	core_summary
	verdict_summary "$RUN/verdicts"
	report_findings "$findings"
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

# How the guests ended, by class; the deaths of the harness apart from the
# kernel's findings.
verdict_summary() {
	local classes
	classes=$(cut -d' ' -f2 "$1" | tr -d : | sort | uniq -c | awk '{ printf "%s%s %s", sep, $1, $2; sep = ", " }')
	say "guests by how they ended: ${classes:-none}"
	local harness kernel
	harness=$(grep -cE '^[^ ]+ harness-' "$1")
	kernel=$(grep -cE '^[^ ]+ (panic|unfinished|hang|kernel-report|slow-input|unload|leak):' "$1")
	say "$harness guests ended by the harness's own death (no kernel report); $kernel by the kernel or a guest that did not finish"
	grep -E '^[^ ]+ harness-' "$1" | sed 's/^/kernel-fuzz:   /'
}

# The findings of this run ($RUN/findings), each with its verdict.
report_findings() {
	if [ "$1" -eq 0 ]; then
		say "no findings"
		return 0
	fi
	say "$1 findings:"
	local dir
	while read -r dir; do
		say "  $dir: $(cat "$dir/verdict")"
		[ -e "$dir/input" ] && say "    replay: make kernel-fuzz-replay INPUT=$dir/input"
	done <"$RUN/findings"
	return 1
}

# The hex of the input a guest announced before it died on purpose.
announced_input() {
	sed -n 's/.*kfuzz: dying on purpose (.*) with input [0-9]*, [0-9]* bytes: \([0-9a-f]*\)$/\1/p' "$1" | head -n 1
}

hex_of() { od -An -v -tx1 "$1" | tr -d ' \n'; }

# A guest whose fuzzer died on purpose: its verdict must be CLASS and say
# WHAT, and its finding must keep the input it died on, with the console.
check_death() {
	local name=$1 class=$2 what=$3 title=$4 v want dir kept=""
	v=$(cat "$RUN/$name.verdict")
	want=$(announced_input "$RUN/$name.log")
	while read -r dir; do
		case "$dir" in *-"$name"-*) ;; *) continue ;; esac
		[ -e "$dir/input" ] && [ -s "$dir/console.log" ] && [ -n "$want" ] && [ "$(hex_of "$dir/input")" = "$want" ] && kept=$dir
	done <"$RUN/findings"
	if [ "${v%%:*}" = "$class" ] && [[ "$v" == *"$what"* ]] && [ -n "$kept" ]; then
		echo "PASS kernel-fuzz: $title: told apart as $class, its finding keeps the input it died on with the console log"
	else
		echo "FAIL kernel-fuzz: $title: verdict '$v' (want $class, '$what'), input ${kept:+kept in $kept}${kept:-not kept (announced: ${want:-nothing})} (console: $RUN/$name.log)"
		return 1
	fi
}

smoke() {
	local status=0 units found log
	selftest || status=1
	prepare || return 1
	RUN=$BUILD/smoke
	KEEP=$RUN/corpus
	rm -rf "$RUN"
	mkdir -p "$KEEP"
	freeze
	: >"$RUN/coverage"
	: >"$RUN/core-reports"
	: >"$RUN/findings"
	# Beside the smoke, two guests die on purpose at their third input: the
	# kernel panics in one, the fuzzer dies of SIGSEGV in the other.
	guest smoke smoke "$SMOKE_RUNS" 1 &
	guest die-panic smoke "$SMOKE_RUNS" 1 "" kfuzz.die_at=3:panic &
	guest die-segv smoke "$SMOKE_RUNS" 1 "" kfuzz.die_at=3:segv &
	wait
	FINDINGS=$RUN/purpose collect die-panic >/dev/null
	FINDINGS=$RUN/purpose collect die-segv >/dev/null
	check_death die-panic panic "Kernel panic - not syncing: UBSAN: panic_on_warn set" "a guest whose kernel panicked" || status=1
	check_death die-segv harness-signal "signal 11 (SIGSEGV" "a fuzzer that died of SIGSEGV" || status=1
	: >"$RUN/findings"
	log=$RUN/smoke.log
	grep -E '^(PASS|FAIL) ' "$log"
	found=$(collect smoke)
	units=$(stat_of "$log" number_of_executed_units)
	if [ "$found" -eq 0 ] && [ "${units:-0}" -ge "$SMOKE_RUNS" ]; then
		echo "PASS kernel-fuzz: $units inputs (seed 1) with no kernel report"
	else
		echo "FAIL kernel-fuzz: ${units:-0} of $SMOKE_RUNS inputs ran, $found findings (console: $log): $(cat "$RUN/smoke.verdict")"
		report_findings "$found" || true
		status=1
	fi
	if grep -q '^kfuzz: kmemleak: no leak once the modules are unloaded$' "$log"; then
		echo "PASS kernel-fuzz: kmemleak finds no leak once the modules are unloaded"
	else
		echo "FAIL kernel-fuzz: kmemleak: $(grep -m1 '^kfuzz: kmemleak' "$log" || echo 'no scan')"
		status=1
	fi
	# The coverage reaches libFuzzer only through the module's PCs: each
	# entry of the module must be among them after the seeds.
	local fn missing=""
	for fn in init_module cleanup_module sensorevent_probe sensorevent_remove event_write event_read event_ioctl \
		kglue_compat_ioctl sensorevent_notifier_call; do
		reached_in "$fn" || missing="$missing $fn"
	done
	if [ -z "$missing" ]; then
		echo "PASS kernel-fuzz: the module's coverage shows every entry (load, probe, write, read, ioctl, compat ioctl, remove, unload)"
	else
		echo "FAIL kernel-fuzz: no coverage from$missing"
		status=1
	fi
	# The escaper of a caller's control characters in log lines: the seeds
	# log such strings, and clang gives the function a section of its own
	# (.text.<its name>), whose PCs count as the module's too.
	if reached_in "log_escape::escape("; then
		echo "PASS kernel-fuzz: the module's coverage shows the log escaper (log_escape::escape)"
	else
		echo "FAIL kernel-fuzz: no coverage from log_escape::escape"
		status=1
	fi
	coverage_summary "$RUN/coverage" "$RUN/unreached"
	core_summary
	return $status
}

# Whether a site of the function whose name starts with $1 is among the
# smoke's reached sites.
reached_in() {
	awk -v f="$1" 'NR == FNR { hit[$1 " " $2] = 1; next } index($4, f) == 1 && ($1 " " $2) in hit { ok = 1 } END { exit !ok }' \
		"$RUN/coverage" "$IMAGE/sites"
}

# The verdicts of the sample console logs (tests/guest-log/kfuzz-*.log,
# each with its class in kfuzz-verdicts.txt) and the search of a dead
# guest's memory for its input.
selftest() {
	local status=0 sample st class what got
	host_tools
	if g++ -std=c++20 -O2 -Wall -Wextra -Werror -I"$ROOT" -o "$BUILD/last_input_test" "$ROOT/tests/kfuzz/last_input_test.cpp"; then
		"$BUILD/last_input_test" || status=1
	else
		echo "FAIL kernel-fuzz: the test of the memory search did not build"
		status=1
	fi
	# Which sections of a module count as its code, on an object compiled
	# as the debug kernels compile the module's C++.
	if clang++-19 --target=aarch64-linux-gnu -O2 -Wall -Werror -fsanitize-coverage=trace-pc -c \
		-o "$BUILD/code_sections.o" "$ROOT/tests/kfuzz/fixtures/code_sections.cpp" &&
		g++ -std=c++20 -O2 -Wall -Wextra -Werror -I"$ROOT" -o "$BUILD/module_sections_test" \
			"$ROOT/tests/kfuzz/module_sections_test.cpp"; then
		"$BUILD/module_sections_test" "$BUILD/code_sections.o" || status=1
	else
		echo "FAIL kernel-fuzz: the test of the module's code sections did not build"
		status=1
	fi
	while read -r sample st class what; do
		case "$sample" in '' | '#'*) continue ;; esac
		[ "$st" = - ] && st=""
		got=$(verdict "$SAMPLES/$sample" "$st")
		if [ "${got%%:*}" = "$class" ] && [[ "$got" == *"$what"* ]]; then
			echo "PASS kernel-fuzz verdict: $sample is $class${what:+ ($what)}"
		else
			echo "FAIL kernel-fuzz verdict: $sample: '$got', not $class${what:+ with \"$what\"}"
			status=1
		fi
	done <"$SAMPLES/kfuzz-verdicts.txt"
	return $status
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
	KEEP=$RUN/corpus
	rm -rf "$RUN"
	mkdir -p "$RUN/inputs" "$KEEP"
	freeze
	: >"$RUN/coverage"
	: >"$RUN/core-reports"
	for f in "$@"; do
		cp "$f" "$RUN/inputs/" || die "cannot read $f"
	done
	say "replaying $# inputs (console: $RUN/replay.log)"
	guest replay replay 0 1 "$RUN/inputs"
	sed -n '/^kfuzz-log begin$/,/^kfuzz-log end$/{/^kfuzz-log \(begin\|end\)$/d;s/^kfuzz-log //p}' "$RUN/replay.log"
	grep -E "^kfuzz: (kmemleak|the fuzzer)" "$RUN/replay.log"
	grep -E '^kfuzz-cov ' "$RUN/replay.log" | cut -d' ' -f2- >"$RUN/coverage"
	coverage_summary "$RUN/coverage" "$RUN/unreached"
	console_reports "$RUN/replay.log"
	grep -q '^kfuzz: the fuzzer exited with status 0$' "$RUN/replay.log" &&
		grep -q '^kfuzz: kmemleak: no leak' "$RUN/replay.log" && ! console_reports "$RUN/replay.log" >/dev/null
}

# The whole command is read before it runs: an edit of this file while a
# long run goes on changes nothing in it.
main() {
	case "${1:-}" in
	run)
		shift
		trap 'rm -f "$RAM_DIR"/sensorevent-kfuzz-$$-*.ram' EXIT
		run "$@"
		;;
	smoke)
		trap 'rm -f "$RAM_DIR"/sensorevent-kfuzz-$$-*.ram' EXIT
		smoke
		;;
	replay)
		shift
		trap 'rm -f "$RAM_DIR"/sensorevent-kfuzz-$$-*.ram' EXIT
		replay "$@"
		;;
	sites)
		sites
		;;
	verdict)
		shift
		verdict "$@"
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
