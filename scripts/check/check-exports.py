#!/usr/bin/env python3
"""Usage: check-exports.py LABEL KDIR SENSOREVENT_KO LIBC_SEC_KO

The kernel symbols both modules import, against what the kernel tree in
KDIR exports, read from its source where the tree has no Module.symvers (a
tree prepared for modules only): each symbol must be exported by an
EXPORT_SYMBOL* line of the generic code or of arm64's, in a file whose
object this configuration builds as far as the Kbuild makefiles say
(obj-$(CONFIG_X), a composite object's parts, each folder's own entry in
its parent's makefile). A GPL-only export needs a GPL-compatible licence of
the module that imports it, and a namespaced one its import_ns. What the
makefiles do not say plainly (an object #included by another, an #ifdef
round the export, a line of make functions) counts for the symbol, so a
symbol is refused only where the source shows it cannot be there.

Where KDIR has the kernel's Module.symvers (a built kernel), the same
reading is checked against it: each symbol the source finds exported must
be in Module.symvers with the same GPL-ness and namespace, and each it
refuses must be missing. One PASS/FAIL line each.
"""

import fnmatch
import os
import re
import subprocess
import sys

ARCH = "arm64"
NM = "llvm-nm-19"
MODINFO = "modinfo"

# include/linux/license.h: the licences whose modules may use GPL-only
# exports.
GPL_COMPATIBLE = {"GPL", "GPL v2", "GPL and additional rights", "Dual BSD/GPL", "Dual MIT/GPL", "Dual MPL/GPL"}

EXPORT = re.compile(
    r"\bEXPORT_(SYMBOL|PER_CPU_SYMBOL|TRACEPOINT_SYMBOL)(_GPL_FOR_MODULES|_GPL|_NS|_NS_GPL)?\s*\(\s*([A-Za-z0-9_#]+)\s*"
    r"(?:,\s*([A-Za-z0-9_\"*,.-]+)\s*)?\)"
)
EXPORT_WORD = r"EXPORT_(SYMBOL|PER_CPU_SYMBOL|TRACEPOINT_SYMBOL)(_GPL_FOR_MODULES|_GPL|_NS|_NS_GPL)?\s*\("
# include/linux/tracepoint.h: what EXPORT_TRACEPOINT_SYMBOL(name) exports.
TRACEPOINT_SYMBOLS = ("__tracepoint_", "__traceiter_", "__SCK__tp_func_", "__SCT__tp_func_")


def exported_names(m):
    """The names one EXPORT_* line exports, its GPL-ness and namespace."""
    what, kind, name, ns = m.group(1), m.group(2) or "", m.group(3), m.group(4)
    names = [prefix + name for prefix in TRACEPOINT_SYMBOLS] if what == "TRACEPOINT_SYMBOL" else [name]
    ns = ns.strip('"') if ns else None
    if kind == "_GPL_FOR_MODULES":
        # include/linux/export.h: a namespace that only the modules it
        # names (a pattern) may use, without importing it.
        return names, True, "module:" + (ns or "")
    return names, kind.endswith("GPL"), ns


# One assignment of a Kbuild list: obj-y, obj-$(CONFIG_X), name-objs.
ASSIGN = re.compile(r"^\s*([A-Za-z0-9_]+)-(y|objs|\$\((CONFIG_[A-Za-z0-9_]+)\))\s*[:+]?=(.*)$")
# Folders whose makefiles build nothing for this kernel.
SKIP_DIRS = {"tools", "scripts", "samples", "Documentation", "usr", ".git"}

# Kbuild's lists: obj- and lib- (built into the kernel, or as modules),
# and the top-level Makefile's core-, drivers-, libs-.
LISTS = {"obj", "lib", "core", "drivers", "libs"}


def read_config(path):
    values = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"^(CONFIG_[A-Za-z0-9_]+)=(.*)$", line.strip())
            if m:
                values[m.group(1)] = m.group(2)
    return values


def source_roots(src):
    """The folders of the source that this architecture's kernel builds from."""
    dirs = [d for d in sorted(os.listdir(src)) if os.path.isdir(os.path.join(src, d)) and d not in SKIP_DIRS]
    roots = [os.path.join(src, d) for d in dirs if d != "arch"]
    if "arch" in dirs:
        roots.append(os.path.join(src, "arch", ARCH))
    return [r for r in roots if os.path.isdir(r)]


def source_exports(src, roots):
    """{pattern: [(file, gpl, namespace)]} of every export in ROOTS."""
    done = subprocess.run(
        ["grep", "-rIE", "--include=*.c", "--include=*.S", "--include=*.h", EXPORT_WORD] + roots,
        capture_output=True,
        text=True,
        check=False,
    )
    if done.returncode not in (0, 1):
        raise OSError(done.stderr.strip() or f"grep exited {done.returncode}")
    exports = {}
    for line in done.stdout.splitlines():
        path, _, text = line.partition(":")
        rel = os.path.relpath(path, src)
        for m in EXPORT.finditer(re.sub(r"\s*##\s*", "##", text)):
            names, gpl, ns = exported_names(m)
            for name in names:
                exports.setdefault(name, []).append((rel, gpl, ns))
    return exports


