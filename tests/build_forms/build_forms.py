#!/usr/bin/env python3
"""Builds both modules the way each build system that vendors and
distributions use builds an external module, on every kernel the guest
tests boot, and checks what each leaves behind. One PASS/FAIL line per
check.

Forms, each run in its own snapshot of this checkout (a git repository of
the working tree's files, so that "clean leaves the checkout as git has
it" is asked of git):

  kbuild   the kernel's documented interface (Documentation/kbuild/modules.rst,
           what DKMS runs): make -C KDIR M=<checkout>/platform/linux modules,
           modules_install with INSTALL_MOD_PATH, INSTALL_MOD_DIR and
           INSTALL_MOD_STRIP=1, then clean; with gcc (CROSS_COMPILE=) on
           Debian's gcc-built kernels, with clang on ours both as LLVM=1 with
           the kernel's clang first on PATH and as LLVM=-19
  kleaf    Kleaf's kernel_module (and Android's build.sh EXT_MODULES, the
           same calls), in a sandbox laid out as Kleaf's: make -C <package>
           M=<package, relative to KERNEL_SRC> O=<kernel output>
           KERNEL_SRC=<kernel source>, then the same with DEPMOD=true
           INSTALL_MOD_PATH=<staging> INSTALL_MOD_DIR=extra/<package>
           INSTALL_MOD_STRIP=1 modules_install; each output looked for
           where Kleaf looks (under O=). On Debian's headers, which have no
           output folder, the "android" form: build.sh's calls without O=
  yocto    Yocto's module.bbclass: oe_runmake in the checkout with
           KERNEL_SRC= and O= (the default target), CC=, LD= and AR= of the
           kernel's toolchain and ARCH/CROSS_COMPILE in the environment;
           then modules_install with MODLIB= and DEPMOD=echo; then make
           clean (base.bbclass's do_configure before a rebuild)

Then, on the modules the kbuild form built for the GKI kernels (gki,
gki-6.12): each kernel symbol they use is on the vendor symbol list of
deploy/android/, and each symbol on it is used by their modules. And the
README's own commands of make module and make modules_install, as a user
types them; deploy/'s Yocto recipe and Kleaf BUILD file replayed, and the
KERNEL_SRC= convention with nothing but the tree given
(tests/build_forms/deploy_forms.py).

Usage: build_forms.py [KERNEL...]   (default: all eight)
"""

import concurrent.futures
import lzma
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WORK = os.path.join(ROOT, "build", "build-forms")
SYMBOL_LIST = os.path.join(ROOT, "deploy", "android", "abi_gki_aarch64_sensorevent")
MODULES = ("sensorevent", "libc_sec_dlkm")
CXX_SOURCES = {
    "sensorevent": sorted(
        os.path.join(ROOT, d, f)
        for d in ("driver", "channel", os.path.join("platform", "linux"))
        for f in os.listdir(os.path.join(ROOT, d))
        if f.endswith(".cpp")
    ),
    "libc_sec_dlkm": sorted(os.path.join(ROOT, "libc_sec", f) for f in os.listdir(os.path.join(ROOT, "libc_sec")) if f.endswith(".cpp")),
}
KERNELS = ["debian", "gki", "debug", "kcsan", "debian-6.12", "gki-6.12", "debug-6.12", "kcsan-6.12"]
# The kernels built as Android's generic kernel image is: the vendor symbol
# list is theirs.
GKI_KERNELS = ("gki", "gki-6.12")
LLVM_SUFFIX = "-19"
LLVM_BIN = "/usr/lib/llvm-19/bin"
READELF = "aarch64-linux-gnu-readelf"
NM = "llvm-nm" + LLVM_SUFFIX  # reads the ELF modules of gcc and clang alike
JOBS = int(os.environ.get("BUILD_FORMS_JOBS", "6"))
MAKE_JOBS = os.environ.get("BUILD_FORMS_MAKE_JOBS", "3")


@dataclass
class Kernel:
    name: str
    kdir: str  # the tree to build against (Debian's headers, or our O= folder)
    source: str  # KERNEL_SRC: the source tree (Debian's headers are both)
    objdir: str  # O=, or "" when the source tree is the output too
    clang: bool
    uts_release: str  # uname -r of the kernel: its vermagic, and where modprobe looks
    btf_modules: bool  # CONFIG_DEBUG_INFO_BTF_MODULES and a vmlinux to base on
    default_mod_dir: str  # where modules_install puts an external module by default


@dataclass
class Result:
    lines: list = field(default_factory=list)

    def check(self, name, ok, detail=""):
        word = "PASS" if ok else "FAIL"
        self.lines.append(f"{word} {name}" + (f": {detail}" if detail else ""))
        return ok


def run(cmd, cwd=None, env=None, log=None):
    proc = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if log:
        with open(log, "a") as f:
            f.write("$ " + " ".join(cmd) + "\n" + proc.stdout + f"[exit {proc.returncode}]\n")
    return proc.returncode, proc.stdout


def config(kdir):
    values = {}
    with open(os.path.join(kdir, "include", "config", "auto.conf")) as f:
        for line in f:
            m = re.match(r"^(CONFIG_\w+)=(.*)$", line.strip())
            if m:
                values[m.group(1)] = m.group(2)
    return values


