// SPDX-License-Identifier: GPL-2.0
// A reader for the few parts of a module's ELF file that the kernel reads.
#include "elf.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>

namespace hostk::detail {
namespace {

// Copies the bytes out, as a file offset need not be aligned for T. The bounds test subtracts
// rather than adds, so a huge offset cannot wrap: with 100 bytes, offset 40 and a 64-byte T, 60 <
// 64 fails.
template <typename T>
bool read_struct(const std::vector<unsigned char> &bytes, std::uint64_t off, T &out)
{
	if (off > bytes.size() || bytes.size() - off < sizeof(T))
		return false;
	std::memcpy(&out, bytes.data() + off, sizeof(T));
	return true;
}

bool is_entry_or_record(const std::string &name)
{
	return name == "init_module" || name == "cleanup_module" || name == "__this_module";
}

} // namespace

std::optional<elf_file> elf_file::open(const std::string &path, int &error)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		error = -ENOENT;
		return std::nullopt;
	}
	elf_file f;
	f.bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	if (!f.parse()) {
		error = -ENOEXEC;
		return std::nullopt;
	}
	error = 0;
	return f;
}

// Fills sections_, dynsyms_, syms_ and modinfo_ from the section headers. A bad ELF header, a
// truncated header table or a missing section name table fails the whole file; a damaged symbol
// table only yields fewer symbols.
bool elf_file::parse()
{
	Elf64_Ehdr eh;
	if (!read_struct(bytes_, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
	    eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_type != ET_DYN || eh.e_shentsize != sizeof(Elf64_Shdr))
		return false;
	// All headers are read before any section is handled, because a symbol table names its string
	// table by index and that section may come later.
	std::vector<Elf64_Shdr> sh(eh.e_shnum);
	for (std::size_t i = 0; i < sh.size(); ++i)
		if (!read_struct(bytes_, eh.e_shoff + i * sizeof(Elf64_Shdr), sh[i]))
			return false;
	if (eh.e_shstrndx >= sh.size())
		return false;
	const Elf64_Shdr &names = sh[eh.e_shstrndx];

	// Gives an empty string for an offset outside the table. strnlen() stops at the table's end,
	// so a name without a terminator is cut there.
	auto string_at = [this](const Elf64_Shdr &table, std::uint64_t off) -> std::string {
		if (off >= table.sh_size || table.sh_offset + table.sh_size > bytes_.size())
			return {};
		const char *s = reinterpret_cast<const char *>(bytes_.data() + table.sh_offset + off);
		return std::string(s, strnlen(s, table.sh_size - off));
	};
	auto read_symbols = [&](const Elf64_Shdr &table, std::vector<elf_symbol> &out) {
		if (table.sh_link >= sh.size() || table.sh_entsize != sizeof(Elf64_Sym))
			return;
		// A partial entry at the end is ignored: with 24-byte entries and a table of 50 bytes,
		// those at 0 and 24 are read and 48 is not.
		for (std::uint64_t off = 0; off + sizeof(Elf64_Sym) <= table.sh_size; off += sizeof(Elf64_Sym)) {
			Elf64_Sym sym;
			if (!read_struct(bytes_, table.sh_offset + off, sym))
				return;
			std::string name = string_at(sh[table.sh_link], sym.st_name);
			if (name.empty())
				continue;
			out.push_back(elf_symbol{std::move(name),
						 static_cast<unsigned char>(ELF64_ST_BIND(sym.st_info)),
						 static_cast<unsigned char>(ELF64_ST_TYPE(sym.st_info)),
						 static_cast<unsigned char>(ELF64_ST_VISIBILITY(sym.st_other)),
						 sym.st_shndx != SHN_UNDEF, sym.st_value, sym.st_size});
		}
	};

	for (const Elf64_Shdr &s : sh) {
		const std::string name = string_at(names, s.sh_name);
		// Address 0 marks a section that is not part of the loaded image, so read_at() has no use
		// for it.
		if (s.sh_addr != 0)
			sections_.push_back(section{s.sh_addr, s.sh_offset, s.sh_size, s.sh_type == SHT_NOBITS});
		if (s.sh_type == SHT_DYNSYM)
			read_symbols(s, dynsyms_);
		else if (s.sh_type == SHT_SYMTAB)
			read_symbols(s, syms_);
		else if (name == ".modinfo" && s.sh_type != SHT_NOBITS && s.sh_offset + s.sh_size <= bytes_.size()) {
			const char *p = reinterpret_cast<const char *>(bytes_.data() + s.sh_offset);
			const char *end = p + s.sh_size;
			// Strings are separated by one or more NULs. For the nine bytes a=1, NUL, NUL, b=2,
			// NUL, p goes 0, 4, 5, 9, and the empty string at 4 is skipped.
			while (p < end) {
				const std::size_t len = strnlen(p, static_cast<std::size_t>(end - p));
				if (len != 0)
					modinfo_.emplace_back(p, len);
				p += len + 1;
			}
		}
	}
	return true;
}

// The first match wins. Requiring '=' right after the key keeps "alias" from matching "aliases=x";
// an entry "key=" gives an empty string, not nullopt.
std::optional<std::string> elf_file::modinfo_value(const std::string &key) const
{
	for (const std::string &kv : modinfo_)
		if (kv.size() > key.size() && kv.compare(0, key.size(), key) == 0 && kv[key.size()] == '=')
			return kv.substr(key.size() + 1);
	return std::nullopt;
}

std::vector<std::string> elf_file::exports() const
{
	std::vector<std::string> out;
	for (const elf_symbol &s : dynsyms_) {
		if (!s.defined || (s.bind != STB_GLOBAL && s.bind != STB_WEAK))
			continue;
		if (s.type != STT_FUNC && s.type != STT_OBJECT)
			continue;
		// Protected symbols can still be bound from outside the module; hidden and internal ones
		// cannot.
		if (s.visibility != STV_DEFAULT && s.visibility != STV_PROTECTED)
			continue;
		if (is_entry_or_record(s.name))
			continue;
		out.push_back(s.name);
	}
	return out;
}

// A weak undefined symbol may stay unresolved, so it is not a requirement.
std::vector<std::string> elf_file::imports() const
{
	std::vector<std::string> out;
	for (const elf_symbol &s : dynsyms_)
		if (!s.defined && s.bind != STB_WEAK)
			out.push_back(s.name);
	return out;
}

bool elf_file::read_at(std::uint64_t vaddr, void *out, std::size_t n) const
{
	for (const section &s : sections_) {
		// The whole range must lie in one section. With addr 0x1000 and size 0x100, vaddr 0x10f0
		// leaves 0x10 bytes, so n = 0x11 moves on to the next section.
		if (vaddr < s.addr || vaddr - s.addr > s.size || s.size - (vaddr - s.addr) < n)
			continue;
		if (s.nobits) {
			std::memset(out, 0, n);
			return true;
		}
		const std::uint64_t off = s.offset + (vaddr - s.addr);
		// parse() does not compare these sections with the file length, so it is done here.
		if (off > bytes_.size() || bytes_.size() - off < n)
			return false;
		std::memcpy(out, bytes_.data() + off, n);
		return true;
	}
	return false;
}

} // namespace hostk::detail