def matches(pattern, symbol):
    """Whether SYMBOL is the name PATTERN exports: itself, or a name made
    by pasting (__tsan_read##size, __asan_report_load##size##_noabort)."""
    if "##" not in pattern:
        return pattern == symbol
    # The first piece and those that start with _ are literal; the others
    # are a macro's parameters and stand for a word each.
    regex = ""
    for i, piece in enumerate(pattern.split("##")):
        literal = i == 0 or piece.startswith("_")
        regex += re.escape(piece) if literal else r"[A-Za-z0-9_]+"
    return re.fullmatch(regex, symbol) is not None


class Makefiles:
    """Kbuild's makefiles of one source tree, read as far as they say
    plainly whether an object or a folder is built."""

    def __init__(self, src, config):
        self.src = src
        self.config = config
        self.cache = {}

    def lines(self, directory):
        if directory not in self.cache:
            found = []
            for name in ("Kbuild", "Makefile"):
                path = os.path.join(self.src, directory, name)
                if os.path.isfile(path):
                    with open(path, errors="replace") as f:
                        text = f.read().replace("\\\n", " ")
                    for line in text.splitlines():
                        line = line.split("#", 1)[0].replace("$(SRCARCH)", ARCH).replace("$(ARCH)", ARCH)
                        m = ASSIGN.match(line)
                        if m:
                            found.append((m.group(1), m.group(3), m.group(4).split()))
                        elif "+=" in line or ":=" in line:
                            found.append((None, None, line.split()))
            self.cache[directory] = found
        return self.cache[directory]

    def enabled(self, var):
        return var is None or self.config.get(var) in ("y", "m")

    def built(self, directory, target, seen=()):
        """(True, "") if the makefiles build TARGET (an object, or a
        folder ending in /) of DIRECTORY, (False, why) if they show it is
        not built, (None, "") if they do not say."""
        if (directory, target) in seen:
            return None, ""
        seen = seen + ((directory, target),)
        mentions = []
        for prefix, var, words in self.lines(directory):
            if target in words or (directory and os.path.join(directory, target) in words):
                mentions.append((prefix, var))
        if not mentions:
            return None, ""
        why = []
        unknown = False
        for prefix, var in mentions:
            if prefix is None:
                unknown = True
                continue
            if not self.enabled(var):
                why.append(f"{var} is not set")
                continue
            if prefix in LISTS:
                ok, reason = self.folder(directory, seen)
            else:
                ok, reason = self.built(directory, prefix + ".o", seen)
            if ok is None:
                unknown = True
            elif ok:
                return True, ""
            else:
                why.append(reason)
        if unknown:
            return None, ""
        return False, f"{os.path.join(directory, target)}: " + "; ".join(why)

    def folder(self, directory, seen):
        if directory in ("", "arch/" + ARCH):
            return True, ""
        parent = os.path.dirname(directory)
        ok, why = self.built(parent, os.path.basename(directory) + "/", seen)
        if ok is None and parent != "":
            # arch/arm64/Makefile names its folders by their full path.
            ok, why = self.built("arch/" + ARCH, directory + "/", seen) if directory.startswith("arch/") else (None, "")
        if ok is None and os.path.dirname(parent) == "" and parent != "arch":
            ok, why = self.built("", directory + "/", seen)
        return ok, why

    def object_built(self, path):
        directory, name = os.path.split(path)
        if not name.endswith((".c", ".S")):
            return None, ""
        return self.built(directory, name[:-2] + ".o")


def module_symbols(ko):
    done = subprocess.run([NM, "-u", ko], capture_output=True, text=True, check=False)
    if done.returncode != 0:
        return None
    return {line.split()[-1] for line in done.stdout.splitlines() if line.strip()}


def companion_exports(ko):
    done = subprocess.run([NM, "--defined-only", ko], capture_output=True, text=True, check=False)
    return {m.group(1) for m in re.finditer(r"^\S+ \S __ksymtab_(\S+)$", done.stdout, re.M)}


def modinfo(ko, field):
    done = subprocess.run([MODINFO, "-F", field, ko], capture_output=True, text=True, check=False)
    return [line for line in done.stdout.splitlines() if line]


def read_symvers(path):
    symvers = {}
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 4:
                symvers[fields[1]] = (fields[3].endswith("_GPL"), fields[4] if len(fields) > 4 and fields[4] else None)
    return symvers


DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z0-9_]+)\(([^)]*)\)(.*)$", re.M)


