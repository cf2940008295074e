#!/usr/bin/env python3
# Usage: scs_patch_sites.py FILE...
#
# What a kernel with the dynamic shadow call stack (CONFIG_DYNAMIC_SCS,
# arm64's UNWIND_PATCH_PAC_INTO_SCS) makes of a module on a CPU with
# neither pointer authentication nor BTI. At load it walks the module's .init.eh_frame
# (the .eh_frame of its objects, which the module linker script keeps
# there) and, at each DW_CFA_negate_ra_state, turns the paciasp or autiasp
# right before it into a shadow-stack push (str x30, [x18], #8) or pop
# (ldr x30, [x18, #-8]!). A signing instruction the walk does not reach
# stays a hint that does nothing: the return address is then protected by
# neither, and a push without its pop (or a pop without its push) leaves
# the shadow stack off by one slot for the rest of the task.
#
# The walk below is the kernel's own (arch/arm64/kernel/pi/patch-scs.c),
# quirks included: the first opcode it cannot parse ends the whole walk,
# an FDE is assumed to carry augmentation data, the code alignment factor
# is taken as 1, and a location is counted from the FDE's start. FILE is a
# relocatable ELF (a linked .ko or an object): each FDE's start is read
# from the PC-relative relocation that fills it in.
#
# Prints one line per signing instruction the kernel would leave as it is,
# and fails then or when the walk stops early; otherwise prints how many
# it patches.
import struct
import sys

PACIASP = 0xD503233F
AUTIASP = 0xD50323BF
SIGNING = {PACIASP: "paciasp", AUTIASP: "autiasp"}

SHT_SYMTAB = 2
SHT_RELA = 4
SHF_EXECINSTR = 0x4
R_AARCH64_PREL32 = 261
STT_FUNC = 2

DW_CFA = {
    "nop": 0x00,
    "advance_loc1": 0x02,
    "advance_loc2": 0x03,
    "advance_loc4": 0x04,
    "offset_extended": 0x05,
    "restore_extended": 0x06,
    "same_value": 0x08,
    "remember_state": 0x0A,
    "restore_state": 0x0B,
    "def_cfa": 0x0C,
    "def_cfa_register": 0x0D,
    "def_cfa_offset": 0x0E,
    "def_cfa_offset_sf": 0x13,
    "negate_ra_state": 0x2D,
}


class Refused(Exception):
    pass


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise Refused("not a 64-bit little-endian ELF file")
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        self.data = data
        self.sections = []
        for i in range(shnum):
            fields = struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
            self.sections.append(
                dict(zip(("name", "type", "flags", "addr", "offset", "size", "link", "info", "align", "entsize"), fields))
            )
        names = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self.string(names, s["name"])

    def string(self, table, offset):
        start = table["offset"] + offset
        return self.data[start : self.data.index(b"\0", start)].decode()

    def contents(self, section):
        return self.data[section["offset"] : section["offset"] + section["size"]]

    def symbols(self):
        for s in self.sections:
            if s["type"] != SHT_SYMTAB:
                continue
            strtab = self.sections[s["link"]]
            for off in range(s["offset"], s["offset"] + s["size"], 24):
                name, info, _, shndx, value, size = struct.unpack_from("<IBBHQQ", self.data, off)
                yield self.string(strtab, name), info & 0xF, shndx, value, size

    def relocations(self, target):
        """Offset -> (type, symbol section, symbol value + addend)."""
        symbols = list(self.symbols())
        found = {}
        for s in self.sections:
            if s["type"] != SHT_RELA or self.sections[s["info"]] is not target:
                continue
            for off in range(s["offset"], s["offset"] + s["size"], 24):
                where, info, addend = struct.unpack_from("<QQq", self.data, off)
                _, _, shndx, value, _ = symbols[info >> 32]
                found[where] = (info & 0xFFFFFFFF, shndx, value + addend)
        return found


def walk(elf, eh_frame):
    """The kernel's walk: the (section, offset) of each instruction it
    patches, and why it stopped early (None when it read every frame)."""
    data = elf.contents(eh_frame)
    relocs = elf.relocations(eh_frame)
    patched = set()
    p, size = 0, len(data)
    while size > 4:
        length, cie_id = struct.unpack_from("<II", data, p)
        if length == 0 or length == 0xFFFFFFFF or length > size:
            break
        if cie_id != 0:
            why = fde(elf, data, relocs, p, length, patched)
            if why:
                return patched, f"FDE at {eh_frame['name']}+{p:#x}: {why}"
        p += 4 + length
        size -= 4 + length
    return patched, None


