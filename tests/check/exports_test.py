#!/usr/bin/env python3
# Usage: exports_test.py [CLANG]
# scripts/check/check-exports.py on a small kernel tree written here (its
# Kbuild makefiles, a .config and sources with the kernel's EXPORT_* lines,
# as Linux writes them) and on fixture modules compiled here for arm64: one
# that calls the functions a case names and carries a licence and namespace
# imports in .modinfo (the driver's side), one that exports snprintf_s as
# Kbuild's EXPORT_SYMBOL does (the companion module). One PASS or FAIL line
# per case.
import os
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CHECK = os.path.join(ROOT, "scripts", "check", "check-exports.py")
CLANG = sys.argv[1] if len(sys.argv) > 1 else "clang-19"

TREE = {
    "Kbuild": "obj-y\t+= kernel/\nobj-$(CONFIG_BLOCK)\t+= block/\nobj-y\t+= drivers/\nobj-y += arch/$(SRCARCH)/\n",
    "kernel/Makefile": "obj-y = core.o \\\n\tpanic.o\nobj-$(CONFIG_KCOV) += kcov.o\nobj-$(CONFIG_KCSAN) += kcsan/\n",
    "kernel/core.c": (
        '#include "inc.c"\n'
        "void core_plain(void) {}\nEXPORT_SYMBOL(core_plain);\n"
        "void core_gpl(void) {}\nEXPORT_SYMBOL_GPL(core_gpl);\n"
        "void core_ns(void) {}\nEXPORT_SYMBOL_NS_GPL(core_ns, SOME_NS);\n"
        "DEFINE_PER_CPU(int, cpu_number);\nEXPORT_PER_CPU_SYMBOL(cpu_number);\n"
        "EXPORT_TRACEPOINT_SYMBOL_GPL(sched_thing);\n"
        'void kvm_only(void) {}\nEXPORT_SYMBOL_GPL_FOR_MODULES(kvm_only, "kvm");\n'
        'void for_sensors(void) {}\nEXPORT_SYMBOL_GPL_FOR_MODULES(for_sensors, "sensor*");\n'
    ),
    # Built only as part of core.c: no makefile names it.
    "kernel/inc.c": "void included_fn(void) {}\nEXPORT_SYMBOL(included_fn);\n",
    "kernel/panic.c": "void __stack_chk_fail(void) {}\nEXPORT_SYMBOL(__stack_chk_fail);\n",
    "kernel/kcov.c": "void kcov_thing(void) {}\nEXPORT_SYMBOL(kcov_thing);\n",
    "kernel/kcsan/Makefile": "obj-y := core.o\n",
    "kernel/kcsan/core.c": (
        "#define DEFINE_TSAN_READ(size)\t\\\n\tvoid __tsan_read##size(void *p) {}\t\\\n"
        "\tEXPORT_SYMBOL(__tsan_read##size)\nDEFINE_TSAN_READ(4);\n"
    ),
    "block/Makefile": "obj-y := bdev.o\n",
    "block/bdev.c": "void block_fn(void) {}\nEXPORT_SYMBOL(block_fn);\n",
    "drivers/Makefile": "obj-y += char/\n",
    "drivers/char/Makefile": (
        "obj-y += misc.o printk.o\nmisc-y := misc_core.o\nmisc-$(CONFIG_MISC_EXTRA) += misc_extra.o\n"
    ),
    "drivers/char/misc_core.c": "int misc_register(void *m) { return 0; }\nEXPORT_SYMBOL(misc_register);\n",
    "drivers/char/misc_extra.c": "void misc_extra_fn(void) {}\nEXPORT_SYMBOL(misc_extra_fn);\n",
    "drivers/char/printk.c": (
        "#define define_level(func, level)\t\\\nvoid func(const void *dev) {}\t\\\nEXPORT_SYMBOL(func);\n"
        "define_level(_dev_warn, 4);\n"
    ),
    "arch/arm64/Makefile": "libs-y := arch/arm64/lib/ $(libs-y)\n",
    "arch/arm64/lib/Makefile": "lib-y := memcpy.o\n",
    "arch/arm64/lib/memcpy.S": "SYM_FUNC_START(memcpy)\nSYM_FUNC_END(memcpy)\nEXPORT_SYMBOL(memcpy)\n",
    # Another architecture's export is not this kernel's.
    "arch/x86/lib/Makefile": "obj-y += x86.o\n",
    "arch/x86/lib/x86.c": "void x86_only(void) {}\nEXPORT_SYMBOL(x86_only);\n",
}
CONFIG = "CONFIG_KCSAN=y\n# CONFIG_KCOV is not set\n# CONFIG_BLOCK is not set\n"

GOOD = ["misc_register", "core_plain", "core_gpl", "memcpy", "__tsan_read4", "_dev_warn", "cpu_number",
        "__tracepoint_sched_thing", "included_fn", "__stack_chk_fail", "snprintf_s"]
GPL_ONLY = {"core_gpl", "core_ns", "__tracepoint_sched_thing"}
CHECK_LINE = "every kernel symbol sensorevent imports is exported by the kernel's source for this configuration"
AGREE_LINE = "the source's exports agree with the kernel's Module.symvers on sensorevent's imports"


def symvers(symbols, gpl=GPL_ONLY):
    return "".join(f"0x00000000\t{s}\tvmlinux\tEXPORT_SYMBOL{'_GPL' if s in gpl else ''}\t\n" for s in symbols)