def find_kernel(name):
    generation = "6.12" if name.endswith("-6.12") else "6.1"
    shape = name.removesuffix("-6.12")
    gen_arg = [] if generation == "6.1" else [generation]
    if shape == "debian":
        cmd = [os.path.join(ROOT, "scripts", "kernel", "fetch-kernel.sh")] + gen_arg
    else:
        cmd = [os.path.join(ROOT, "scripts", "kernel", "build-kernel.sh"), shape] + gen_arg
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        return None
    kdir = proc.stdout.strip().splitlines()[-1]
    conf = config(kdir)
    with open(os.path.join(kdir, "include", "generated", "utsrelease.h")) as f:
        uts = re.search(r'UTS_RELEASE "([^"]*)"', f.read()).group(1)
    source_link = os.path.join(kdir, "source")
    source = os.path.realpath(source_link) if os.path.islink(source_link) else kdir
    # The kernel's own sources: the source tree of an O= folder, or the
    # common tree that Debian's arch headers include.
    srctree = source
    with open(os.path.join(kdir, "Makefile")) as f:
        m = re.search(r"^include (/\S+)/Makefile$", f.read(), re.M)
        if m and source == kdir:
            srctree = m.group(1)
    with open(os.path.join(srctree, "scripts", "Makefile.modinst")) as f:
        default_mod_dir = re.search(r"^INSTALL_MOD_DIR \?= (\S+)$", f.read(), re.M).group(1)
    return Kernel(
        name=name,
        kdir=kdir,
        source=source,
        objdir="" if source == kdir else kdir,
        clang=conf.get("CONFIG_CC_IS_CLANG") == "y",
        uts_release=uts,
        btf_modules=conf.get("CONFIG_DEBUG_INFO_BTF_MODULES") == "y" and os.path.exists(os.path.join(kdir, "vmlinux")),
        default_mod_dir=default_mod_dir,
    )


