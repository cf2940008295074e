"""The build files of deploy/ replayed: the make calls that Yocto's
module.bbclass makes of deploy/yocto/sensorevent_git.bb and that Kleaf's
kernel_module makes of deploy/kleaf/BUILD.bazel, run on a kernel, with
what each tool then expects of the results. And the KERNEL_SRC=
convention of the checkout's Makefile as a user types it, with the words
it gives for a tree or a compiler that cannot build the modules.

Each function returns a build_forms.Result of PASS/FAIL lines.
"""

import glob
import hashlib
import os
import re
import shutil

import build_forms as bf

RECIPE = os.path.join(bf.ROOT, "deploy", "yocto", "sensorevent_git.bb")
BUILD_FILE = os.path.join(bf.ROOT, "deploy", "kleaf", "BUILD.bazel")
# Where a Kleaf workspace keeps the driver (its Bazel package).
KLEAF_PACKAGE = "vendor/sensorevent"


def recipe_variables(text):
    """VAR = "value" and VAR += "value" lines of a BitBake recipe, joined as
    BitBake joins them (+= adds a space), and the body of do_install:append."""
    values = {}
    for m in re.finditer(r'^([A-Za-z_][\w:${}-]*)\s*(\+?=|\?=)\s*"([^"]*)"', text, re.M):
        name, op, value = m.groups()
        if op == "+=":
            values[name] = (values.get(name, "") + " " + value).strip()
        elif op == "?=":
            values.setdefault(name, value)
        else:
            values[name] = value
    body = re.search(r"^do_install:append\(\) \{\n(.*?)^\}", text, re.M | re.S)
    return values, body.group(1) if body else ""


def license_md5(checkout, uri):
    """The md5 of a LIC_FILES_CHKSUM entry's lines, computed as BitBake's
    license check does (the lines from beginline to endline, each with its
    newline); returns (wanted, found)."""
    m = re.fullmatch(r"file://([^;]+)((?:;\w+=[^;]*)*)", uri)
    if not m:
        return None, None
    params = dict(p.split("=", 1) for p in m.group(2).split(";") if p)
    with open(os.path.join(checkout, m.group(1)), "rb") as f:
        lines = f.read().splitlines(keepends=True)
    first = int(params.get("beginline", 1))
    last = int(params.get("endline", len(lines)))
    return params.get("md5"), hashlib.md5(b"".join(lines[first - 1 : last])).hexdigest()


def yocto_toolchain(kernel):
    """KERNEL_CC, KERNEL_LD, KERNEL_AR, KERNEL_OBJCOPY as kernel-arch.bbclass
    gives them: the compiler with options in one variable."""
    if kernel.clang:
        return {
            "CC": f"clang{bf.LLVM_SUFFIX} --target=aarch64-linux-gnu",
            "LD": f"ld.lld{bf.LLVM_SUFFIX}",
            "AR": f"llvm-ar{bf.LLVM_SUFFIX}",
            "OBJCOPY": f"llvm-objcopy{bf.LLVM_SUFFIX}",
        }
    return {
        "CC": "aarch64-linux-gnu-gcc-12 -fuse-ld=bfd",
        "LD": "aarch64-linux-gnu-ld.bfd",
        "AR": "aarch64-linux-gnu-ar",
        "OBJCOPY": "aarch64-linux-gnu-objcopy",
    }


