# sensorevent: the front door.
#
#   make demo        build everything, boot the real kernel in QEMU, show one event travel
#   make test        the quick tier: everything that needs no kernel build of ours (host
#                    tests, fuzz smoke runs, lint, the target tests in QEMU on Debian's
#                    kernels, ...) side by side (TEST_JOBS=N CPUs at most), logs in build/test-logs/
#   make test-all    everything: also our six kernels with all their boots, the DKMS test,
#                    the kernel fuzz smoke
#   make fresh-root-test  make demo and make test in a fresh Debian 12 root (debootstrap)
#   make module      build/module/{sensorevent,libc_sec_dlkm}.ko for Debian's arm64 6.1,
#                    or for your tree (6.1 or 6.12): make module KDIR=... ARCH=... CROSS_COMPILE=...
#                    (a clang-built GKI tree: LLVM=-19 in place of CROSS_COMPILE)
#   make modules_install INSTALL_MOD_PATH=DIR   the modules make module built, and depmod's
#                    index, for the kernel they were built for
#   make KERNEL_SRC=KDIR [M=...] [O=...] modules   the external-module convention of Android's
#                    kernel build and Yocto's module.bbclass; with KERNEL_SRC, modules_install
#                    and clean are Kbuild's own (see Documentation/building-and-integrating.md)
#   make dt-check    the device-tree binding checked with dt-schema
#   make host-test   unit tests against the host kernel model (ASan + UBSan)
#   make host-test-tsan  the same under ThreadSanitizer
#   make guest-test  the target tests inside QEMU; KERNEL=debian (default), gki, debug or kcsan
#                    (Linux 6.1), or debian-6.12, gki-6.12, debug-6.12, kcsan-6.12
#   make shell       an interactive guest with both modules loaded
#   make lint        formatting and static analysis
#   make reserved-keys-check  the host tests' list of refused keys against its sources
#   make build-forms-test  the modules built as DKMS, Android, Yocto and Kbuild build them,
#                    on every kernel; the vendor symbol list against what the GKI kernels' modules use
#   make fuzz        each libFuzzer target for FUZZ_SECONDS (default 60), with exec/s
#   make kernel-fuzz the real module fuzzed in QEMU guests: FUZZ_MINUTES=60 FUZZ_JOBS=4 KERNEL=debug
#   make kernel-fuzz-replay INPUT=FILE   a saved input again, each call shown
#   make bench       what each call costs, and writers on 1, 2, 4 threads: KERNEL=..., BENCH_BOOTS=N
#   make device-tests  build/sensorevent-device-tests-VERSION-arm64.tar.gz: the target tests and a
#                    KTAP runner for the device itself (its README says how to run them)
#   make deb         build/deb/sensorevent-dkms_VERSION_all.deb (DKMS source, udev rule, group), lintian-checked
#   make deb-check   the package's dkms.conf, rule and group, and its DKMS build against Debian's headers
#   make dkms-test   the package on a Debian 12 arm64 system in QEMU: DKMS builds for 6.1, then for 6.12
#   make clean       remove build/ but the Debian kernels it downloaded (a cache);
#                    make distclean removes them too

SHELL := /bin/bash
ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
BUILD := $(ROOT)/build
MODULE_DIR := $(BUILD)/module
GUEST_DIR := $(BUILD)/guest

ARCH ?= arm64
CROSS_COMPILE ?= aarch64-linux-gnu-
# Empty: Debian's arm64 kernel, fetched and unpacked under build/kernel/.
KDIR ?=
# A clang-built kernel: LLVM=-19 for Debian's clang-19, lld-19, llvm-19.
LLVM ?=
# Where make module leaves the modules (a relative path is the checkout's).
MODULE_OUT ?= $(MODULE_DIR)
override MODULE_OUT := $(abspath $(MODULE_OUT))
# Non-empty: make module also builds the guest's test modules (tests/kmod)
# into MODULE_OUT/test; they are never installed.
TEST_MODULES ?=
# The kernel the guest boots: debian (Debian's own), gki (built like a
# device's: clang, kCFI, shadow call stack, BTI, PAC, LTO, 16 KB pages),
# debug (the same with lockdep, KASAN, kmemleak, UBSAN, KCOV and fault
# injection) or kcsan (the same with the data-race detector), each of
# Linux 6.1; with -6.12 the same shape of Linux 6.12 (debian-6.12 is
# Debian 12's 6.12 from its security suite).
KERNEL ?= debian
KERNELS_6.1 := debian gki debug kcsan
KERNELS := $(KERNELS_6.1) $(addsuffix -6.12,$(KERNELS_6.1))
ifeq ($(filter $(KERNELS),$(KERNEL)),)
$(error KERNEL=$(KERNEL): one of $(KERNELS))
endif
# The shape (debian, gki, debug, kcsan) and the generation (6.1, 6.12).
KERNEL_SHAPE := $(patsubst %-6.12,%,$(KERNEL))
KERNEL_GENERATION := $(if $(filter %-6.12,$(KERNEL)),6.12,6.1)
# With LLVM, CROSS_COMPILE only when asked for on the command line.
KBUILD_TOOLCHAIN = $(if $(LLVM),LLVM=$(LLVM) $(if $(filter-out default file,$(origin CROSS_COMPILE)),CROSS_COMPILE=$(CROSS_COMPILE)),CROSS_COMPILE=$(CROSS_COMPILE))