def snapshot():
    """The working tree's files (tracked and untracked, not ignored) as a
    git repository of their own, committed: the template every form copies."""
    template = os.path.join(WORK, "checkout")
    shutil.rmtree(template, ignore_errors=True)
    os.makedirs(template)
    files = subprocess.run(
        ["git", "-C", ROOT, "ls-files", "-co", "--exclude-standard", "-z"], stdout=subprocess.PIPE, check=True
    ).stdout.split(b"\0")
    for rel in files:
        if not rel:
            continue
        src = os.path.join(ROOT.encode(), rel)
        if not os.path.lexists(src):
            continue  # deleted in the working tree
        dst = os.path.join(template.encode(), rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst, follow_symlinks=False)
    git = ["git", "-C", template, "-c", "user.name=build-forms", "-c", "user.email=build-forms@localhost"]
    subprocess.run(git[:3] + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-qm", "snapshot"], check=True)
    return template


def fresh_copy(template, name):
    # make reads a path with '=' in it as an assignment.
    dest = os.path.join(WORK, "forms", re.sub(r"[^A-Za-z0-9.+-]", "_", name))
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copytree(template, dest, symlinks=True)
    return dest


def git_leftovers(checkout, path="."):
    _, out = run(["git", "-C", checkout, "status", "--porcelain", "--ignored", "--", path])
    return out.strip()


def sections(path):
    rc, out = run([READELF, "-SW", path])
    if rc != 0:
        return None
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", out, re.M))


def unpacked(path):
    """An installed module as a plain .ko (Kbuild may compress it)."""
    if path.endswith(".xz"):
        data = lzma.open(path).read()
    elif path.endswith(".gz"):
        data = gzip.open(path).read()
    elif path.endswith(".zst"):
        data = subprocess.run(["zstd", "-dc", path], stdout=subprocess.PIPE, check=True).stdout
    else:
        return path
    fd, plain = tempfile.mkstemp(suffix=".ko", dir=WORK)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    return plain


def installed(moddir, module):
    for suffix in ("", ".xz", ".gz", ".zst"):
        path = os.path.join(moddir, module + ".ko" + suffix)
        if os.path.exists(path):
            return path
    return None


def vermagic_release(ko):
    rc, out = run(["modinfo", "-F", "vermagic", ko])
    return out.split()[0] if rc == 0 and out.split() else ""


def toolchains(kernel):
    """(label, make arguments, extra PATH) for each compiler form of a kernel."""
    if not kernel.clang:
        return [("gcc", ["CROSS_COMPILE=aarch64-linux-gnu-"], None)]
    return [("LLVM=1", ["LLVM=1"], LLVM_BIN), (f"LLVM={LLVM_SUFFIX}", [f"LLVM={LLVM_SUFFIX}"], None)]


def environment(extra_path=None, **extra):
    env = dict(os.environ)
    # A make run from make (make build-forms-test) must not hand its own
    # command line and flags down to the forms.
    for var in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES"):
        env.pop(var, None)
    if extra_path:
        env["PATH"] = extra_path + ":" + env["PATH"]
    env.update(extra)
    return env


def functions_defined_in(c_file):
    """The functions a C file defines: a name and its parameters at the
    start of a line, followed by a body."""
    with open(c_file) as f:
        text = f.read()
    return {m[0] for m in re.findall(r"^[A-Za-z_][\w \t*]*?\b([A-Za-z_]\w*)\s*\(([^;{}]*?)\)\s*\{", text, re.M)}


def check_built(res, label, kernel, moddir, log):
    """The modules a form built: both there, for this kernel, through
    Kbuild's BTF step where the kernel has one."""
    kos = {m: os.path.join(moddir, m + ".ko") for m in MODULES}
    missing = [m for m, ko in kos.items() if not os.path.exists(ko)]
    if not res.check(f"{label}: both modules built", not missing, f"missing {' '.join(missing)}" if missing else ""):
        return None
    releases = {m: vermagic_release(ko) for m, ko in kos.items()}
    res.check(
        f"{label}: vermagic is the kernel's release {kernel.uts_release}",
        all(r == kernel.uts_release for r in releases.values()),
        " ".join(f"{m}={r}" for m, r in releases.items()),
    )
    with open(log) as f:
        text = f.read()
    if kernel.btf_modules:
        ran = all(re.search(rf"BTF \[M\] \S*/{m}\.ko$", text, re.M) for m in MODULES)
        carried = {m: ".BTF" in (sections(ko) or set()) for m, ko in kos.items()}
        res.check(
            f"{label}: Kbuild's BTF step ran on both modules and each carries .BTF",
            ran and all(carried.values()),
            f"BTF step {'ran' if ran else 'not in the log'}; .BTF in "
            + (" ".join(m for m, c in carried.items() if c) or "neither"),
        )
        # What the BTF holds, read as BPF tools read it (on top of
        # vmlinux's): the binding's C functions, and nothing of the C++
        # objects, whose DWARF pahole cannot encode (a C++ function there
        # would come out as void f(void)).
        if ran and all(carried.values()):
            rc, dump = run(["bpftool", "-B", os.path.join(kernel.kdir, "vmlinux"), "btf", "dump", "file", kos["sensorevent"]])
            funcs = set(re.findall(r"^\[\d+\] FUNC '([^']+)'", dump, re.M))
            c_functions = functions_defined_in(os.path.join(ROOT, "platform", "linux", "kglue.c"))
            others = sorted(funcs - c_functions)
            res.check(
                f"{label}: sensorevent's BTF parses on vmlinux's and holds the binding's C functions, none of the C++ ones",
                rc == 0 and {"kglue_probe", "kglue_write", "kglue_read"} <= funcs and not others,
                f"{len(funcs)} functions" + (f"; not of kglue.c: {' '.join(others)}" if others else "") + (f"; bpftool: {dump.strip()[-200:]}" if rc else ""),
            )
    else:
        res.check(
            f"{label}: no vmlinux with module BTF, so Kbuild skips BTF and says so",
            "Skipping BTF generation" in text or not re.search(r"BTF \[M\]", text),
        )
    # The C++ units' DWARF: none where the BTF step ran, else as the C units'.
    for m, sources in CXX_SOURCES.items():
        rc, out = run(["python3", os.path.join(ROOT, "scripts", "check", "check_debug_info.py"), READELF, kos[m]] + sources)
        res.check(f"{label}: {m}'s C++ units carry DWARF unless Kbuild made module BTF", rc == 0, out.strip())
    return kos


def check_stripped(res, label, built, moddir):
    """INSTALL_MOD_STRIP=1: the installed modules are the built ones less
    their debug information; their BTF (not debug information) stays."""
    for m in MODULES:
        ko = installed(moddir, m)
        if not res.check(f"{label}: {m} installed", ko is not None, f"nothing in {moddir}" if ko is None else ""):
            continue
        plain = unpacked(ko)
        got = sections(plain) or set()
        had = sections(built[m]) or set()
        debug = sorted(s for s in got if s.startswith(".debug_"))
        if any(s.startswith(".debug_") for s in had):
            res.check(f"{label}: {m} installed stripped of its debug sections", not debug, " ".join(debug))
        if ".BTF" in had:
            res.check(f"{label}: {m} installed with its .BTF", ".BTF" in got)
        if plain != ko:
            os.unlink(plain)


def form_kbuild(template, kernel, tc):
    label_tc, tool_args, extra_path = tc
    label = f"build-forms {kernel.name} kbuild {label_tc}"
    res = Result()
    checkout = fresh_copy(template, f"{kernel.name}-kbuild-{label_tc}")
    log = checkout + ".log"
    open(log, "w").close()
    env = environment(extra_path)
    mdir = os.path.join(checkout, "platform", "linux")
    base = ["make", "-C", kernel.kdir, f"M={mdir}", "ARCH=arm64"] + tool_args
    rc, _ = run(base + [f"-j{MAKE_JOBS}", "modules"], env=env, log=log)
    res.check(f"{label}: make -C KDIR M=.../platform/linux modules", rc == 0, f"exit {rc}, see {log}" if rc else "")
    built = check_built(res, label, kernel, mdir, log) if rc == 0 else None
    symbols = undefined_symbols(built) if built else None
    if built:
        stage = checkout + "-install"
        shutil.rmtree(stage, ignore_errors=True)
        rc, _ = run(
            base + [f"INSTALL_MOD_PATH={stage}", "INSTALL_MOD_DIR=updates/sensorevent", "INSTALL_MOD_STRIP=1", "modules_install"],
            env=env,
            log=log,
        )
        moddir = os.path.join(stage, "lib", "modules", kernel.uts_release, "updates", "sensorevent")
        res.check(f"{label}: modules_install INSTALL_MOD_PATH INSTALL_MOD_DIR INSTALL_MOD_STRIP=1", rc == 0, f"exit {rc}" if rc else "")
        if rc == 0:
            check_stripped(res, label, built, moddir)
    rc, _ = run(base + ["clean"], env=env, log=log)
    left = git_leftovers(checkout, "platform/linux")
    res.check(f"{label}: clean leaves platform/linux as git has it", rc == 0 and not left, left.replace("\n", ", "))
    return res, symbols


KLEAF_PACKAGE = "sensorevent"  # the Bazel package of the kernel_module: its folder in the workspace
KLEAF_OUTS = ("sensorevent.ko", "libc_sec_dlkm.ko")  # the outs its BUILD file declares


def link_farm(target, farm):
    """A folder of its own whose entries are links to target's: the tree
    as Kleaf's sandbox holds it, at a path of our choosing (a relative
    M= is resolved from it), with nothing written into target."""
    os.makedirs(farm)
    for entry in os.listdir(target):
        os.symlink(os.path.join(target, entry), os.path.join(farm, entry))


def form_android(template, kernel, tc):
    """Kleaf's kernel_module (kleaf/impl/kernel_module.bzl), whose calls are
    build.sh's EXT_MODULES loop too, replayed in a sandbox laid out as
    Kleaf's: the kernel source at <sandbox>/common, its output folder at
    <sandbox>/out/common, the module's package at <sandbox>/sensorevent,
    so that M= is ../sensorevent. In order: make -C <package> M=<rel>
    O=<OUT_DIR> KERNEL_SRC=<source> (the default target); the same with
    DEPMOD=true INSTALL_MOD_PATH=<staging> INSTALL_MOD_DIR=extra/<package>
    INSTALL_MOD_STRIP=1 modules_install; then what Kleaf takes, where it
    takes it: exactly the declared outs under
    <staging>/lib/modules/*/extra/<package>/, the unstripped ones found
    under <OUT_DIR>/<rel>, and <OUT_DIR>/<rel>/Module.symvers. ARCH is in
    the environment (the build config's).

    These are the layout of Android's common kernels, which put a relative
    M='s outputs under O=; a kernel built from Debian's source (mainline
    before 6.13) puts them in the sources, and the checks hold Android's
    layout on those too. Debian's headers have no output folder apart
    from the source: there build.sh's calls without O= are replayed, and
    the outputs stay in the sources (platform/linux)."""
    label_tc, tool_args, extra_path = tc
    res = Result()
    env = environment(extra_path, ARCH="arm64")
    if not kernel.objdir:
        label = f"build-forms {kernel.name} android {label_tc}"
        checkout = fresh_copy(template, f"{kernel.name}-android-{label_tc}")
        log = checkout + ".log"
        open(log, "w").close()
        rel = os.path.relpath(checkout, kernel.source)
        base = ["make", "-C", checkout, f"M={rel}", f"KERNEL_SRC={kernel.source}"] + tool_args
        rc, _ = run(base + [f"-j{MAKE_JOBS}", "modules"], env=env, log=log)
        res.check(f"{label}: make -C <checkout> M=<relative> KERNEL_SRC= modules (no O=)", rc == 0, f"exit {rc}, see {log}" if rc else "")
        mdir = os.path.join(checkout, "platform", "linux")
        built = check_built(res, label, kernel, mdir, log) if rc == 0 else None
        if built:
            stage = checkout + "-staging"
            shutil.rmtree(stage, ignore_errors=True)
            rc, _ = run(base + [f"INSTALL_MOD_PATH={stage}", "INSTALL_MOD_STRIP=1", "modules_install"], env=env, log=log)
            res.check(f"{label}: INSTALL_MOD_PATH= INSTALL_MOD_STRIP=1 modules_install", rc == 0, f"exit {rc}" if rc else "")
            if rc == 0:
                check_stripped(res, label, built, os.path.join(stage, "lib", "modules", kernel.uts_release, kernel.default_mod_dir))
        return res, None

    label = f"build-forms {kernel.name} kleaf {label_tc}"
    sandbox = os.path.join(WORK, "kleaf", re.sub(r"[^A-Za-z0-9.+-]", "_", f"{kernel.name}-{label_tc}"))
    shutil.rmtree(sandbox, ignore_errors=True)
    ksrc = os.path.join(sandbox, "common")
    out_dir = os.path.join(sandbox, "out", "common")
    link_farm(kernel.source, ksrc)
    link_farm(kernel.objdir, out_dir)
    package = os.path.join(sandbox, KLEAF_PACKAGE)
    shutil.copytree(template, package, symlinks=True)
    log = sandbox + ".log"
    open(log, "w").close()
    rel = os.path.relpath(package, ksrc)
    kleaf_out = os.path.join(out_dir, rel)  # as Kleaf's shell reads ${OUT_DIR}/${ext_mod_rel}
    base = ["make", "-C", package, f"M={rel}", f"O={out_dir}", f"KERNEL_SRC={ksrc}"] + tool_args
    rc, _ = run(base + [f"-j{MAKE_JOBS}"], env=env, log=log)
    res.check(f"{label}: make -C <package> M={rel} O=<OUT_DIR> KERNEL_SRC=<source>", rc == 0, f"exit {rc}, see {log}" if rc else "")
    if rc != 0:
        return res, None
    stage = os.path.join(sandbox, "staging")
    rc, _ = run(
        base + ["DEPMOD=true", f"INSTALL_MOD_PATH={stage}", f"INSTALL_MOD_DIR=extra/{KLEAF_PACKAGE}", "INSTALL_MOD_STRIP=1", "modules_install"],
        env=env,
        log=log,
    )
    res.check(f"{label}: the same with DEPMOD=true INSTALL_MOD_PATH= INSTALL_MOD_DIR=extra/{KLEAF_PACKAGE} INSTALL_MOD_STRIP=1 modules_install", rc == 0, f"exit {rc}" if rc else "")
    # The stripped modules: exactly the declared outs, none undeclared.
    moddirs = [d for d in (os.path.join(stage, "lib", "modules", r, "extra", KLEAF_PACKAGE) for r in (os.listdir(os.path.join(stage, "lib", "modules")) if os.path.isdir(os.path.join(stage, "lib", "modules")) else [])) if os.path.isdir(d)]
    found = sorted(os.path.relpath(os.path.join(d, f), moddir) for moddir in moddirs for d, _, files in os.walk(moddir) for f in files if f.endswith(".ko"))
    res.check(
        f"{label}: <staging>/lib/modules/*/extra/{KLEAF_PACKAGE}/ holds exactly the declared {' '.join(KLEAF_OUTS)}",
        len(moddirs) == 1 and found == sorted(KLEAF_OUTS),
        f"found {' '.join(found) or 'none'} in {len(moddirs)} release folders",
    )
    # The unstripped modules, looked up by name under ${OUT_DIR}/${ext_mod_rel}.
    unstripped = {}
    for ko in KLEAF_OUTS:
        hits = [os.path.join(d, f) for d, _, files in os.walk(kleaf_out) for f in files if f == ko] if os.path.isdir(kleaf_out) else []
        unstripped[ko.removesuffix(".ko")] = hits
    res.check(
        f"{label}: each declared module found once, unstripped, under <OUT_DIR>/{rel}",
        all(len(h) == 1 for h in unstripped.values()),
        " ".join(f"{m}: {len(h)}" for m, h in unstripped.items()),
    )
    built = None
    if all(len(h) == 1 for h in unstripped.values()):
        moddir = os.path.dirname(unstripped["sensorevent"][0])
        built = check_built(res, label, kernel, moddir, log)
        if built and len(moddirs) == 1:
            check_stripped(res, label, built, moddirs[0])
    symvers = os.path.join(kleaf_out, "Module.symvers")
    text = open(symvers).read() if os.path.isfile(symvers) else ""
    res.check(
        f"{label}: <OUT_DIR>/{rel}/Module.symvers, with libc_sec_dlkm's export, for the modules that depend on these",
        re.search(r"^0x[0-9a-f]+\tsnprintf_s\t\S*libc_sec_dlkm\t", text, re.M) is not None,
        "" if text else f"no {symvers}",
    )
    left = git_leftovers(package)
    res.check(f"{label}: the package's sources are left as git has them (the outputs are under O=)", not left, left.replace("\n", ", "))
    return res, None


def form_yocto(template, kernel, tc):
    """module.bbclass: module_do_compile runs oe_runmake (make in ${S}) with
    KERNEL_SRC (EXTRA_OEMAKE), KERNEL_PATH, KERNEL_VERSION, CC, LD, AR and
    O=${STAGING_KERNEL_BUILDDIR}, ARCH and CROSS_COMPILE exported;
    module_do_install runs it with DEPMOD=echo MODLIB=${D}/lib/modules/VER
    modules_install; base.bbclass's do_configure runs make clean before a
    rebuild."""
    label_tc, tool_args, extra_path = tc
    label = f"build-forms {kernel.name} yocto {label_tc}"
    res = Result()
    checkout = fresh_copy(template, f"{kernel.name}-yocto-{label_tc}")
    log = checkout + ".log"
    open(log, "w").close()
    if kernel.clang:
        cross = "aarch64-linux-gnu-"
        tools = [f"CC=clang{LLVM_SUFFIX}", f"LD=ld.lld{LLVM_SUFFIX}", f"AR=llvm-ar{LLVM_SUFFIX}"] + [
            a for a in tool_args if a.startswith("LLVM=")
        ]
    else:
        cross = "aarch64-linux-gnu-"
        tools = ["CC=aarch64-linux-gnu-gcc-12", "LD=aarch64-linux-gnu-ld.bfd", "AR=aarch64-linux-gnu-ar"]
    env = environment(extra_path, ARCH="arm64", CROSS_COMPILE=cross)
    common = [f"KERNEL_SRC={kernel.source}", f"KERNEL_PATH={kernel.source}", f"KERNEL_VERSION={kernel.uts_release}"]
    common += [f"O={kernel.objdir}"] if kernel.objdir else []
    rc, _ = run(["make", f"-j{MAKE_JOBS}"] + common + tools, cwd=checkout, env=env, log=log)
    res.check(f"{label}: make KERNEL_SRC= O= CC= LD= AR= (the default target)", rc == 0, f"exit {rc}, see {log}" if rc else "")
    mdir = os.path.join(checkout, "platform", "linux")
    built = check_built(res, label, kernel, mdir, log) if rc == 0 else None
    if built:
        image = checkout + "-image"
        shutil.rmtree(image, ignore_errors=True)
        modlib = os.path.join(image, "lib", "modules", kernel.uts_release)
        rc, _ = run(["make"] + common + tools + ["DEPMOD=echo", f"MODLIB={modlib}", "modules_install"], cwd=checkout, env=env, log=log)
        res.check(f"{label}: make DEPMOD=echo MODLIB= modules_install", rc == 0, f"exit {rc}" if rc else "")
        if rc == 0:
            for m in MODULES:
                ko = installed(os.path.join(modlib, kernel.default_mod_dir), m)
                res.check(f"{label}: {m} installed under MODLIB/{kernel.default_mod_dir}", ko is not None)
    rc, _ = run(["make"] + common + tools + ["clean"], cwd=checkout, env=env, log=log)
    left = git_leftovers(checkout)
    res.check(f"{label}: make clean leaves the checkout as git has it", rc == 0 and not left, left.replace("\n", ", "))
    return res, None


def undefined_symbols(kos):
    """What the modules take from outside themselves, less what
    libc_sec_dlkm exports (the companion module, not the kernel)."""
    exported = set()
    rc, out = run([NM, "--defined-only", kos["libc_sec_dlkm"]])
    for line in out.splitlines():
        m = re.match(r"^\S+ \S (__ksymtab_)(\S+)$", line)
        if m:
            exported.add(m.group(2))
    wanted = set()
    for ko in kos.values():
        rc, out = run([NM, "-u", ko])
        if rc != 0:
            return None
        wanted.update(line.split()[-1] for line in out.splitlines() if line.strip())
    return wanted - exported, exported


def read_symbol_list(path):
    with open(path) as f:
        lines = f.read().splitlines()
    problems = []
    if not lines or lines[0] != "[abi_symbol_list]":
        problems.append("the first line is not [abi_symbol_list]")
    symbols = []
    for n, line in enumerate(lines[1:], 2):
        if not re.fullmatch(r"  [A-Za-z_][A-Za-z0-9_.]*", line):
            problems.append(f"line {n} is not one indented symbol: {line!r}")
        else:
            symbols.append(line.strip())
    if symbols != sorted(symbols):
        problems.append("the symbols are not sorted")
    if len(set(symbols)) != len(symbols):
        problems.append("a symbol is listed twice")
    return set(symbols), problems


def check_symbol_list(res, used_by_kernel):
    """The vendor symbol list is checked against the GKI build, whose kernel
    exports what the modules take from it: it holds exactly the symbols
    that the modules built for the GKI kernels take, no more. What the
    modules of the checker kernels (KASAN, KCSAN, KCOV, lockdep) take
    besides, no GKI kernel exports, and it is on no list."""
    used_by_kernel = {n: s for n, s in used_by_kernel.items() if n in GKI_KERNELS}
    listed, problems = read_symbol_list(SYMBOL_LIST)
    rel = os.path.relpath(SYMBOL_LIST, ROOT)
    res.check(f"build-forms symbols: {rel} is in Kleaf's format", not problems, "; ".join(problems))
    used = set()
    for name, symbols in sorted(used_by_kernel.items()):
        if symbols is None:
            res.check(f"build-forms symbols {name}: the modules' undefined symbols are known", False, "no modules or nm failed")
            continue
        unlisted = sorted(symbols - listed)
        used |= symbols
        res.check(
            f"build-forms symbols {name}: every kernel symbol the modules use is on the list",
            not unlisted,
            "not listed: " + " ".join(unlisted) if unlisted else "",
        )
    if len(used_by_kernel) == len(GKI_KERNELS):
        unused = sorted(listed - used)
        res.check(
            f"build-forms symbols: every symbol on the list is used by the modules of {' or '.join(GKI_KERNELS)}",
            not unused,
            "unused: " + " ".join(unused) if unused else "",
        )


def readme_commands(template, kernels):
    """The README's make module / make modules_install lines, typed as a
    user types them at the checkout's root."""
    res = Result()
    d612 = kernels.get("debian-6.12")
    d61 = kernels.get("debian")
    gki = kernels.get("gki")
    checkout = fresh_copy(template, "readme")
    log = checkout + ".log"
    open(log, "w").close()
    env = environment()
    label = "build-forms readme"
    make = ["make", "--no-print-directory", "-C", checkout]
    if d612 and d61:
        # "Building for a device", then "Putting it on a device".
        rc, out = run(make + ["module", f"KDIR={d612.kdir}", "ARCH=arm64", "CROSS_COMPILE=aarch64-linux-gnu-"], env=env, log=log)
        built = os.path.join(checkout, "build", "module", "sensorevent.ko")
        res.check(f"{label}: make module KDIR=<Debian's 6.12>", rc == 0 and vermagic_release(built) == d612.uts_release)
        root = os.path.join(checkout, "build", "rootfs")
        rc, out = run(make + ["modules_install", f"INSTALL_MOD_PATH={root}"], env=env, log=log)
        release_dirs = sorted(os.listdir(os.path.join(root, "lib", "modules"))) if os.path.isdir(os.path.join(root, "lib", "modules")) else []
        ok = rc == 0 and release_dirs == [d612.uts_release]
        same = ok and all(
            subprocess.run(
                ["cmp", "-s", os.path.join(checkout, "build", "module", m + ".ko"), os.path.join(root, "lib", "modules", d612.uts_release, "extra", m + ".ko")]
            ).returncode
            == 0
            for m in MODULES
        )
        res.check(
            f"{label}: then make modules_install INSTALL_MOD_PATH= installs those modules, for 6.12, without rebuilding",
            same,
            f"exit {rc}, release folders {release_dirs}",
        )
        # KDIR= through paths that name no release: the release in the
        # messages, and the match, are what the tree says of itself.
        kernels_dir = checkout + "-kernels"
        shutil.rmtree(kernels_dir, ignore_errors=True)
        os.makedirs(kernels_dir)
        this_kernel, other_kernel = os.path.join(kernels_dir, "this-kernel"), os.path.join(kernels_dir, "other-kernel")
        os.symlink(d612.kdir, this_kernel)
        os.symlink(d61.kdir, other_kernel)
        root3 = os.path.join(checkout, "build", "rootfs-match")
        rc, out = run(make + ["modules_install", f"INSTALL_MOD_PATH={root3}", f"KDIR={this_kernel}"], env=env, log=log)
        res.check(
            f"{label}: modules_install with the KDIR of the modules' own kernel installs them",
            rc == 0 and os.path.exists(os.path.join(root3, "lib", "modules", d612.uts_release, "extra", "sensorevent.ko")),
            next((l for l in out.splitlines() if l.startswith("modules_install:") and "KDIR" in l), f"exit {rc}"),
        )
        root2 = os.path.join(checkout, "build", "rootfs-mismatch")
        rc, out = run(make + ["modules_install", f"INSTALL_MOD_PATH={root2}", f"KDIR={other_kernel}"], env=env, log=log)
        res.check(
            f"{label}: modules_install with the KDIR of another kernel is refused, and says so",
            rc != 0 and f"built for {d612.uts_release}" in out and d61.uts_release in out and not os.path.exists(os.path.join(root2, "lib")),
            next((l for l in out.splitlines() if l.startswith("modules_install:")), f"exit {rc}"),
        )
        # A relative MODULE_OUT is the checkout's, and nothing is left elsewhere.
        rc, out = run(make + ["module", f"KDIR={d612.kdir}", "MODULE_OUT=build/module/debian-6.12"], env=env, log=log)
        res.check(
            f"{label}: make module MODULE_OUT=build/module/debian-6.12 (relative)",
            rc == 0 and os.path.exists(os.path.join(checkout, "build", "module", "debian-6.12", "sensorevent.ko")),
            f"exit {rc}",
        )
        left = git_leftovers(checkout)
        res.check(
            f"{label}: the builds leave nothing outside build/",
            all(line == "!! build/" for line in left.splitlines()),
            left.replace("\n", ", "),
        )
        # make clean with no kernel named takes away what the kernel's own
        # interface left in platform/linux, besides build/.
        rc, _ = run(
            ["make", "-C", d612.kdir, f"M={os.path.join(checkout, 'platform', 'linux')}", "ARCH=arm64", "CROSS_COMPILE=aarch64-linux-gnu-", "modules"],
            env=env,
            log=log,
        )
        before = git_leftovers(checkout, "platform/linux")
        rc2, _ = run(make + ["clean"], env=env, log=log)
        left = git_leftovers(checkout)
        res.check(
            f"{label}: make clean (no KERNEL_SRC) after make -C KDIR M=.../platform/linux modules leaves the checkout as git has it",
            rc == 0 and bool(before) and rc2 == 0 and not left,
            f"build exit {rc}, clean exit {rc2}; left: " + left.replace("\n", ", ") if left or rc or rc2 else "",
        )
    # A wrong KDIR gets a word that says what is wrong.
    missing = os.path.join(checkout, "no-such-kernel")
    cases = [
        ("a folder that does not exist, with LLVM=", [f"KDIR={missing}", f"LLVM={LLVM_SUFFIX}"], "does not exist"),
        ("a folder that is not a kernel tree", [f"KDIR={os.path.join(checkout, 'Documentation')}"], "is not a kernel tree"),
    ]
    if gki:
        cases.append(("gcc against a clang-built tree", [f"KDIR={gki.kdir}", "CROSS_COMPILE=aarch64-linux-gnu-"], "LLVM=-19"))
    if d61:
        cases.append(("LLVM= against a gcc-built tree", [f"KDIR={d61.kdir}", f"LLVM={LLVM_SUFFIX}"], "not built with clang"))
    for what, args, word in cases:
        rc, out = run(make + ["module"] + args, env=env, log=log)
        last = [l for l in out.splitlines() if l.startswith(("module:", "llvm-path:"))]
        res.check(
            f"{label}: make module with {what} stops and says so",
            rc != 0 and any(word in l for l in last) and "No rule to make target" not in out and "error:" not in out,
            (last or out.strip().splitlines()[-1:] or [f"exit {rc}"])[-1],
        )
    return res


def install_deps_checks():
    """scripts/install-deps.sh on a machine whose apt sources list bookworm
    alone (as a bare debootstrap writes them): every package is missing and
    apt has a candidate for each but those of Debian 12's security suite,
    where linux-source-6.12 lives. dpkg-query, apt-cache, apt-get and id
    are stand-ins on PATH that record what they were asked."""
    res = Result()
    label = "build-forms install-deps"
    stubs = os.path.join(WORK, "install-deps-stubs")
    shutil.rmtree(stubs, ignore_errors=True)
    os.makedirs(stubs)
    calls = os.path.join(stubs, "calls")
    scripts = {
        "dpkg-query": "exit 1",
        "id": "echo 0",
        "apt-cache": 'case "$2" in linux-source-6.12) printf "%s:\\n  Installed: (none)\\n  Candidate: (none)\\n" "$2" ;; '
        '*) printf "%s:\\n  Installed: (none)\\n  Candidate: 1.0\\n" "$2" ;; esac',
        "apt-get": f'echo "apt-get $*" >>{calls}',
    }
    for name, body in scripts.items():
        path = os.path.join(stubs, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)
    env = environment(stubs)
    script = os.path.join(ROOT, "scripts", "install-deps.sh")
    for profile, should_install in (("all", False), ("demo", True)):
        if os.path.exists(calls):
            os.unlink(calls)
        rc, out = run([script, profile], env=env)
        asked = open(calls).read() if os.path.exists(calls) else ""
        installs = [l for l in asked.splitlines() if " install " in l]
        if not should_install:
            res.check(
                f"{label}: a package of a suite the sources lack names the suite to add, and installs nothing",
                rc != 0 and "linux-source-6.12" in out and "bookworm-security" in out and not installs,
                out.strip().splitlines()[-1] if out.strip() else f"exit {rc}",
            )
        else:
            wanted = installs[-1].split() if installs else []
            res.check(
                f"{label}: make demo's packages are the cross compilers, kbuild and QEMU, not the 6.12 sources or clang",
                rc == 0
                and {"qemu-system-arm", "g++-aarch64-linux-gnu", "linux-kbuild-6.1"} <= set(wanted)
                and not {"linux-source-6.12", "linux-source-6.1", "clang-19", "dwarves"} & set(wanted),
                " ".join(wanted) or f"exit {rc}: {out.strip()}",
            )
    return res


def main():
    global WORK
    names = sys.argv[1:] or KERNELS
    # A folder for each set of kernels: make test-all runs several sets
    # side by side, and each copies the checkout afresh.
    WORK = os.path.join(WORK, "+".join(names) if sys.argv[1:] else "all")
    os.makedirs(WORK, exist_ok=True)
    kernels = {}
    results = []
    for name in names:
        k = find_kernel(name)
        if k is None:
            print(f"FAIL build-forms {name}: the kernel tree is there (fetch-kernel.sh or build-kernel.sh failed)")
        else:
            kernels[name] = k
    template = snapshot()
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=JOBS) as pool:
        readme = pool.submit(readme_commands, template, kernels)
        deps = pool.submit(install_deps_checks)
        # deploy/'s Yocto recipe and Kleaf BUILD file replayed, and the
        # KERNEL_SRC= convention as typed.
        # deploy_forms reads this module's state (WORK) as build_forms: the
        # same module, not a second copy of this script.
        sys.modules.setdefault("build_forms", sys.modules[__name__])
        import deploy_forms

        replays = [pool.submit(deploy_forms.kernel_src_convention, template, kernels)]
        for k in kernels.values():
            replays.append(pool.submit(deploy_forms.replay_yocto_recipe, template, k))
            replays.append(pool.submit(deploy_forms.replay_kleaf_build_file, template, k, toolchains(k)[0]))
        for k in kernels.values():
            for tc in toolchains(k):
                jobs.append((k, "kbuild", pool.submit(form_kbuild, template, k, tc)))
            # build.sh and Kleaf put the kernel's clang on PATH and pass LLVM=1.
            tc = toolchains(k)[0]
            jobs.append((k, "android", pool.submit(form_android, template, k, tc)))
            jobs.append((k, "yocto", pool.submit(form_yocto, template, k, toolchains(k)[-1])))
        used = {}
        for k, form, job in jobs:
            res, symbols = job.result()
            print("\n".join(res.lines), flush=True)
            results.append(res)
            if form == "kbuild":
                if symbols is None:
                    used.setdefault(k.name, None)
                elif used.get(k.name, set()) is not None:
                    used[k.name] = used.get(k.name, set()) | symbols[0]
        for res in [readme.result(), deps.result()] + [r.result() for r in replays]:
            print("\n".join(res.lines), flush=True)
            results.append(res)
    res = Result()
    check_symbol_list(res, {n: used.get(n) for n in kernels})
    print("\n".join(res.lines), flush=True)
    results.append(res)
    failed = sum(1 for r in results for l in r.lines if l.startswith("FAIL"))
    return 1 if failed or len(kernels) != len(names) else 0


if __name__ == "__main__":
    sys.exit(main())
