"""The parts of make test: what each runs, what it costs, what it needs first.

A part is one command with one log. Its cost is what it takes of the
machine while it runs: host CPUs (a QEMU guest with -smp N keeps about N
host threads busy) and memory (a guest's -m, plus what QEMU itself keeps:
its translated code and buffers). Its dependencies are the parts whose
products it uses; a part starts only once they all passed.

To add a part, add one Part to the list that parts() returns, e.g.

    Part("dkms", make("dkms-test"), cpus=2, mem_mb=1024, deps=["prepare"]),

with the make target (or any command), its cost, what it needs built
first and how its log is counted (COUNT_CHECKS: PASS/FAIL lines, the
default; COUNT_CTEST: ctest's closing line; COUNT_VERDICT: passed or
failed, no numbers).
"""

import dataclasses
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import doc_commands  # noqa: E402

COUNT_CHECKS = "checks"
COUNT_CTEST = "ctest"
COUNT_VERDICT = "verdict"

# What a QEMU guest keeps beside the memory it gives the guest: its
# translated code, device buffers and its own heap.
QEMU_OVERHEAD_MB = 400

KERNELS_6_1 = ["debian", "gki", "debug", "kcsan"]
KERNELS = KERNELS_6_1 + [k + "-6.12" for k in KERNELS_6_1]
BENCH_KERNELS = ["debian", "gki", "debian-6.12", "gki-6.12"]

# A guest boot's time here, in seconds, by kernel shape and boot: measured
# on 15 cores that other work kept busy (load average 50 to 90), so a
# quiet machine does better. The order of the parts (the longest chain
# first) and CI's estimate use them; nothing waits for them. A boot runs
# its -smp 2 on any budget that fits it, so two cores take as long.
BOOT_SECONDS = {
    "debian": {"test": 15, "coldplug": 15, "udev": 35, "device": 12},
    "gki": {"test": 10, "coldplug": 10, "udev": 15, "device": 15},
    # coldplug-udev: both in one boot, less one boot to /init.
    "debug": {"test": 280, "coldplug": 140, "udev": 420, "coldplug-udev": 500, "device": 300},
    "kcsan": {"test": 55, "coldplug": 60, "udev": 85, "device": 60},
}

# A kernel build's time on two cores (make -j2, beside a DKMS guest), in
# seconds. On N cores a build takes about 0.15 + 0.85 * 2 / N of it: its
# configuration, the link-time optimisation's last step and modpost are
# serial, the rest goes N-wide.
KERNEL_BUILD_2_CORES = {
    "debug": 481,
    "gki": 558,
    "kcsan": 513,
    "debug-6.12": 676,
    "gki-6.12": 741,
    "kcsan-6.12": 651,
}


def kernel_build_seconds(kernel, cpus):
    return KERNEL_BUILD_2_CORES[kernel] * (0.15 + 0.85 * 2 / max(1, cpus))


# The kernels whose shape make test checks the modules on without building
# the kernel: a tree configured as ours and prepared for modules only
# (check-prepared.sh). Both gki kernels, and each checker's shape once:
# debug on 6.12 (its overlay changes the most: UBSAN instruments all,
# SLUB_RCU_DEBUG), kcsan on 6.1: on a fresh two-core machine each tree
# to prepare costs about a minute, the other two would cost two more.
# make test-all checks the modules on every built kernel. A part's time on
# two cores, in seconds: with the tree to prepare (the source unpacked once
# per version, its configuration, modules_prepare) and with the tree in the
# cache (the modules' build and the checks only).
PREPARED_KERNELS = ["gki", "gki-6.12", "debug-6.12", "kcsan"]
# The checker shapes' trees are in the quick tier where it has the cores to
# spare for them (on 15 they add half a minute); on fewer, make test-all
# takes them.
PREPARED_CHECKER_QUICK_CPUS = 4
PREPARED_2_CORES = 70
PREPARED_2_CORES_CACHED = 15