def replay_yocto_recipe(template, kernel):
    """module.bbclass on the recipe: module_do_compile (oe_runmake with
    EXTRA_OEMAKE, KERNEL_PATH, KERNEL_VERSION, CC, LD, AR, OBJCOPY, O= and
    MAKE_TARGETS, ARCH and CROSS_COMPILE exported), module_do_install
    (DEPMOD=echo MODLIB= INSTALL_FW_PATH= ... MODULES_INSTALL_TARGET), then
    the recipe's do_install:append; what the package's FILES name must be
    in ${D}."""
    label = f"build-forms {kernel.name} deploy/yocto"
    res = bf.Result()
    with open(RECIPE) as f:
        text = f.read()
    values, append = recipe_variables(text)
    checkout = bf.fresh_copy(template, f"{kernel.name}-deploy-yocto")
    log = checkout + ".log"
    open(log, "w").close()
    res.check(f"{label}: the recipe inherits module", re.search(r"^inherit\b.*\bmodule\b", text, re.M) is not None)
    wanted, found = license_md5(checkout, values.get("LIC_FILES_CHKSUM", ""))
    res.check(f"{label}: LIC_FILES_CHKSUM's md5 is the file's", wanted is not None and wanted == found, "" if wanted == found else f"{wanted} != {found}")

    tools = yocto_toolchain(kernel)
    env = bf.environment(bf.LLVM_BIN if kernel.clang else None, ARCH="arm64", CROSS_COMPILE="aarch64-linux-gnu-")
    # module.bbclass's own EXTRA_OEMAKE, then the recipe's.
    extra = [f"KERNEL_SRC={kernel.source}"] + values.get("EXTRA_OEMAKE", "").split()
    if kernel.clang:
        extra.append("LLVM=1")
    builddir = kernel.objdir or kernel.source
    tool_args = [f"{k}={v}" for k, v in tools.items()]
    compile_cmd = (
        ["make", f"-j{bf.MAKE_JOBS}"]
        + extra
        + [f"KERNEL_PATH={kernel.source}", f"KERNEL_VERSION={kernel.uts_release}"]
        + tool_args
        + [f"O={builddir}", "KBUILD_EXTRA_SYMBOLS="]
        + values.get("MAKE_TARGETS", "").split()
    )
    rc, _ = bf.run(compile_cmd, cwd=checkout, env=env, log=log)
    res.check(f"{label}: module_do_compile", rc == 0, f"exit {rc}, see {log}" if rc else "")
    built = bf.check_built(res, label, kernel, os.path.join(checkout, "platform", "linux"), log) if rc == 0 else None
    if not built:
        return res
    dest = checkout + "-D"
    shutil.rmtree(dest, ignore_errors=True)
    modlib = os.path.join(dest, "lib", "modules", kernel.uts_release)
    install_cmd = (
        ["make"]
        + extra
        + ["DEPMOD=echo", f"MODLIB={modlib}", f"INSTALL_FW_PATH={dest}/lib/firmware"]
        + [a for a in tool_args if not a.startswith("AR=")]
        + [f"O={builddir}", values.get("MODULES_INSTALL_TARGET", "modules_install")]
    )
    rc, _ = bf.run(install_cmd, cwd=checkout, env=env, log=log)
    res.check(f"{label}: module_do_install", rc == 0, f"exit {rc}" if rc else "")
    for m in bf.MODULES:
        ko = bf.installed(os.path.join(modlib, kernel.default_mod_dir), m)
        res.check(f"{label}: {m} in the image under lib/modules/{kernel.uts_release}/{kernel.default_mod_dir}", ko is not None)
    script = "set -e\n" + append.replace("${S}", checkout).replace("${D}", dest).replace("${nonarch_base_libdir}", "/lib")
    rc, out = bf.run(["bash", "-c", script], env=env, log=log)
    res.check(f"{label}: do_install:append", rc == 0, out.strip()[-200:])
    files = values.get("FILES:${PN}", "").replace("${nonarch_base_libdir}", "/lib").split()
    absent = [f for f in files if not os.path.exists(dest + f)]
    res.check(f"{label}: every file FILES names is installed", files and not absent, " ".join(absent))
    return res


def bazel_list(text, attribute):
    """The strings of one list attribute of the BUILD file's rule."""
    m = re.search(rf"^\s*{attribute}\s*=\s*\[(.*?)\]", text, re.M | re.S)
    return re.findall(r'"([^"]*)"', m.group(1)) if m else []


def bazel_glob(text):
    """srcs = glob([...], exclude = [...]): the two lists."""
    m = re.search(r"^\s*srcs\s*=\s*glob\(\s*\[(.*?)\](.*?)\),", text, re.M | re.S)
    if not m:
        return [], []
    return re.findall(r'"([^"]*)"', m.group(1)), bazel_list(m.group(2), "exclude")


def glob_files(root, includes, excludes):
    """Bazel's glob() over root: ** matches any number of folders."""

    def matched(patterns):
        found = set()
        for p in patterns:
            for path in glob.glob(os.path.join(root, p), recursive=True):
                if os.path.isfile(path):
                    found.add(os.path.relpath(path, root))
        return found

    return sorted(matched(includes) - matched(excludes))


