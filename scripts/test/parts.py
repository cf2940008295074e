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
import subprocess

COUNT_CHECKS = "checks"
COUNT_CTEST = "ctest"
COUNT_VERDICT = "verdict"

# What a QEMU guest keeps beside the memory it gives the guest: its
# translated code, device buffers and its own heap.
QEMU_OVERHEAD_MB = 400

KERNELS_6_1 = ["debian", "gki", "debug", "kcsan"]
KERNELS = KERNELS_6_1 + [k + "-6.12" for k in KERNELS_6_1]
BENCH_KERNELS = ["debian", "gki", "debian-6.12", "gki-6.12"]

# A guest boot's typical time here, in seconds, on an unloaded machine:
# only the order of the parts uses them (the longest chain first), nothing
# waits for them.
BOOT_SECONDS = {"debian": 40, "gki": 60, "debug": 220, "kcsan": 150}

# The kernels whose two device managers (busybox's mdev, Debian's udev)
# share one boot, one after the other (modes/coldplug-udev.sh): the debug
# kernels spend about a minute of emulation before /init.
SHARED_DEVICE_MANAGER_BOOT = ["debug"]

# The CPU of the gki-6.12 boots without pointer authentication.
NO_PAC_CPU = "max,pauth=off"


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
    it); cached: the kernel names whose build is in the cache, and
    "dkms-root" when the DKMS test's root is."""
    boot = guest_cost(512, 2)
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
            seconds=60,
        ),
        Part("host", make("host-test", "HOST_JOBS={jobs}"), cpus=4, mem_mb=3072, count=COUNT_CTEST, seconds=150),
        Part(
            "host-tsan", make("host-test-tsan", "HOST_JOBS={jobs}"), cpus=4, mem_mb=3072, count=COUNT_CTEST, seconds=150
        ),
        Part("fuzz", ["scripts/fuzz/fuzz.sh", "smoke"], cpus=4, mem_mb=2048, seconds=90),
        Part("runner", ["python3", "scripts/test/run_tests_test.py"], cpus=1, mem_mb=256, seconds=5),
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
        # The Debian package (debhelper, dh-dkms, lintian) and what DKMS will
        # find in it, its dkms.conf's build run on Debian's 6.1 and 6.12
        # headers.
        Part("deb-check", make("deb-check"), cpus=2, mem_mb=1024, deps=["prepare"], seconds=60),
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
            **(
                {"cpus": 1, "mem_mb": 256, "seconds": 1}
                if "dkms-root" in cached
                else dict(guest_cost(2048, 2), seconds=1800)
            ),
        ),
        # The package on a Debian 12 arm64 system in QEMU (4 CPUs, 2 GB;
        # more make it no faster under emulation):
        # three boots of a copy of the cached root, DKMS building for 6.1 and
        # then by itself for 6.12. It uses deb-check's package and prepare's
        # sensorevent-ctl. It shares the lane of the kernel builds: with an
        # empty cache it waits for them rather than hold four CPUs that the
        # guests of ready kernels need beside a build.
        Part(
            "dkms",
            ["scripts/dkms/dkms-test.sh", "build/dkms-test", "build/deb", "build/guest/bin/sensorevent-ctl"],
            deps=["prepare", "deb-check", "dkms-root"],
            seconds=1000,
            lane="kernel-build",
            tier="full",
            # No more guest CPUs than the budget has: on two cores, two.
            env={"DKMS_GUEST_CPUS": "{jobs}"},
            **guest_cost(2048, 4),
        ),
        # The modules built as every build system builds an external module,
        # on all eight kernels, in snapshots of the checkout side by side;
        # it looks the kernels up in the cache and fetches Debian's two.
        Part(
            "build-forms",
            make("build-forms-test"),
            cpus=4,
            mem_mb=3072,
            deps=["prepare"] + ["kernel-" + k for k in KERNELS if shape(k) != "debian"],
            seconds=120,
            tier="full",
        ),
        Part("reserved-keys", ["scripts/check/check-reserved-keys.sh"], deps=["prepare"], seconds=20),
        Part(
            "dt-binding",
            [
                "scripts/check/check-dt-binding.sh",
                "build/dt-check",
                "build/guest/debian/sensorevent.dtb",
                "build/guest/debian/sensorevent-two.dtb",
            ],
            deps=["guest-debian"],
            seconds=30,
        ),
        # clang-tidy reads the host build's compile commands.
        Part("lint", make("lint"), cpus=4, mem_mb=2048, deps=["host"], count=COUNT_VERDICT, seconds=90),
        # One debug guest fuzzing 300 inputs and two that die on purpose,
        # each with 1 GB and 2 CPUs; it packs its own image from the debug
        # guest's modules.
        Part(
            "kernel-fuzz",
            ["scripts/fuzz/kernel-fuzz.sh", "smoke"],
            cpus=6,
            mem_mb=3 * (1024 + 400),
            deps=["guest-debug"],
            seconds=420,
            tier="full",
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
                    seconds=1 if built else 400,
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
                seconds=60,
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
        for name, mode, dtb, env in boots:
            table.append(
                Part(
                    "{}-{}".format(name, kernel),
                    ["scripts/guest/run-guest.sh", mode, guest, guest + "/" + dtb],
                    deps=["guest-" + kernel],
                    seconds=BOOT_SECONDS[shape(kernel)] * (1 if mode in ("coldplug", "udev") else 2),
                    group="guest-test " + kernel,
                    env=env,
                    tier=tier,
                    **boot,
                )
            )
    for kernel in BENCH_KERNELS:
        table.append(
            Part(
                "bench-" + kernel,
                ["scripts/guest/bench.sh", "build/guest/" + kernel],
                deps=["guest-" + kernel],
                seconds=90,
                env={"BENCH_QUICK": "1"},
                tier="quick" if kernel == "debian" else "full",
                # Five guest CPUs on the host's clock (the icount boot runs
                # one thread).
                **guest_cost(512, 5),
            )
        )
    return table