.PHONY: build-forms-test device-tests deb deb-check dkms-test reserved-keys-check all deps guest-deps guest-programs module modules_install guest guest-test demo shell bench host-test host-test-tsan fuzz kernel-fuzz kernel-fuzz-replay lint test clean distclean dt-check test-all fresh-root-test

# The external-module convention of Android's kernel build (build.sh's
# EXT_MODULES, Kleaf's kernel_module) and of Yocto's module.bbclass: they
# call `make -C <this checkout> KERNEL_SRC=<kernel> [M=...] [O=...] modules`,
# then modules_install, and clean. Everything else is the kernel's
# documented interface run on platform/linux, whose Kbuild decides what a
# kernel needs; nothing of ours is added to the command line.
ifneq ($(KERNEL_SRC),)
all: modules
else
all: module
endif

deps:
	@$(ROOT)/scripts/install-deps.sh

# What one target uses (scripts/install-deps.sh names each profile): make
# dt-check installs dt-schema, not a compiler of kernels.
deps-%:
	@$(ROOT)/scripts/install-deps.sh $*

# What a guest needs: Debian's own 6.1 (make demo, the default) the cross
# compilers, kbuild and QEMU; Debian's 6.12 pahole too; a kernel of ours
# what builds it (clang-19, that generation's kernel source, pahole).
GUEST_PROFILE := $(if $(filter debian,$(KERNEL_SHAPE)),$(if $(filter 6.12,$(KERNEL_GENERATION)),guest-6.12,demo),kernel$(if $(filter 6.12,$(KERNEL_GENERATION)),-6.12))
guest-deps: deps-$(GUEST_PROFILE)

# Kbuild has no MO= in 6.1: build/module holds a Kbuild that points src at
# platform/linux, so the objects land here and the sources stay clean.
# What a kernel needs (its BTF step included) is platform/linux/Kbuild's to
# decide: nothing but the toolchain goes on Kbuild's command line.
module: $(if $(KDIR),,deps-module)
	@kdir="$(KDIR)"; out="$(MODULE_OUT)"; \
	if [ -z "$$kdir" ]; then kdir=$$($(ROOT)/scripts/kernel/fetch-kernel.sh) || exit 1; fi; \
	$(ROOT)/scripts/kernel/check-kdir.sh "$$kdir" "$(LLVM)" || exit 1; \
	if [ -n "$(LLVM)" ]; then \
		llvm_bin=$$($(ROOT)/scripts/kernel/llvm-path.sh "$$kdir" "$(LLVM)") || exit 1; \
		if [ -n "$$llvm_bin" ]; then export PATH="$$llvm_bin:$$PATH"; fi; \
	fi; \
	mkdir -p $$out && \
	printf '# Generated by the top-level Makefile.\nsrc := %s\ninclude $$(src)/Kbuild\n' \
		"$(ROOT)/platform/linux" >$$out/Kbuild.new && \
	{ cmp -s $$out/Kbuild.new $$out/Kbuild || cp $$out/Kbuild.new $$out/Kbuild; } && \
	rm -f $$out/Kbuild.new && \
	echo "module: building against $$kdir" && \
	$(MAKE) --no-print-directory -C "$$kdir" M=$$out ARCH=$(ARCH) $(KBUILD_TOOLCHAIN) modules && \
	$(ROOT)/scripts/check/check-module.sh "$$kdir" "$$out" "$(LLVM)" "$(CROSS_COMPILE)" && \
	{ [ -z "$(TEST_MODULES)" ] || { mkdir -p $$out/test && \
		printf '# Generated by the top-level Makefile.\nsrc := %s\ninclude $$(src)/Kbuild\n' \
			"$(ROOT)/tests/kmod" >$$out/test/Kbuild && \
		$(MAKE) --no-print-directory -C "$$kdir" M=$$out/test ARCH=$(ARCH) $(KBUILD_TOOLCHAIN) modules; }; } && \
	echo "module: $$out/sensorevent.ko $$out/libc_sec_dlkm.ko"