def replay_kleaf_build_file(template, kernel, tc):
    """Kleaf's kernel_module on the BUILD file, in a workspace that holds
    only the files its srcs name (Kleaf's sandbox): make -C <package>
    M=<package, relative to the kernel source> O=<out> KERNEL_SRC=<source>
    (the default target), then the same with DEPMOD=true INSTALL_MOD_PATH=
    INSTALL_MOD_DIR=extra/<package> INSTALL_MOD_STRIP=1 modules_install;
    the modules under the staging folder's extra/<package>/ must be
    exactly the BUILD file's outs."""
    label_tc, tool_args, extra_path = tc
    label = f"build-forms {kernel.name} deploy/kleaf {label_tc}"
    res = bf.Result()
    with open(BUILD_FILE) as f:
        text = f.read()
    outs = bazel_list(text, "outs")
    srcs = glob_files(template, *bazel_glob(text))
    res.check(f"{label}: the BUILD file declares a kernel_module with srcs and outs", "kernel_module(" in text and bool(outs) and bool(srcs))
    workspace = os.path.join(bf.WORK, "forms", f"{kernel.name}-deploy-kleaf-{label_tc}".replace("=", "_"))
    shutil.rmtree(workspace, ignore_errors=True)
    package = os.path.join(workspace, KLEAF_PACKAGE)
    for rel in srcs:
        os.makedirs(os.path.dirname(os.path.join(package, rel)), exist_ok=True)
        shutil.copy2(os.path.join(template, rel), os.path.join(package, rel), follow_symlinks=False)
    shutil.copy2(BUILD_FILE, os.path.join(package, "BUILD.bazel"))
    log = workspace + ".log"
    open(log, "w").close()
    env = bf.environment(extra_path, ARCH="arm64", **dict(a.split("=", 1) for a in tool_args))
    out_dir = kernel.objdir or kernel.source
    base = ["make", "-C", package, f"M={os.path.relpath(package, kernel.source)}", f"O={out_dir}", f"KERNEL_SRC={kernel.source}"]
    rc, _ = bf.run(base + [f"-j{bf.MAKE_JOBS}"], env=env, log=log)
    res.check(f"{label}: make -C <package> M=<relative> O= KERNEL_SRC= with only the srcs", rc == 0, f"exit {rc}, see {log}" if rc else "")
    if rc != 0:
        return res
    staging = workspace + "-staging"
    shutil.rmtree(staging, ignore_errors=True)
    rc, _ = bf.run(
        base
        + ["DEPMOD=true", f"INSTALL_MOD_PATH={staging}", f"INSTALL_MOD_DIR=extra/{KLEAF_PACKAGE}", "INSTALL_MOD_STRIP=1", "modules_install"],
        env=env,
        log=log,
    )
    res.check(f"{label}: DEPMOD=true INSTALL_MOD_PATH= INSTALL_MOD_DIR=extra/<package> INSTALL_MOD_STRIP=1 modules_install", rc == 0, f"exit {rc}" if rc else "")
    found = set()
    for extra_dir in glob.glob(os.path.join(staging, "lib", "modules", "*", "extra", KLEAF_PACKAGE)):
        for dirpath, _, names in os.walk(extra_dir):
            for n in names:
                if ".ko" in n:
                    # A kernel that compresses its modules (Debian's 6.12)
                    # adds .xz: Kleaf's kernels do not.
                    found.add(os.path.relpath(os.path.join(dirpath, n), extra_dir).removesuffix(".xz").removesuffix(".gz").removesuffix(".zst"))
    res.check(
        f"{label}: the staging folder's extra/<package>/ holds exactly the outs",
        found == set(outs),
        f"installed {sorted(found)}, outs {sorted(outs)}",
    )
    return res