def fde(elf, data, relocs, p, length, patched):
    reloc = relocs.get(p + 8)
    if reloc is None or reloc[0] != R_AARCH64_PREL32:
        return "its start is not a PC-relative relocation"
    _, section, loc = reloc
    # The dry run first: an FDE the kernel cannot parse is not patched.
    sites = []
    size = length - 12
    o = p + 16
    if data[o] & 0x80:
        return "augmentation data longer than one uleb128 byte"
    aug = data[o]
    o += 1 + aug
    size -= aug + 1

    def skip_leb():
        nonlocal o, size
        while True:
            c = data[o]
            o += 1
            size -= 1
            if not c & 0x80:
                return

    while size > 0:
        size -= 1
        op = data[o]
        o += 1
        if op in (DW_CFA["nop"], DW_CFA["remember_state"], DW_CFA["restore_state"]):
            pass
        elif op == DW_CFA["advance_loc1"]:
            loc += data[o]
            o += 1
            size -= 1
        elif op == DW_CFA["advance_loc2"]:
            loc += data[o] + (data[o + 1] << 8)
            o += 2
            size -= 2
        elif op == DW_CFA["advance_loc4"]:
            loc += int.from_bytes(data[o : o + 4], "little")
            o += 4
            size -= 4
        elif op in (DW_CFA["def_cfa"], DW_CFA["offset_extended"]):
            skip_leb()
            skip_leb()
        elif op in (
            DW_CFA["def_cfa_offset"],
            DW_CFA["def_cfa_offset_sf"],
            DW_CFA["def_cfa_register"],
            DW_CFA["same_value"],
            DW_CFA["restore_extended"],
        ) or 0x80 <= op <= 0xBF:
            skip_leb()
        elif op == DW_CFA["negate_ra_state"]:
            sites.append(loc - 4)
        elif 0x40 <= op <= 0x7F:
            loc += op & 0x3F
        elif op >= 0xC0:
            pass
        else:
            return f"opcode {op:#04x}, which the kernel cannot parse: it patches nothing from here on"
    text = elf.contents(elf.sections[section])
    for site in sites:
        if 0 <= site <= len(text) - 4 and struct.unpack_from("<I", text, site)[0] in SIGNING:
            patched.add((section, site))
    return None


def signing_sites(elf):
    for index, s in enumerate(elf.sections):
        if not s["flags"] & SHF_EXECINSTR or s["type"] != 1:
            continue
        text = elf.contents(s)
        for off in range(0, len(text) - 3, 4):
            word = struct.unpack_from("<I", text, off)[0]
            if word in SIGNING:
                yield index, off, SIGNING[word]


def function_at(functions, section, off):
    for name, start, size in functions.get(section, ()):
        if start <= off < start + max(size, 1):
            return f"{name}+{off - start:#x}"
    return "no function symbol"


def check(path):
    """Lines saying what the kernel leaves unpatched in path; empty when
    it patches every signing instruction. Raises Refused if unreadable."""
    with open(path, "rb") as f:
        elf = Elf(f.read())
    functions = {}
    for name, kind, shndx, value, size in elf.symbols():
        if kind == STT_FUNC:
            functions.setdefault(shndx, []).append((name, value, size))
    eh_frames = [s for s in elf.sections if s["name"] in (".init.eh_frame", ".eh_frame")]
    problems = []
    patched = set()
    for eh_frame in eh_frames:
        found, why = walk(elf, eh_frame)
        patched |= found
        if why:
            problems.append(f"the kernel's walk stops at the {why}")
    sites = list(signing_sites(elf))
    for section, off, insn in sites:
        if (section, off) not in patched:
            where = f"{elf.sections[section]['name']}+{off:#x} ({function_at(functions, section, off)})"
            frames = "no .eh_frame" if not eh_frames else "no FDE of its .eh_frame says so"
            problems.append(f"{insn} at {where} stays as it is on a CPU without PAC and BTI: {frames}")
    return problems, len(sites)


def main(paths):
    status = 0
    for path in paths:
        try:
            problems, count = check(path)
        except (Refused, OSError, struct.error, IndexError, ValueError) as e:
            print(f"{path}: cannot read: {e}", file=sys.stderr)
            status = 1
            continue
        for line in problems:
            print(f"{path}: {line}", file=sys.stderr)
        if problems:
            status = 1
        else:
            print(f"scs-patch-sites: {path.rsplit('/', 1)[-1]}: the kernel patches all {count} paciasp/autiasp into shadow-stack pushes and pops")
    return status


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__ or "usage: scs_patch_sites.py FILE...", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