# name, functions the driver calls, its .modinfo, .config lines added,
# Module.symvers (None: none), exit status, what the lines must say
CASES = [
    ("what the tree exports for its configuration", GOOD, ["license=GPL v2"], "", None, 0,
     f"PASS t: {CHECK_LINE}: 10 symbols"),
    ("a symbol exported nowhere", GOOD + ["not_exported"], ["license=GPL v2"], "", None, 1,
     "not_exported (exported nowhere in the source)"),
    ("a symbol only another architecture exports", ["misc_register", "x86_only"], ["license=GPL v2"], "", None, 1,
     "x86_only (exported nowhere in the source)"),
    ("an object its option leaves out", ["misc_register", "kcov_thing"], ["license=GPL v2"], "", None, 1,
     "kcov_thing (exported only where this configuration builds nothing: kernel/kcov.o: CONFIG_KCOV is not set)"),
    ("the same object with its option set", ["misc_register", "kcov_thing"], ["license=GPL v2"], "CONFIG_KCOV=y\n",
     None, 0, f"PASS t: {CHECK_LINE}: 2 symbols"),
    ("a folder its option leaves out", ["block_fn"], ["license=GPL v2"], "", None, 1,
     "block_fn (exported only where this configuration builds nothing: block/bdev.o: block/: CONFIG_BLOCK is not set)"),
    ("a part of a composite object its option leaves out", ["misc_extra_fn"], ["license=GPL v2"], "", None, 1,
     "misc_extra_fn (exported only where this configuration builds nothing: drivers/char/misc_extra.o: "
     "CONFIG_MISC_EXTRA is not set)"),
    ("a GPL-only export in a module of another licence", ["misc_register", "core_gpl"], ["license=Proprietary"], "",
     None, 1, "core_gpl (GPL-only, and sensorevent's licence is Proprietary)"),
    ("an export for all in a module of another licence", ["misc_register", "core_plain"], ["license=Proprietary"], "",
     None, 0, f"PASS t: {CHECK_LINE}: 2 symbols"),
    ("a namespaced export the module does not import", ["core_ns"], ["license=GPL"], "", None, 1,
     "core_ns (exported in namespace SOME_NS, which sensorevent does not import)"),
    ("a namespaced export the module imports", ["core_ns"], ["license=GPL", "import_ns=SOME_NS"], "", None, 0,
     f"PASS t: {CHECK_LINE}: 1 symbols"),
    ("an export for other modules only", ["kvm_only"], ["license=GPL"], "", None, 1,
     "kvm_only (exported only for the modules kvm)"),
    ("an export for modules whose name fits sensorevent's", ["for_sensors"], ["license=GPL"], "", None, 0,
     f"PASS t: {CHECK_LINE}: 1 symbols"),
    ("Module.symvers that agrees", GOOD, ["license=GPL v2"], "", symvers(s for s in GOOD if s != "snprintf_s"), 0,
     f"PASS t: {AGREE_LINE}: 10 symbols"),
    ("Module.symvers without one the source exports", GOOD, ["license=GPL v2"], "",
     symvers(s for s in GOOD if s not in ("snprintf_s", "memcpy")), 1,
     f"FAIL t: {AGREE_LINE}: memcpy: exported by the source, not in Module.symvers"),
    ("Module.symvers with one the source refuses", ["misc_register", "kcov_thing"], ["license=GPL v2"], "",
     symvers(["misc_register", "kcov_thing"]), 1,
     f"FAIL t: {AGREE_LINE}: kcov_thing: refused by the source, in Module.symvers"),
    ("Module.symvers that calls an export for all GPL-only", ["misc_register"], ["license=GPL v2"], "",
     symvers(["misc_register"], gpl={"misc_register"}), 1,
     f"FAIL t: {AGREE_LINE}: misc_register: for all by the source, GPL-only in Module.symvers"),
]

COMPANION = """
int snprintf_s(char *s, unsigned long n, unsigned long max, const char *f, ...) { return 0; }
const void *const __ksymtab_snprintf_s = (const void *)snprintf_s;
void core_plain(void);
void call(void) { core_plain(); }
"""


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def compile_c(directory, name, source):
    """An arm64 object named as a module (modinfo reads only a .ko's)."""
    path = os.path.join(directory, name)
    write(path + ".c", source)
    subprocess.run([CLANG, "--target=aarch64-linux-gnu", "-O2", "-ffreestanding", "-c", "-o", path + ".ko", path + ".c"],
                   check=True)
    return path + ".ko"


def driver_source(calls, modinfo):
    body = "".join(f"extern void {c}(void);\n" for c in calls)
    body += "".join(
        f'static const char modinfo{i}[] __attribute__((section(".modinfo"), used, aligned(1))) = "{entry}";\n'
        for i, entry in enumerate(modinfo)
    )
    return body + "void probe(void) {\n" + "".join(f"\t{c}();\n" for c in calls) + "}\n"


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as directory:
        companion = compile_c(directory, "companion", COMPANION)
        for n, (name, calls, modinfo, config, module_symvers, status, expected) in enumerate(CASES):
            kdir = os.path.join(directory, f"kdir{n}")
            for rel, text in TREE.items():
                write(os.path.join(kdir, "source", rel), text)
            write(os.path.join(kdir, ".config"), CONFIG + config)
            if module_symvers is not None:
                write(os.path.join(kdir, "Module.symvers"), module_symvers)
            driver = compile_c(directory, f"driver{n}", driver_source(calls, modinfo))
            run = subprocess.run([sys.executable, CHECK, "t", kdir, driver, companion], capture_output=True, text=True)
            if run.returncode == status and expected in run.stdout:
                print(f"PASS exports {name}: exit {status}, {expected}")
            else:
                failed += 1
                print(f"FAIL exports {name}: exit {run.returncode} (expected {status}), lines: {run.stdout.strip()!r}"
                      f" {run.stderr.strip()}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