def kernel_src_convention(template, kernels):
    """make KERNEL_SRC=... as the documents show it, with nothing else on
    the line, and the words it gives for what cannot build."""
    res = bf.Result()
    label = "build-forms KERNEL_SRC"
    d61 = kernels.get("debian")
    clang = next((k for n, k in kernels.items() if k.clang), None)
    checkout = bf.fresh_copy(template, "kernel-src")
    log = checkout + ".log"
    open(log, "w").close()
    env = bf.environment()
    make = ["make", "--no-print-directory", "-C", checkout]
    # A host strip first on PATH that says so: modules_install must strip
    # with the device's.
    stubs = os.path.join(bf.WORK, "kernel-src-stubs")
    shutil.rmtree(stubs, ignore_errors=True)
    os.makedirs(stubs)
    calls = os.path.join(stubs, "calls")
    with open(os.path.join(stubs, "strip"), "w") as f:
        f.write(f'#!/bin/sh\necho "strip $*" >>{calls}\nexit 1\n')
    os.chmod(os.path.join(stubs, "strip"), 0o755)
    if d61:
        # Debian's 6.1 headers set CROSS_COMPILE only when dpkg's build and
        # host architectures differ: on this x86 machine they do not.
        rc, _ = bf.run(make + [f"KERNEL_SRC={d61.kdir}", "modules"], env=env, log=log)
        mdir = os.path.join(checkout, "platform", "linux")
        built = bf.check_built(res, f"{label} debian: make KERNEL_SRC=<6.1 headers> modules", d61, mdir, log) if rc == 0 else None
        res.check(f"{label} debian: make KERNEL_SRC=<Debian's 6.1 headers> modules, nothing else given", built is not None, "" if built else f"exit {rc}, see {log}")
        if built:
            stage = checkout + "-root"
            shutil.rmtree(stage, ignore_errors=True)
            rc, _ = bf.run(
                make + [f"KERNEL_SRC={d61.kdir}", f"INSTALL_MOD_PATH={stage}", "INSTALL_MOD_STRIP=1", "modules_install"],
                env=bf.environment(stubs),
                log=log,
            )
            host_strip = open(calls).read().strip() if os.path.exists(calls) else ""
            res.check(
                f"{label} debian: modules_install INSTALL_MOD_STRIP=1 strips with the device's strip, not the host's",
                rc == 0 and not host_strip,
                f"exit {rc}; host strip called: {host_strip}" if rc or host_strip else "",
            )
            if rc == 0:
                bf.check_stripped(res, f"{label} debian", built, os.path.join(stage, "lib", "modules", d61.uts_release, d61.default_mod_dir))
        bf.run(make + [f"KERNEL_SRC={d61.kdir}", "clean"], env=env, log=log)
    if clang:
        # A tree built the way a device's is, with Debian's clang 14 first
        # on PATH: LLVM=1 builds for arm64 with the kernel's clang.
        args = [f"KERNEL_SRC={clang.source}"] + ([f"O={clang.objdir}"] if clang.objdir else []) + ["LLVM=1"]
        rc, out = bf.run(make + args + [f"-j{bf.MAKE_JOBS}", "modules"], env=env, log=log)
        mdir = os.path.join(checkout, "platform", "linux")
        ok = rc == 0 and bf.vermagic_release(os.path.join(mdir, "sensorevent.ko")) == clang.uts_release
        res.check(f"{label} {clang.name}: make KERNEL_SRC= O= LLVM=1 modules, nothing else given", ok, f"exit {rc}, see {log}" if not ok else "")
        bf.run(make + args + ["clean"], env=env, log=log)

    # The words for what cannot build, before Kbuild's own.
    missing = os.path.join(checkout, "no-such-kernel")
    unprepared = os.path.join(bf.WORK, "unprepared-kernel")
    os.makedirs(unprepared, exist_ok=True)
    open(os.path.join(unprepared, "Makefile"), "w").close()
    cases = [
        ("a folder that does not exist", [f"KERNEL_SRC={missing}"], "modules", "does not exist"),
        ("a folder that is not a kernel tree", [f"KERNEL_SRC={os.path.join(checkout, 'Documentation')}"], "modules", "is not a kernel tree"),
        ("a tree not prepared for modules", [f"KERNEL_SRC={unprepared}"], "modules_install", "build the kernel there with its .config"),
    ]
    if clang:
        src = [f"KERNEL_SRC={clang.source}"] + ([f"O={clang.objdir}"] if clang.objdir else [])
        cases.append(("gcc against a clang-built tree", src, "modules", f"LLVM={bf.LLVM_SUFFIX}"))
    if d61:
        cases.append(("LLVM= against a gcc-built tree", [f"KERNEL_SRC={d61.kdir}", f"LLVM={bf.LLVM_SUFFIX}"], "modules", "not built with clang"))
    for what, args, target, word in cases:
        rc, out = bf.run(make + args + [target], env=env, log=log)
        said = [l for l in out.splitlines() if l.startswith((target + ":", "llvm-path:"))]
        res.check(
            f"{label}: {target} with {what} stops and says so",
            rc != 0 and any(word in l for l in said) and "No rule to make target" not in out and "error:" not in out,
            (said or out.strip().splitlines()[-1:] or [f"exit {rc}"])[-1],
        )
    if d61:
        # A cross gcc without its g++: the package to install is named, in
        # every way in (the Makefile's convention, and the kernel's own M=).
        nocxx = os.path.join(bf.WORK, "no-cxx")
        shutil.rmtree(nocxx, ignore_errors=True)
        os.makedirs(nocxx)
        for tool in ("gcc-12", "ld", "ld.bfd", "ar", "nm", "objcopy", "objdump", "readelf", "strip"):
            os.symlink(f"/usr/bin/aarch64-linux-gnu-{tool}", os.path.join(nocxx, f"aarch64-linux-gnu-{tool}"))
        cross = f"CROSS_COMPILE={nocxx}/aarch64-linux-gnu-"
        mdir = os.path.join(checkout, "platform", "linux")
        for how, cmd in (
            ("make KERNEL_SRC=", make + [f"KERNEL_SRC={d61.kdir}", cross, "modules"]),
            ("make -C KDIR M=", ["make", "-C", d61.kdir, f"M={mdir}", "ARCH=arm64", cross, "modules"]),
        ):
            rc, out = bf.run(cmd, env=env, log=log)
            res.check(
                f"{label}: {how} with no C++ cross compiler names the package to install",
                rc != 0 and "g++-12-aarch64-linux-gnu" in out and "fixdep" not in out and "not found" not in out,
                (out.strip().splitlines() or [f"exit {rc}"])[-3 if len(out.strip().splitlines()) > 2 else 0],
            )
        bf.run(["make", "-C", d61.kdir, f"M={mdir}", "ARCH=arm64", "clean"], env=env, log=log)
    return res