# The kernels whose two device managers (busybox's mdev, Debian's udev)
# share one boot, one after the other (modes/coldplug-udev.sh): the debug
# kernels spend about a minute of emulation before /init.
SHARED_DEVICE_MANAGER_BOOT = ["debug"]

# The CPU of the gki-6.12 boots without pointer authentication.
NO_PAC_CPU = "max,pauth=off"

# The kernels whose guests also run the device tests as a device would
# (make device-tests), debug-6.12 for the runner's fault-injection run; one
# of them once more on a device that lacks the second node and the right
# to unbind (sysfs read-only), whose boot must show a skip for each of
# these reasons and no other.
DEVICE_KERNELS = ["debian", "debian-6.12", "gki-6.12", "debug-6.12"]
DEVICE_LIMITED_KERNEL = "debian-6.12"
DEVICE_LIMITED_SKIPS = "no second node|no right to unbind|no fault injection|no udev daemon"
DEVICE_LIMITED_ENV = {
    "GUEST_BOOT_APPEND": "device_sysfs=ro",
    "GUEST_BOOT_NAME": "limited",
    "GUEST_DEVICE_SKIPS": DEVICE_LIMITED_SKIPS,
}
# And on Debian's 6.1 a device whose driver is in use: the modules loaded
# before the run, which without -d must load, unbind and unload nothing
# and leave the driver as it found it.
DEVICE_IN_USE_KERNEL = "debian"
DEVICE_IN_USE_SKIPS = "loaded before the run|run the runner with -d|no fault injection|no udev daemon"
DEVICE_IN_USE_ENV = {
    "GUEST_BOOT_APPEND": "device_modules=loaded",
    "GUEST_BOOT_NAME": "in-use",
    "GUEST_DEVICE_SKIPS": DEVICE_IN_USE_SKIPS,
}


@dataclasses.dataclass
class Part:
    name: str
    command: list
    cpus: int = 1
    mem_mb: int = 512
    deps: list = dataclasses.field(default_factory=list)
    count: str = COUNT_CHECKS
    seconds: int = 60
    # Parts of one lane run one at a time (the kernel builds: each takes
    # every core through make -j$(nproc)).
    lane: str = ""
    env: dict = dataclasses.field(default_factory=dict)
    # The parts that together are one step of the count (a kernel's build,
    # its guest and its three boots: one make guest-test): a step that
    # failed without a single FAIL line counts one failure. Empty: the
    # part is a step of its own.
    group: str = ""
    # "quick": make test runs it (it needs no kernel build of ours);
    # "full": only make test-all does.
    tier: str = "quick"
    # The share of its time that goes faster with more CPUs (a compiler's
    # make -j, the fuzzers' jobs): on a budget that gives it fewer CPUs
    # than it asks for, that share takes longer. A guest under emulation
    # runs as fast on any budget that fits its -smp: 0.
    scale: float = 1.0


def guest_cost(mem_mb, smp):
    """CPUs and memory of one QEMU guest: -smp threads, -m plus QEMU's own."""
    return {"cpus": smp, "mem_mb": mem_mb + QEMU_OVERHEAD_MB}


def shape(kernel):
    return kernel.removesuffix("-6.12")


def generation(kernel):
    return "6.12" if kernel.endswith("-6.12") else "6.1"


def module_dir(kernel):
    return "build/module" if kernel == "debian" else "build/module/" + kernel


def make(*args):
    return ["make", "--no-print-directory", "-C", "{root}", *args]


def bash(script):
    return ["bash", "-c", script]