# The guest: Debian's kernel, our modules built for it, static test
# programs (64-bit, and 32-bit ARM for the compat entry) and the control CLI.
# Debian's 6.1 also brings the guest's busybox, whichever kernel it boots.
KROOT := $(BUILD)/kernel/current/root
KROOT_6.12 := $(BUILD)/kernel/current-6.12/root
GUEST_BIN := $(GUEST_DIR)/bin
TARGET_CXXFLAGS := -static -O2 -std=c++20 -Wall -Wextra -Werror -pthread -I$(ROOT)/include -I$(ROOT)
TARGET_DEPS := $(ROOT)/tests/target/guest.h $(wildcard $(ROOT)/include/sensorevent/*.h $(ROOT)/include/uapi/*.h $(ROOT)/kernel_api/*.h)
GUEST_PROGRAMS := $(GUEST_BIN)/sensorevent-test $(GUEST_BIN)/sensorevent-test32 $(GUEST_BIN)/sensorevent-ctl \
	$(GUEST_BIN)/sensorevent-deploy-test $(GUEST_BIN)/sensorevent-bench $(GUEST_BIN)/sensorevent-udev-test \
	$(GUEST_BIN)/sensorevent-scs-test $(GUEST_BIN)/sensorevent-libudev-listener
CTL_SOURCES := $(ROOT)/tools/sensorevent-ctl.cpp $(wildcard $(ROOT)/tools/ctl/*.cpp)
# Fault injection through fail-nth: run on the debug kernel only.
FAULTS_SOURCE := $(ROOT)/tests/target/fault_injection_test.cpp
GUEST_PROGRAMS += $(if $(wildcard $(FAULTS_SOURCE)),$(GUEST_BIN)/sensorevent-faults)

$(GUEST_BIN)/sensorevent-faults: $(FAULTS_SOURCE) $(TARGET_DEPS)
	@mkdir -p $(@D)
	aarch64-linux-gnu-g++ $(TARGET_CXXFLAGS) -o $@ $<

TARGET_TEST_SOURCES := $(ROOT)/tests/target/sensorevent_test.cpp $(ROOT)/tests/target/held_read_test.cpp \
	$(ROOT)/tests/target/info_before_a_fault_test.cpp
$(GUEST_BIN)/sensorevent-test: $(TARGET_TEST_SOURCES) $(ROOT)/tests/target/user_page_tests.h $(TARGET_DEPS)
	@mkdir -p $(@D)
	aarch64-linux-gnu-g++ $(TARGET_CXXFLAGS) -o $@ $(TARGET_TEST_SOURCES)

# Segments aligned for the largest page an arm64 kernel uses (64 KB): the
# default puts code and data in one 16 KB page. Checked on each link.
$(GUEST_BIN)/sensorevent-test32: $(ROOT)/tests/target/compat_test.cpp $(TARGET_DEPS) $(ROOT)/scripts/check/check-segments.sh
	@mkdir -p $(@D)
	arm-linux-gnueabihf-g++ $(TARGET_CXXFLAGS) -Wl,-z,max-page-size=0x10000 -o $@ $<
	@$(ROOT)/scripts/check/check-segments.sh $@ || { rm -f $@; exit 1; }

$(GUEST_BIN)/sensorevent-ctl: $(CTL_SOURCES) $(wildcard $(ROOT)/tools/ctl/*.h) $(TARGET_DEPS)
	@mkdir -p $(@D)
	aarch64-linux-gnu-g++ $(TARGET_CXXFLAGS) -o $@ $(CTL_SOURCES)

# The one program linked against the guest's own libc (Debian 12's, in the
# udev root only): it dlopen()s Debian's libudev.so.1. The C++ runtime is
# linked in, since the udev root has no libstdc++.
$(GUEST_BIN)/sensorevent-libudev-listener: $(ROOT)/tests/target/libudev_listener.cpp $(ROOT)/tests/target/escaped_value.h
	@mkdir -p $(@D)
	aarch64-linux-gnu-g++ -O2 -std=c++20 -Wall -Wextra -Werror -static-libstdc++ -static-libgcc -o $@ $< -ldl

# The deployment tests expect sensorevent-ctl's own lines: they link its
# messages.
$(GUEST_BIN)/sensorevent-deploy-test: $(ROOT)/tests/target/deploy_test.cpp $(ROOT)/tests/target/deployment.h $(filter-out %/sensorevent-ctl.cpp,$(CTL_SOURCES)) $(TARGET_DEPS)
	@mkdir -p $(@D)
	aarch64-linux-gnu-g++ $(TARGET_CXXFLAGS) -o $@ $(filter %.cpp,$^)

$(GUEST_BIN)/sensorevent-scs-test: $(ROOT)/tests/target/scs_test.cpp $(TARGET_DEPS)
	@mkdir -p $(@D)
	aarch64-linux-gnu-g++ $(TARGET_CXXFLAGS) -o $@ $<

$(GUEST_BIN)/sensorevent-udev-test: $(ROOT)/tests/target/udev_test.cpp $(ROOT)/tests/target/deployment.h $(ROOT)/tests/target/escaped_value.h $(TARGET_DEPS)
	@mkdir -p $(@D)
	aarch64-linux-gnu-g++ $(TARGET_CXXFLAGS) -o $@ $<

# The guest boots KERNEL with the modules built for it by that kernel's
# own compiler; each kernel has its own folders. Debian's kernels run on a
# Cortex-A57; the kernels we build on a CPU that enforces BTI and pointer
# authentication.
, := ,
KERNEL_GUEST := $(GUEST_DIR)/$(KERNEL)
KERNEL_MODULES := $(if $(filter debian,$(KERNEL)),$(MODULE_DIR),$(MODULE_DIR)/$(KERNEL))
KERNEL_CPU := $(if $(filter debian,$(KERNEL_SHAPE)),cortex-a57,max$(,)pauth-impdef=on)
KERNEL_ROOT := $(if $(filter 6.12,$(KERNEL_GENERATION)),$(KROOT_6.12),$(KROOT))
# build-kernel.sh and fetch-kernel.sh take the generation; 6.1 is their default.
KERNEL_GENERATION_ARG := $(filter-out 6.1,$(KERNEL_GENERATION))

$(GUEST_BIN)/sensorevent-bench: $(ROOT)/tests/bench/sensorevent_bench.cpp $(wildcard $(ROOT)/tests/bench/*.h) $(TARGET_DEPS)
	@mkdir -p $(@D)
	aarch64-linux-gnu-g++ $(TARGET_CXXFLAGS) -o $@ $<

# The target tests as a bundle for the device itself: the static test
# programs, the POSIX sh runner (tests/device/run_tests.sh) and its README,
# in build/sensorevent-device-tests-VERSION-arm64.tar.gz.
DEVICE_TESTS_VERSION = $(shell dpkg-parsechangelog -l $(ROOT)/debian/changelog -S Version)
DEVICE_TESTS = $(BUILD)/sensorevent-device-tests-$(DEVICE_TESTS_VERSION)-arm64.tar.gz
DEVICE_TEST_PROGRAMS := $(GUEST_BIN)/sensorevent-test $(GUEST_BIN)/sensorevent-test32 $(GUEST_BIN)/sensorevent-faults
device-tests: guest-deps
	@$(MAKE) --no-print-directory $(DEVICE_TEST_PROGRAMS)
	@$(ROOT)/scripts/device/pack-device-tests.sh $(DEVICE_TESTS) $(DEVICE_TESTS_VERSION) $(DEVICE_TEST_PROGRAMS)

# The programs every guest packs, built once (make test builds them before
# the guests of the eight kernels are made side by side).
guest-programs: $(GUEST_PROGRAMS)

guest: guest-deps
	@set -e; \
	if [ "$(KERNEL_SHAPE)" = debian ]; then \
		kdir=$$($(ROOT)/scripts/kernel/fetch-kernel.sh $(KERNEL_GENERATION_ARG)); \
		$(MAKE) --no-print-directory module KDIR=$$kdir ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- MODULE_OUT=$(KERNEL_MODULES) TEST_MODULES=1; \
		image=$$(ls $(KERNEL_ROOT)/boot/vmlinuz-* | head -n 1); \
		extra=""; \
	else \
		kdir=$$($(ROOT)/scripts/kernel/build-kernel.sh $(KERNEL_SHAPE) $(KERNEL_GENERATION_ARG)); \
		$(MAKE) --no-print-directory module KDIR=$$kdir ARCH=arm64 LLVM=-19 MODULE_OUT=$(KERNEL_MODULES) TEST_MODULES=1; \
		image=$$kdir/arch/arm64/boot/Image; \
		extra=$$(ls $$kdir/samples/kmemleak/kmemleak-test.ko $$kdir/lib/test_ubsan.ko 2>/dev/null || true); \
	fi; \
	$(ROOT)/scripts/kernel/fetch-kernel.sh >/dev/null; \
	$(MAKE) --no-print-directory $(GUEST_PROGRAMS); \
	udev_root=$$($(ROOT)/scripts/guest/fetch-udev.sh); \
	extra="$$extra $$(ls $(KERNEL_MODULES)/test/scs_probe.ko 2>/dev/null || true)"; \
	$(ROOT)/scripts/device/pack-device-tests.sh $(DEVICE_TESTS) $(DEVICE_TESTS_VERSION) $(DEVICE_TEST_PROGRAMS) >/dev/null; \
	GUEST_DEVICE_TESTS=$(DEVICE_TESTS) \
	GUEST_IMAGE=$$image GUEST_CPU=$(KERNEL_CPU) GUEST_EXTRA_MODULES="$$extra $(KERNEL_MODULES)/test/misc_peer.ko $(KERNEL_MODULES)/test/platform_rival.ko" \
		GUEST_UDEV_ROOT=$$udev_root \
		$(ROOT)/scripts/guest/make-guest.sh $(KROOT) $(KERNEL_GUEST) $(KERNEL_MODULES) $(GUEST_PROGRAMS)

# Two matching nodes: the tests also see the second one refused. Then a
# boot that loads nothing itself: the device manager loads both modules
# from the installed tree (platform/linux/guest/modes/coldplug.sh), busybox's
# mdev there and Debian's udev in a third boot (modes/udev.sh). gki-6.12
# patches the shadow call stack in, at boot and at module load, on a CPU
# with neither pointer authentication nor BTI (BTI needs paciasp as the
# landing pad): its tests run again on a CPU without pointer
# authentication, once with BTI (the shadow stack stays off) and once with
# BTI turned off by the kernel's command line (the kernel patches it in).
NO_PAC_CPU := max$(,)pauth=off
# The device tests' boot (make device-tests, as a device runs them) on
# Debian's 6.1 and 6.12, gki-6.12 and debug-6.12 (the runner's fault
# injection), with both nodes and -d; on Debian's
# 6.12 once more with one node and no right to unbind (a read-only sysfs),
# showing the skips (scripts/test/parts.py has the same boots).
DEVICE_LIMITED_SKIPS := no second node|no right to unbind|no fault injection|no udev daemon
DEVICE_BOOTS := $(if $(filter debian debian-6.12 gki-6.12 debug-6.12,$(KERNEL)),1,0)
DEVICE_LIMITED_BOOTS := $(if $(filter debian-6.12,$(KERNEL)),1,0)
# On Debian's 6.1 once more with the driver in use (loaded before the run)
# and no -d: the run must change nothing.
DEVICE_IN_USE_SKIPS := loaded before the run|run the runner with -d|no fault injection|no udev daemon
DEVICE_IN_USE_BOOTS := $(if $(filter debian,$(KERNEL)),1,0)
GUEST_TEST_BOOTS := $(if $(filter gki-6.12,$(KERNEL)),5,3)
# Its report is KTAP (Documentation/dev-tools/ktap.rst): one subtest per
# boot, the PASS and FAIL lines around them unknown lines that a KTAP
# reader passes over.
guest-test: guest
	@status=0; \
	echo "KTAP version 1"; \
	echo "1..$$(($(GUEST_TEST_BOOTS) + $(DEVICE_BOOTS) + $(DEVICE_LIMITED_BOOTS) + $(DEVICE_IN_USE_BOOTS)))"; \
	$(ROOT)/scripts/check/check-modinfo.sh $(KERNEL_MODULES)/sensorevent.ko || status=1; \
	$(ROOT)/scripts/check/check-install.sh $(KERNEL_MODULES) $(BUILD)/install-check/$(KERNEL) || status=1; \
	$(ROOT)/scripts/check/check-rules.sh || status=1; \
	GUEST_KTAP_NUMBER=1 $(ROOT)/scripts/guest/run-guest.sh test $(KERNEL_GUEST) $(KERNEL_GUEST)/sensorevent-two.dtb || status=1; \
	GUEST_KTAP_NUMBER=2 $(ROOT)/scripts/guest/run-guest.sh coldplug $(KERNEL_GUEST) $(KERNEL_GUEST)/sensorevent.dtb || status=1; \
	GUEST_KTAP_NUMBER=3 $(ROOT)/scripts/guest/run-guest.sh udev $(KERNEL_GUEST) $(KERNEL_GUEST)/sensorevent.dtb || status=1; \
	if [ "$(KERNEL)" = gki-6.12 ]; then \
		GUEST_KTAP_NUMBER=4 GUEST_BOOT_CPU=$(NO_PAC_CPU) GUEST_BOOT_NAME=nopac \
			$(ROOT)/scripts/guest/run-guest.sh test $(KERNEL_GUEST) $(KERNEL_GUEST)/sensorevent-two.dtb || status=1; \
		GUEST_KTAP_NUMBER=5 GUEST_BOOT_CPU=$(NO_PAC_CPU) GUEST_BOOT_APPEND=arm64.nobti GUEST_BOOT_NAME=nopac-nobti \
			$(ROOT)/scripts/guest/run-guest.sh test $(KERNEL_GUEST) $(KERNEL_GUEST)/sensorevent-two.dtb || status=1; \
	fi; \
	if [ $(DEVICE_BOOTS) = 1 ]; then \
		GUEST_KTAP_NUMBER=$$(($(GUEST_TEST_BOOTS) + 1)) GUEST_BOOT_APPEND=device_tests=-d \
			$(ROOT)/scripts/guest/run-guest.sh device $(KERNEL_GUEST) $(KERNEL_GUEST)/sensorevent-two.dtb || status=1; \
	fi; \
	if [ $(DEVICE_LIMITED_BOOTS) = 1 ]; then \
		GUEST_KTAP_NUMBER=$$(($(GUEST_TEST_BOOTS) + 2)) GUEST_BOOT_APPEND=device_sysfs=ro GUEST_BOOT_NAME=limited \
			GUEST_DEVICE_SKIPS="$(DEVICE_LIMITED_SKIPS)" \
			$(ROOT)/scripts/guest/run-guest.sh device $(KERNEL_GUEST) $(KERNEL_GUEST)/sensorevent.dtb || status=1; \
	fi; \
	if [ $(DEVICE_IN_USE_BOOTS) = 1 ]; then \
		GUEST_KTAP_NUMBER=$$(($(GUEST_TEST_BOOTS) + $(DEVICE_BOOTS) + $(DEVICE_LIMITED_BOOTS) + 1)) GUEST_BOOT_APPEND=device_modules=loaded GUEST_BOOT_NAME=in-use \
			GUEST_DEVICE_SKIPS="$(DEVICE_IN_USE_SKIPS)" \
			$(ROOT)/scripts/guest/run-guest.sh device $(KERNEL_GUEST) $(KERNEL_GUEST)/sensorevent-two.dtb || status=1; \
	fi; \
	exit $$status

ifeq ($(KERNEL_SRC),)
# The modules make module left in MODULE_OUT, as they are (nothing is
# rebuilt), under $(INSTALL_MOD_PATH)/lib/modules/RELEASE/extra and depmod
# for RELEASE, the kernel they were built for (their vermagic). With KDIR,
# that kernel's release must be theirs.
modules_install:
	@if [ -z "$(INSTALL_MOD_PATH)" ]; then \
		echo "modules_install: give INSTALL_MOD_PATH=DIR (the root of the device's file system; / for this machine)"; \
		exit 2; fi
	@$(ROOT)/scripts/modules-install.sh $(MODULE_OUT) $(INSTALL_MOD_PATH) $(KDIR)
else
# KERNEL_SRC=: Kbuild's own targets on platform/linux, as those build
# systems expect: M= names this checkout (or platform/linux in it), absolute
# or, as Android's build.sh and Kleaf pass it, relative to KERNEL_SRC; O= is
# the kernel's output folder. The modules and objects land next to the
# sources (platform/linux) and `make clean` takes them away; except for a
# relative M= with O=, below.
KBUILD_M := $(abspath $(if $(M),$(if $(filter /%,$(M)),$(M),$(if $(wildcard $(KERNEL_SRC)/$(M)),$(KERNEL_SRC)/$(M),$(M))),$(ROOT)))
KBUILD_M := $(if $(wildcard $(KBUILD_M)/platform/linux/Kbuild),$(KBUILD_M)/platform/linux,$(KBUILD_M))
ifeq ($(wildcard $(KBUILD_M)/Kbuild),)
$(error M=$(M): neither this checkout nor its platform/linux (looked in $(KBUILD_M)))
endif
# The same defaults as make module: ARCH=arm64, and the cross compiler
# (CROSS_COMPILE, or LLVM= for a clang-built kernel), so that a tree that
# sets neither (a kernel built from source, Debian's 6.1 headers on an x86
# machine) builds for the device and modules_install strips with the
# device's strip. What a caller passes (Yocto's environment, Kleaf's
# LLVM=1) wins.
KBUILD_ARGS = ARCH=$(ARCH) $(KBUILD_TOOLCHAIN)
# Kleaf's kernel_module and build.sh's EXT_MODULES pass a relative M= and
# O=, and take Module.symvers and the unstripped modules from $(O)/$(M),
# that path as a shell resolves it. Android's common kernels put a relative
# M='s outputs there themselves; mainline before 6.13 (which has MO=), and
# so every kernel built from Debian's source, puts them in the sources. So
# here Kbuild runs on that folder itself, on every kernel, with a Kbuild
# there that points src at platform/linux (as make module's build/module
# has), and its modules_install and clean are that folder's.
KBUILD_OUT := $(if $(and $(O),$(M)),$(if $(filter /%,$(M)),,$(O)/$(M)))
ifneq ($(KBUILD_OUT),)
KBUILD_EXT = mkdir -p "$(KBUILD_OUT)" && out=$$(cd -P "$(KBUILD_OUT)" && pwd -P) && \
	printf '\043 Generated by %s for M=%s O=%s.\nsrc := %s\ninclude $$(src)/Kbuild\n' \
		"$(ROOT)/Makefile" "$(M)" "$(O)" "$(KBUILD_M)" >"$$out/Kbuild.new" && \
	{ cmp -s "$$out/Kbuild.new" "$$out/Kbuild" || cp "$$out/Kbuild.new" "$$out/Kbuild"; } && rm -f "$$out/Kbuild.new" && \
	$(MAKE) -C $(KERNEL_SRC) O=$(O) M="$$out" $(KBUILD_ARGS)
else
KBUILD_EXT = $(MAKE) -C $(KERNEL_SRC) $(if $(O),O=$(O)) M=$(KBUILD_M) $(KBUILD_ARGS)
endif
# What the build is, as a user reads it.
KBUILD_SHOWN = $(MAKE) -C $(KERNEL_SRC) $(if $(O),O=$(O)) M=$(or $(KBUILD_OUT),$(KBUILD_M)) $(KBUILD_ARGS)
# The tree whose configuration counts: the output folder when O= names one.
KBUILD_KDIR := $(or $(O),$(KERNEL_SRC))

# The checks of make module, before Kbuild's own errors: the tree is there,
# is a kernel tree prepared for modules, and was built with the compiler
# given (with LLVM=1, the kernel's clang is put first on PATH when another
# one is).
.PHONY: modules
modules modules_install:
	@$(ROOT)/scripts/kernel/check-kdir.sh "$(KBUILD_KDIR)" "$(LLVM)" $(if $(O),O,KERNEL_SRC) $@ || exit 1; \
	if [ -n "$(LLVM)" ]; then \
		llvm_bin=$$($(ROOT)/scripts/kernel/llvm-path.sh "$(KBUILD_KDIR)" "$(LLVM)") || exit 1; \
		if [ -n "$$llvm_bin" ]; then export PATH="$$llvm_bin:$$PATH"; fi; \
	fi; \
	echo "$(KBUILD_SHOWN) $@"; \
	$(KBUILD_EXT) $@
endif
ifeq ($(KERNEL_SRC),)
.PHONY: modules
modules:
	@echo "modules: the external-module convention needs KERNEL_SRC=<the kernel tree> (our own build: make module KDIR=...)"; exit 2
endif

# The device-tree binding against Debian's dt-schema tools: the schema, the
# fixtures of tests/dt and the guest's own trees.
dt-check: deps-dt guest
	@$(ROOT)/scripts/check/check-dt-binding.sh $(BUILD)/dt-check $(KERNEL_GUEST)/sensorevent.dtb $(KERNEL_GUEST)/sensorevent-two.dtb

demo: guest
	@$(ROOT)/scripts/guest/run-guest.sh demo $(KERNEL_GUEST) $(KERNEL_GUEST)/sensorevent.dtb

# An interactive shell in the guest (leave with exit, or Ctrl-A X);
# CMD='...', or commands piped in, run there instead, and the guest powers
# off with their exit status.
shell: export SHELL_COMMANDS := $(if $(filter command line,$(origin CMD)),$(value CMD))
shell: guest
	@$(ROOT)/scripts/guest/run-guest.sh shell $(KERNEL_GUEST) $(KERNEL_GUEST)/sensorevent.dtb

# A boot with five CPUs and a quiet console on the guest's own CPU, on the
# host's clock and on an instruction-count clock (BENCH_CLOCK=host|icount|both);
# each table ends with its ratios. BENCH_QUICK=1: a few rounds, only to show
# it runs; BENCH_BOOTS=N: N boots and how far their ratios lie apart.
BENCH_QUICK ?=
BENCH_BOOTS ?= 1
BENCH_CLOCK ?= both
bench: guest
	@BENCH_QUICK=$(BENCH_QUICK) BENCH_BOOTS=$(BENCH_BOOTS) BENCH_CLOCK=$(BENCH_CLOCK) \
		$(ROOT)/scripts/guest/bench.sh $(KERNEL_GUEST)

# The Debian package, built with debhelper and dh-dkms from a copy of the
# checkout; its version is debian/changelog's. Its path is the last line.
deb: deps-deb
	@deb=$$($(ROOT)/scripts/dkms/build-deb.sh $(BUILD)/deb) && echo "deb: the package: $$deb"

# The package on a Debian 12 arm64 system booted in QEMU: DKMS builds and
# installs both modules for Debian's 6.1, udev loads them after a reboot,
# Debian's 6.12 and its headers make DKMS build them again, then the same
# after a reboot into 6.12, and removing the package removes them all.
# What DKMS will find in it, checked here: dkms.conf as dkms reads it, the
# rule, the group, and dkms.conf's build on a copy of the packaged source
# against Debian's 6.1 and 6.12 headers.
DEB_FILE = $(BUILD)/deb/sensorevent-dkms_$(shell dpkg-parsechangelog -l $(ROOT)/debian/changelog -S Version)_all.deb
deb-check: deps-deb-check deb
	@$(ROOT)/scripts/dkms/check-deb.sh $(DEB_FILE) $$($(ROOT)/scripts/kernel/fetch-kernel.sh) $$($(ROOT)/scripts/kernel/fetch-kernel.sh 6.12)

dkms-test: deps-dkms deb-check $(GUEST_BIN)/sensorevent-ctl
	@$(ROOT)/scripts/dkms/dkms-test.sh $(BUILD)/dkms-test $(BUILD)/deb $(GUEST_BIN)/sensorevent-ctl


# The reserved-key tests also read the arm64 loader of the libc6 that the
# guests download (Debian's current one), whatever the host's glibc is: a
# failed download stops the build here rather than fail that test later.
WITH_GUEST_LOADER = root=$$($(ROOT)/scripts/guest/fetch-udev.sh) || exit 1; set -x;
GUEST_LOADER_ARG = -DGUEST_LOADER=$$root/lib/ld-linux-aarch64.so.1

# HOST_JOBS: how many compilers at once (make test gives each host part its
# share of the machine); the default is one per CPU.
HOST_JOBS ?= $(shell nproc)
host-test: deps-host
	@$(WITH_GUEST_LOADER) cmake -S $(ROOT) -B $(BUILD)/host -DCMAKE_BUILD_TYPE=Debug $(GUEST_LOADER_ARG)
	cmake --build $(BUILD)/host -j $(HOST_JOBS)
	ctest --test-dir $(BUILD)/host --output-on-failure

# Both modules built as each build system builds an external module (the
# kernel's make -C KDIR M=, Android's build.sh and Kleaf, Yocto), on all
# eight kernels with their compilers, side by side; the vendor symbol list
# of deploy/android against what the modules of gki and gki-6.12 use;
# README's make module and modules_install lines. BUILD_FORMS_KERNELS=...
# for fewer kernels.
BUILD_FORMS_KERNELS ?=
build-forms-test: deps
	@python3 $(ROOT)/tests/build_forms/build_forms.py $(BUILD_FORMS_KERNELS)

reserved-keys-check: deps-reserved-keys
	@$(ROOT)/scripts/check/check-reserved-keys.sh

host-test-tsan: deps-host
	@$(WITH_GUEST_LOADER) cmake -S $(ROOT) -B $(BUILD)/host-tsan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread $(GUEST_LOADER_ARG)
	cmake --build $(BUILD)/host-tsan -j $(HOST_JOBS)
	ctest --test-dir $(BUILD)/host-tsan --output-on-failure

# clang's libFuzzer, in build/fuzz; the corpus stays in build/fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz: deps-fuzz
	@$(ROOT)/scripts/fuzz/fuzz.sh run $(FUZZ_SECONDS)

# The real module fuzzed inside QEMU guests on a debug kernel (KASAN,
# lockdep, kmemleak, UBSAN, fault injection, KCOV): FUZZ_JOBS guests for
# FUZZ_MINUTES; the corpus and the findings stay in the cache folder.
# KERNEL= names the kernel (debug unless given: the one with KCOV).
FUZZ_MINUTES ?= 60
FUZZ_JOBS ?= 4
FUZZ_KERNEL := $(if $(filter file,$(origin KERNEL)),debug,$(KERNEL))
FUZZ_PROFILE := kernel$(if $(filter %-6.12,$(FUZZ_KERNEL)),-6.12)
kernel-fuzz: deps-$(FUZZ_PROFILE)
	@KFUZZ_KERNEL=$(FUZZ_KERNEL) $(ROOT)/scripts/fuzz/kernel-fuzz.sh run $(FUZZ_MINUTES) $(FUZZ_JOBS)

# One finding (or any inputs) again: INPUT=FILE..., every call and its result.
kernel-fuzz-replay: deps-$(FUZZ_PROFILE)
	@KFUZZ_KERNEL=$(FUZZ_KERNEL) $(ROOT)/scripts/fuzz/kernel-fuzz.sh replay $(INPUT)

lint: deps-lint
	@if [ -x $(ROOT)/scripts/lint.sh ]; then $(ROOT)/scripts/lint.sh; \
	else echo "lint: scripts/lint.sh not there yet, nothing to do"; fi

# The parts run side by side (scripts/test/parts.py); TEST_JOBS=N: at most N
# CPUs' worth at once; TEST_PARTS=a,b: only those parts and what they need.
# What the runner itself needs (python3) comes with the same install step as
# everything else, before it starts.
test:
	@$(ROOT)/scripts/install-deps.sh
	@TEST_TIER=quick python3 $(ROOT)/scripts/test/run_tests.py

test-all:
	@$(ROOT)/scripts/install-deps.sh
	@TEST_TIER=$${TEST_TIER:-full} python3 $(ROOT)/scripts/test/run_tests.py

# README's two commands in a fresh Debian 12 root (debootstrap minbase with
# git and make), on this checkout's HEAD: FRESH_ROOT=DIR, FRESH_COMMAND=...
# in place of the two.
FRESH_ROOT ?= /var/tmp/sensorevent-fresh-root
fresh-root-test:
	@$(ROOT)/scripts/test/fresh-root.sh $(FRESH_ROOT) $(FRESH_COMMAND)

# build/, and what Kbuild left in platform/linux (the kernel's interface
# builds there): Kbuild's own clean when KERNEL_SRC names the kernel, else
# the same files found by the patterns Kbuild's clean of an external module
# removes. The Debian kernels fetch-kernel.sh downloaded and unpacked
# (build/kernel) are a cache, as ~/.cache/sensorevent is: clean keeps them
# and says so; distclean removes them too.
clean:
ifneq ($(KERNEL_SRC),)
	$(KBUILD_EXT) clean
endif
	@if [ -d $(BUILD) ]; then find $(BUILD) -mindepth 1 -maxdepth 1 ! -name kernel -exec rm -rf {} +; fi
	@$(ROOT)/scripts/kbuild-clean.sh $(ROOT)/platform/linux
	@if [ -d $(BUILD)/kernel ]; then \
		echo "clean: removed build/ but the Debian kernels it downloaded, kept in $(BUILD)/kernel ($$(du -sh $(BUILD)/kernel | cut -f1); make distclean removes them too)"; \
	else echo "clean: removed build/"; fi
	@echo "clean: the kernels of ours and the downloads stay in $${SENSOREVENT_CACHE:-$$HOME/.cache/sensorevent} (remove that folder to rebuild them)"

distclean:
ifneq ($(KERNEL_SRC),)
	$(KBUILD_EXT) clean
endif
	rm -rf $(BUILD)
	@$(ROOT)/scripts/kbuild-clean.sh $(ROOT)/platform/linux
	@echo "distclean: removed build/, the downloaded Debian kernels with it; the kernels of ours stay in $${SENSOREVENT_CACHE:-$$HOME/.cache/sensorevent}"