def macro_exports(src, roots, symbol):
    """[(file, gpl, namespace)]: the files where SYMBOL is exported by a
    macro of the same file that exports one of its parameters, as
    drivers/base/core.c's define_dev_printk_level(_dev_warn, ...) does."""
    done = subprocess.run(["grep", "-rlwI", "--include=*.c", "--include=*.S", symbol] + roots,
                          capture_output=True, text=True, check=False)
    found = []
    for path in done.stdout.splitlines():
        with open(path, errors="replace") as f:
            text = f.read().replace("\\\n", " ")
        for m in DEFINE.finditer(text):
            name, params = m.group(1), [p.strip() for p in m.group(2).split(",")]
            for e in EXPORT.finditer(m.group(3)):
                arg = e.group(3)
                _, gpl, ns = exported_names(e)
                if e.group(1) != "SYMBOL" or arg not in params:
                    continue
                index = params.index(arg)
                for call in re.finditer(r"^[ \t]*" + re.escape(name) + r"\(([^)]*)\)", text, re.M):
                    args = [a.strip() for a in call.group(1).split(",")]
                    if len(args) > index and args[index] == symbol:
                        found.append((os.path.relpath(path, src), gpl, ns))
    return found


def verdict(symbol, exports, makefiles, roots):
    """(found, gpl_only, namespaces, why): whether the source exports
    SYMBOL from an object this configuration may build."""
    candidates = [(p, e) for p, entries in exports.items() if matches(p, symbol) for e in entries]
    if not candidates:
        candidates = [(symbol, e) for e in macro_exports(makefiles.src, roots, symbol)]
    if not candidates:
        return False, False, set(), "exported nowhere in the source"
    kept, why = [], []
    for _, (path, gpl, ns) in candidates:
        ok, reason = makefiles.object_built(path)
        if ok is False:
            why.append(reason)
        else:
            kept.append((path, gpl, ns))
    if not kept:
        return False, False, set(), "exported only where this configuration builds nothing: " + "; ".join(why)
    return True, all(gpl for _, gpl, _ in kept), {ns for _, _, ns in kept}, ""


def check(label, kdir, kos):
    lines = []

    def say(name, ok, detail=""):
        lines.append(("PASS" if ok else "FAIL") + f" {label}: {name}" + (f": {detail}" if detail else ""))
        return ok

    src = os.path.join(kdir, "source") if os.path.isdir(os.path.join(kdir, "source")) else kdir
    try:
        config = read_config(os.path.join(kdir, ".config"))
        roots = source_roots(src)
        exports = source_exports(src, roots)
    except OSError as e:
        say("the kernel's source and configuration are read", False, str(e))
        return lines
    if not say("the kernel's source and configuration are read", bool(exports) and bool(config),
               f"{sum(len(v) for v in exports.values())} exports, {len(config)} options"):
        return lines
    makefiles = Makefiles(src, config)
    companion = companion_exports(kos["libc_sec_dlkm"])
    symvers_path = os.path.join(kdir, "Module.symvers")
    symvers = read_symvers(symvers_path) if os.path.isfile(symvers_path) else None
    for module, ko in kos.items():
        imported = module_symbols(ko)
        if not say(f"{module}'s imports are read", bool(imported), "" if imported else "nm read none"):
            continue
        license = modinfo(ko, "license")
        namespaces = set(modinfo(ko, "import_ns"))
        refused, agreed, disagreed = [], 0, []
        for symbol in sorted(imported - companion):
            exported, gpl, ns_set, why = verdict(symbol, exports, makefiles, roots)
            found = exported
            if found and gpl and not (set(license) & GPL_COMPATIBLE):
                found, why = False, f"GPL-only, and {module}'s licence is {' '.join(license) or 'none'}"
            if found and None not in ns_set and not ns_set & namespaces:
                for_modules = {n.removeprefix("module:") for n in ns_set if n.startswith("module:")}
                patterns = [p for m in for_modules for p in m.split(",")]
                if not any(fnmatch.fnmatchcase(module, p) for p in patterns):
                    found = False
                    if len(for_modules) == len(ns_set):
                        why = f"exported only for the modules {' '.join(sorted(for_modules))}"
                    else:
                        why = f"exported in namespace {' '.join(sorted(ns_set))}, which {module} does not import"
            if not found:
                refused.append(f"{symbol} ({why})")
            if symvers is not None:
                there = symvers.get(symbol)
                if exported != (there is not None):
                    disagreed.append(f"{symbol}: {'exported' if exported else 'refused'} by the source, "
                                     f"{'in' if there else 'not in'} Module.symvers")
                elif exported and there[0] != gpl:
                    disagreed.append(f"{symbol}: {'GPL-only' if gpl else 'for all'} by the source, "
                                     f"{'GPL-only' if there[0] else 'for all'} in Module.symvers")
                else:
                    agreed += 1
        say(f"every kernel symbol {module} imports is exported by the kernel's source for this configuration",
            not refused, "; ".join(refused) if refused else f"{len(imported - companion)} symbols")
        if symvers is not None:
            say(f"the source's exports agree with the kernel's Module.symvers on {module}'s imports",
                not disagreed, "; ".join(disagreed) if disagreed else f"{agreed} symbols")
    return lines


def main(argv):
    if len(argv) != 5:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    label, kdir, sensorevent, libc_sec = argv[1:]
    lines = check(label, kdir, {"sensorevent": sensorevent, "libc_sec_dlkm": libc_sec})
    print("\n".join(lines), flush=True)
    return 1 if any(line.startswith("FAIL") for line in lines) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