def kernel_cached(root, kernel):
    """True when the kernel needs no build: Debian's, or ours in the cache."""
    if shape(kernel) == "debian":
        return True
    args = [os.path.join(root, "scripts/kernel/build-kernel.sh"), shape(kernel)]
    if generation(kernel) != "6.1":
        args.append(generation(kernel))
    env = dict(os.environ, BUILD_KERNEL_CACHED_ONLY="1")
    done = subprocess.run(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return done.returncode == 0


def prepared_cached(root, kernel):
    """True when the tree that check-prepared.sh builds against is in the
    cache: the kernel prepared for modules, or built."""
    args = [os.path.join(root, "scripts/kernel/build-kernel.sh"), shape(kernel)]
    if generation(kernel) != "6.1":
        args.append(generation(kernel))
    env = dict(os.environ, BUILD_KERNEL_CACHED_ONLY="1", BUILD_KERNEL_PREPARED="1")
    done = subprocess.run(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return done.returncode == 0


def dkms_root_cached(root):
    """True when the DKMS test's Debian arm64 root is in the cache."""
    env = dict(os.environ, BUILD_ROOT_CACHED_ONLY="1")
    done = subprocess.run(
        [os.path.join(root, "scripts/dkms/build-root.sh")],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        check=False,
    )
    return done.returncode == 0


def parts(cpus, cached):
    """The table of parts. cpus: the CPU budget (kernel builds take half of
    it); cached: the kernel names whose build is in the cache, "prepared-"
    and the name of each kernel whose tree prepared for modules is, and
    "dkms-root" when the DKMS test's root is."""
    boot = guest_cost(512, 2)
    # Each part's seconds are its time on the CPUs it asks for, and its
    # scale the share that grows on fewer: both from runs on 15 cores and
    # on 2 (taskset), from an empty cache, on a machine that other work
    # kept busy; a quiet one does better.
    table = [
        # What every guest and check shares, built once before they fan
        # out: Debian's two kernels with the guest's busybox, Debian's udev
        # root, the guest's programs in build/guest/bin.
        Part(
            "prepare",
            bash(
                "set -e; scripts/kernel/fetch-kernel.sh >/dev/null; scripts/kernel/fetch-kernel.sh 6.12 >/dev/null; "
                "scripts/guest/fetch-udev.sh >/dev/null; make --no-print-directory guest-programs"
            ),
            cpus=2,
            mem_mb=1024,
            seconds=100,
            scale=0.3,
        ),
        Part(
            "host",
            make("host-test", "HOST_JOBS={jobs}"),
            cpus=4,
            mem_mb=3072,
            count=COUNT_CTEST,
            seconds=90,
            scale=0.6,
        ),
        Part(
            "host-tsan",
            make("host-test-tsan", "HOST_JOBS={jobs}"),
            cpus=4,
            mem_mb=3072,
            count=COUNT_CTEST,
            seconds=70,
            scale=0.6,
        ),
        Part("fuzz", ["scripts/fuzz/fuzz.sh", "smoke"], cpus=4, mem_mb=2048, seconds=40, scale=0.3),
        Part("runner", ["python3", "scripts/test/run_tests_test.py"], cpus=1, mem_mb=256, seconds=5),
        # The command blocks of README.md and Documentation/, run in a
        # scratch copy of the checkout (scripts/test/doc_commands.py): the
        # quick tier those that need no kernel build of ours (make demo's
        # guest among them), the full tier those that do, and the long
        # ones a part each (doc_command_parts); and the tool's own tests.
        Part("doc-commands-tool", ["python3", "scripts/test/doc_commands_test.py"], cpus=1, mem_mb=256, seconds=5),
        # README's blocks and Documentation/'s side by side, each in a
        # scratch copy of its own.
        Part(
            "doc-commands",
            ["python3", "scripts/test/doc_commands.py", "--tier", "quick", "--work", "build/doc-commands/readme", "README.md"],
            deps=["prepare"],
            seconds=130,
            scale=0.5,
            **guest_cost(1024, 2),
        ),
        Part(
            "doc-commands-docs",
            ["python3", "scripts/test/doc_commands.py", "--tier", "quick", "--work", "build/doc-commands/docs"]
            + [os.path.relpath(d, doc_commands.ROOT) for d in doc_commands.documents(doc_commands.ROOT)[1:]],
            cpus=2,
            mem_mb=2048,
            deps=["prepare"],
            seconds=75,
            scale=0.5,
        ),
        Part(
            "doc-commands-full",
            ["python3", "scripts/test/doc_commands.py", "--tier", "full"],
            cpus=2,
            mem_mb=2048,
            deps=["prepare", "kernel-gki"],
            seconds=120,
            tier="full",
        ),
        # The kernel fuzzer's reading of its guests' console logs, on
        # recorded logs (tests/guest-log/kfuzz-*.log).
        Part("kfuzz-logs", ["python3", "scripts/fuzz/kfuzz_logs_test.py"], cpus=1, mem_mb=256, seconds=5),
        # What the make targets do for a user, each on fixtures of its own
        # (tests/targets): what they install, what make clean keeps, ...
        Part(
            "targets",
            bash("status=0; for t in tests/targets/*_test.py; do python3 \"$t\" || status=1; done; exit $status"),
            cpus=1,
            mem_mb=256,
            seconds=60,
        ),
        # The KTAP reports (scripts/test/ktap.py) read by the kernel's own
        # kunit.py parse, of Debian's 6.1 and 6.12 sources.
        Part("ktap", ["python3", "scripts/test/ktap_test.py"], cpus=1, mem_mb=256, seconds=8),
        # The guest's watchdog and task lister on a fake guest.
        Part("guest-watchdog", ["python3", "tests/guest/watchdog_test.py"], cpus=1, mem_mb=256, seconds=10),
        # The DKMS test's table of where its time goes, on a small log.
        Part("dkms-stage-times", ["python3", "tests/dkms/stage_times_test.py"], cpus=1, mem_mb=256, seconds=5),
        # The lister of udevd's tasks that the udev boot waits on, on fake proc folders.
        Part("guest-udevd-tasks", ["python3", "tests/guest/udevd_tasks_test.py"], cpus=1, mem_mb=256, seconds=10),
        # The build checks' own tools, on fixtures assembled there (clang-19).
        Part("check-tools-scs", ["python3", "tests/check/scs_patch_sites_test.py"], cpus=1, mem_mb=256, seconds=10),
        Part(
            "check-tools-freestanding",
            ["python3", "tests/check/freestanding_unwind_test.py"],
            cpus=1,
            mem_mb=256,
            seconds=10,
        ),
        Part("check-tools-debug-info", ["python3", "tests/check/check_debug_info_test.py"], cpus=1, mem_mb=256, seconds=5),
        Part("check-tools-crcs", ["python3", "tests/check/check_crcs_test.py"], cpus=1, mem_mb=256, seconds=5),
        Part("check-tools-exports", ["python3", "tests/check/exports_test.py"], cpus=1, mem_mb=256, seconds=10),
        Part("check-tools-symbol-list", ["python3", "tests/check/symbol_list_test.py"], cpus=1, mem_mb=256, seconds=5),
        # build-kernel.sh's cache keys and markers, on a copy of it that
        # builds nothing.
        Part("build-kernel-cache", ["python3", "tests/kernel/build_kernel_cache_test.py"], cpus=1, mem_mb=256, seconds=15),
        Part("check-tools-records", ["python3", "tests/check/records_test.py"], cpus=1, mem_mb=256, seconds=10),
        Part("check-tools-kdir", ["python3", "tests/check/check_kdir_test.py"], cpus=1, mem_mb=256, seconds=5),
        # The Debian package (debhelper, dh-dkms, lintian) and what DKMS will
        # find in it, its dkms.conf's build run on Debian's 6.1 and 6.12
        # headers.
        Part("deb-check", make("deb-check"), cpus=2, mem_mb=1024, deps=["prepare"], seconds=30),
        # The DKMS test's Debian 12 arm64 root, built from Debian's packages
        # with its second stage in QEMU where the cache has none: beside the
        # kernel builds, since the DKMS test waits for it. Its work there is
        # dpkg's, one package after another (the DKMS test's boots, the same
        # kind of work, took about as long with two guest CPUs as with
        # four): two leave room beside a build for the kernel fuzz smoke.
        # Installing 6.12's image there (the test then installs only its
        # headers) made it about a third longer, once.
        # It needs prepare's package lists of Debian 12's security suite.
        Part(
            "dkms-root",
            ["scripts/dkms/build-root.sh"],
            deps=["prepare"],
            tier="full",
            env={"DKMS_GUEST_CPUS": "{jobs}"},
            scale=0,
            **(
                {"cpus": 1, "mem_mb": 256, "seconds": 1}
                if "dkms-root" in cached
                else dict(guest_cost(2048, 2), seconds=1950)
            ),
        ),
        # The package on a Debian 12 arm64 system in QEMU (4 CPUs, 2 GB;
        # more make it no faster under emulation):
        # three boots of a copy of the cached root, DKMS building for 6.1 and
        # then by itself for 6.12. It uses deb-check's package and prepare's
        # sensorevent-ctl. It waits for nothing but these: a kernel build
        # beside it takes the cores its guest leaves.
        Part(
            "dkms",
            ["scripts/dkms/dkms-test.sh", "build/dkms-test", "build/deb", "build/guest/bin/sensorevent-ctl"],
            deps=["prepare", "deb-check", "dkms-root"],
            seconds=1000,
            tier="full",
            scale=0.05,
            # No more guest CPUs than the budget has: on two cores, two.
            env={"DKMS_GUEST_CPUS": "{jobs}"},
            **guest_cost(2048, 4),
        ),
        # The modules built as every build system builds an external module,
        # in snapshots of the checkout side by side, on Debian's two kernels
        # here; on each of ours below.
        Part(
            "build-forms",
            make("build-forms-test", "BUILD_FORMS_KERNELS=debian debian-6.12"),
            cpus=4,
            mem_mb=3072,
            deps=["prepare"],
            seconds=45,
            scale=0.5,
        ),
        # make module's lines of the build checks' proofs, on Debian's 6.1.
        Part("proof-lines", ["python3", "tests/check/proof_lines_test.py"], cpus=2, mem_mb=1024, deps=["prepare"], seconds=15),
        # Our make module against a user's DKMS and Yocto builds, in a German locale,
        # on Debian's 6.1 and 6.12 headers: the proofs and warnings as
        # errors only in ours.
        Part("user-builds", ["python3", "tests/user_builds/user_builds.py"], cpus=2, mem_mb=1024, deps=["prepare"], seconds=35),
        Part("reserved-keys", ["scripts/check/check-reserved-keys.sh"], deps=["prepare"], seconds=10),
        Part(
            "dt-binding",
            [
                "scripts/check/check-dt-binding.sh",
                "build/dt-check",
                "build/guest/debian/sensorevent.dtb",
                "build/guest/debian/sensorevent-two.dtb",
            ],
            deps=["guest-debian"],
            seconds=5,
        ),
        # clang-tidy reads compile commands of its own configure (a second),
        # so that it need not wait for the host build.
        Part(
            "lint",
            make("lint"),
            cpus=4,
            mem_mb=2048,
            env={"HOST_BUILD": "build/lint/host"},
            count=COUNT_VERDICT,
            seconds=70,
            scale=0.2,
        ),
        # One debug guest fuzzing 300 inputs and two that die on purpose,
        # each with 1 GB and 2 CPUs; it packs its own image from the debug
        # guest's modules.
        Part(
            "kernel-fuzz",
            ["scripts/fuzz/kernel-fuzz.sh", "smoke"],
            cpus=6,
            mem_mb=3 * (1024 + 400),
            deps=["guest-debug"],
            seconds=360,
            tier="full",
            scale=0.3,
        ),
    ]
    for kernel in KERNELS:
        tier = "quick" if shape(kernel) == "debian" else "full"
        guest_deps = ["prepare"]
        if shape(kernel) != "debian":
            built = kernel in cached
            table.append(
                Part(
                    "kernel-" + kernel,
                    ["scripts/kernel/build-kernel.sh", shape(kernel)] + ([] if generation(kernel) == "6.1" else ["6.12"]),
                    # A cached tree is only looked up; a build runs make
                    # -j$(nproc) and shares the cores with the guests beside it.
                    cpus=1 if built else max(1, cpus // 2),
                    mem_mb=256 if built else 4096,
                    seconds=1 if built else round(kernel_build_seconds(kernel, cpus)),
                    scale=0,
                    lane="" if built else "kernel-build",
                    group="guest-test " + kernel,
                    tier=tier,
                )
            )
            guest_deps.append("kernel-" + kernel)
        checks = (
            "status=0; scripts/check/check-modinfo.sh {0}/sensorevent.ko || status=1; "
            "scripts/check/check-install.sh {0} build/install-check/{1} || status=1; "
            "scripts/check/check-rules.sh || status=1; "
        ).format(module_dir(kernel), kernel)
        table.append(
            Part(
                "guest-" + kernel,
                bash("make --no-print-directory guest KERNEL={} || exit 1; {}exit $status".format(kernel, checks)),
                cpus=2,
                mem_mb=1024,
                deps=guest_deps,
                seconds=45 if shape(kernel) == "debug" else 25,
                group="guest-test " + kernel,
                tier=tier,
            )
        )
        guest = "build/guest/" + kernel
        boots = [("test", "test", "sensorevent-two.dtb", {})]
        if shape(kernel) in SHARED_DEVICE_MANAGER_BOOT:
            boots.append(("coldplug-udev", "coldplug-udev", "sensorevent.dtb", {}))
        else:
            boots += [("coldplug", "coldplug", "sensorevent.dtb", {}), ("udev", "udev", "sensorevent.dtb", {})]
        if kernel == "gki-6.12":
            # The dynamic shadow call stack: the target tests again on a CPU
            # without pointer authentication, with BTI (the kernel leaves the
            # shadow stack off) and without (it patches our modules).
            boots += [
                ("test-nopac", "test", "sensorevent-two.dtb", {"GUEST_BOOT_CPU": NO_PAC_CPU, "GUEST_BOOT_NAME": "nopac"}),
                (
                    "test-nopac-nobti",
                    "test",
                    "sensorevent-two.dtb",
                    {"GUEST_BOOT_CPU": NO_PAC_CPU, "GUEST_BOOT_APPEND": "arm64.nobti", "GUEST_BOOT_NAME": "nopac-nobti"},
                ),
            ]
        if kernel == "debian":
            # make shell given commands (piped in, or CMD=): two boots that
            # load the modules and run a few commands, as coldplug's.
            table.append(
                Part(
                    "shell-" + kernel,
                    ["python3", "tests/shell/shell_commands_test.py", guest],
                    deps=["guest-" + kernel],
                    seconds=10,
                    group="guest-test " + kernel,
                    tier=tier,
                    scale=0,
                    **guest_cost(512, 2),
                )
            )
        if kernel in DEVICE_KERNELS:
            # The device tests' archive in a plain root, run as a device runs
            # it, its report read by kunit.py parse and its checks set
            # against the test boot's: with both nodes and -d; on
            # debian-6.12 also with one node and sysfs read-only, on debian
            # with the driver in use, each with the skips it must show.
            boots.append(("device", "device", "sensorevent-two.dtb", {"GUEST_BOOT_APPEND": "device_tests=-d"}))
            if kernel == DEVICE_LIMITED_KERNEL:
                boots.append(("device-ro", "device", "sensorevent.dtb", DEVICE_LIMITED_ENV))
            if kernel == DEVICE_IN_USE_KERNEL:
                boots.append(("device-in-use", "device", "sensorevent-two.dtb", DEVICE_IN_USE_ENV))
        for name, mode, dtb, env in boots:
            table.append(
                Part(
                    "{}-{}".format(name, kernel),
                    ["scripts/guest/run-guest.sh", mode, guest, guest + "/" + dtb],
                    # A device boot reads the test boot's console.
                    deps=["guest-" + kernel] + (["test-" + kernel] if mode == "device" else []),
                    seconds=BOOT_SECONDS[shape(kernel)][mode],
                    group="guest-test " + kernel,
                    env=env,
                    tier=tier,
                    scale=0,
                    **boot,
                )
            )
    for kernel in BENCH_KERNELS:
        table.append(
            Part(
                "bench-" + kernel,
                ["scripts/guest/bench.sh", "build/guest/" + kernel],
                deps=["guest-" + kernel],
                seconds=15,
                env={"BENCH_QUICK": "1"},
                tier="quick" if kernel == "debian" else "full",
                scale=0,
                # Five guest CPUs on the host's clock (the icount boot runs
                # one thread).
                **guest_cost(512, 5),
            )
        )
    # The modules on each of our kernels' shapes without its build: a tree
    # configured as that kernel and prepared for modules only, cached apart
    # (or the built kernel, where the cache has it), and the checks that
    # hold there. make -j of modules_prepare and of the modules' build.
    for kernel in PREPARED_KERNELS:
        ready = kernel in cached or "prepared-" + kernel in cached
        table.append(
            Part(
                "prepared-" + kernel,
                ["scripts/check/check-prepared.sh", kernel],
                cpus=2,
                mem_mb=1024,
                seconds=PREPARED_2_CORES_CACHED if ready else PREPARED_2_CORES,
                env={"PREPARED_JOBS": "{jobs}"},
                tier="quick" if shape(kernel) == "gki" or cpus >= PREPARED_CHECKER_QUICK_CPUS else "full",
            )
        )
    # The build forms on our kernels: one part each, the two gki kernels
    # together, since the vendor symbol list is checked against both.
    for kernels in (["gki", "gki-6.12"], ["debug"], ["kcsan"], ["debug-6.12"], ["kcsan-6.12"]):
        table.append(
            Part(
                "build-forms-" + shape(kernels[0]) if len(kernels) > 1 else "build-forms-" + kernels[0],
                make("build-forms-test", "BUILD_FORMS_KERNELS=" + " ".join(kernels)),
                cpus=4,
                mem_mb=3072,
                deps=["prepare"] + ["kernel-" + k for k in kernels],
                seconds=50,
                scale=0.5,
                tier="full",
            )
        )
    table += doc_command_parts()
    return table


# A long command block of the documents: what its make target costs (host
# CPUs, memory, seconds), the default for any other.
DOC_BLOCK_COST = {
    "bench": (2, 1536, 300),
    "kernel-fuzz": (2, 3072, 500),
    "guest-test": (2, 1536, 400),
}
DOC_BLOCK_DEFAULT_COST = (2, 2048, 300)


def doc_block_kernels(block):
    """The kernel builds of ours a long block uses: the KERNEL= it names,
    the debug kernel for the kernel fuzzer unless it names one, our gki for
    a placeholder that stands for a clang-built tree."""
    text = block.text
    kernels = {k for k in re.findall(r"\bKERNEL=(\S+)", text) if shape(k) != "debian"}
    if re.search(r"\bkernel-fuzz", text) and not re.search(r"\bKERNEL=", text):
        kernels.add("debug")
    if "/path/to/gki/" in text:
        kernels.add("gki")
    return sorted(kernels)


def doc_command_parts():
    """One full-tier part for each command block marked long."""
    out, names = [], set()
    try:
        blocks = doc_commands.long_blocks(doc_commands.ROOT)
    except doc_commands.DocError:
        # The doc-commands part says what is wrong with the documents.
        blocks = []
    for block in blocks:
        name = "doc-" + doc_commands.slug(block)
        if name in names:
            name += "-%d" % block.line
        names.add(name)
        call = doc_commands.make_call(block.command_lines()[0].split()) if block.command_lines() else None
        target = call[0][0] if call and call[0] else ""
        cpus, mem_mb, seconds = DOC_BLOCK_COST.get(target, DOC_BLOCK_DEFAULT_COST)
        out.append(
            Part(
                name,
                ["python3", "scripts/test/doc_commands.py", "--block", block.where()],
                cpus=cpus,
                mem_mb=mem_mb,
                deps=["prepare"] + ["kernel-" + k for k in doc_block_kernels(block)],
                seconds=seconds,
                tier="full",
                scale=0,
            )
        )
    return out
