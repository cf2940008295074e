// SPDX-License-Identifier: GPL-2.0
// Where the module's code is: its sections as the kernel placed them
// (/sys/module/NAME/sections) with their sizes and coverage calls from the
// .ko, and, for a load whose sections are gone again, where they must
// have been.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kfuzz {

// A sysfs or procfs value: the first read of the file.
inline std::string read_small_file(const std::string &path)
{
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "";
	char buf[256];
	ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
	::close(fd);
	return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// One section of the loaded module: where it is, how long (from the .ko).
struct section {
	explicit section(std::string section_name) : name(std::move(section_name)) {}
	std::string name;
	std::uint64_t start = 0;
	std::uint64_t size = 0;
	std::vector<bool> reached; // per instruction word
	std::vector<bool> site;	   // per instruction word: a coverage call there

	[[nodiscard]] bool holds(std::uint64_t pc) const { return pc >= start && pc < start + size; }
};

// A section of the module's ELF file: its size, and where it calls
// __sanitizer_cov_trace_pc (the relocations of those calls).
inline std::uint64_t read_section(const std::string &ko, const char *name, std::vector<bool> *site)
{
	int fd = ::open(ko.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	struct stat st;
	std::uint64_t size = 0;
	if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) > sizeof(Elf64_Ehdr)) {
		void *p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
		if (p != MAP_FAILED) {
			const auto *base = static_cast<const char *>(p);
			const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
			const auto *sh = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
			const char *names = base + sh[eh->e_shstrndx].sh_offset;
			unsigned int index = 0;
			for (unsigned int i = 0; i < eh->e_shnum; ++i) {
				if (std::strcmp(names + sh[i].sh_name, name) == 0) {
					size = sh[i].sh_size;
					index = i;
				}
			}
			if (site && index)
				site->assign(size / 4 + 1, false);
			for (unsigned int i = 0; site && index && i < eh->e_shnum; ++i) {
				if (sh[i].sh_type != SHT_RELA || sh[i].sh_info != index)
					continue;
				const auto *symtab = &sh[sh[i].sh_link];
				const auto *syms = reinterpret_cast<const Elf64_Sym *>(base + symtab->sh_offset);
				const char *strtab = base + sh[symtab->sh_link].sh_offset;
				const auto *rela = reinterpret_cast<const Elf64_Rela *>(base + sh[i].sh_offset);
				for (std::size_t r = 0; r < sh[i].sh_size / sizeof(Elf64_Rela); ++r) {
					const Elf64_Sym &sym = syms[ELF64_R_SYM(rela[r].r_info)];
					if (std::strcmp(strtab + sym.st_name, "__sanitizer_cov_trace_pc") == 0 &&
					    rela[r].r_offset / 4 < site->size())
						(*site)[rela[r].r_offset / 4] = true;
				}
			}
			::munmap(p, static_cast<std::size_t>(st.st_size));
		}
	}
	::close(fd);
	return size;
}

// The module's code besides .text, .init.text and .exit.text: each
// executable section of ko that holds coverage calls. A function the
// compiler emits once for every object that uses it (an inline function
// it did not inline, such as log_escape::escape under clang) has a section
// of its own, .text.<its mangled name>, which the module linker script of
// a kernel without LTO keeps apart.
inline std::vector<std::string> other_code_sections(const std::string &ko)
{
	std::vector<std::string> found;
	int fd = ::open(ko.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return found;
	struct stat st;
	if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) > sizeof(Elf64_Ehdr)) {
		void *p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
		if (p != MAP_FAILED) {
			const auto *base = static_cast<const char *>(p);
			const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
			const auto *sh = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
			const char *names = base + sh[eh->e_shstrndx].sh_offset;
			for (unsigned int i = 0; i < eh->e_shnum; ++i) {
				const std::string name = names + sh[i].sh_name;
				if ((sh[i].sh_flags & (SHF_ALLOC | SHF_EXECINSTR)) != (SHF_ALLOC | SHF_EXECINSTR) ||
				    name == ".text" || name == ".init.text" || name == ".exit.text")
					continue;
				std::vector<bool> site;
				read_section(ko, name.c_str(), &site);
				for (bool b : site) {
					if (b) {
						found.push_back(name);
						break;
					}
				}
			}
			::munmap(p, static_cast<std::size_t>(st.st_size));
		}
	}
	::close(fd);
	return found;
}

// Where the kernel put section s of the loaded module (its file: ko).
inline bool locate(section &s, const std::string &ko, const char *module)
{
	std::string addr = read_small_file(std::string("/sys/module/") + module + "/sections/" + s.name);
	if (addr.empty())
		return false;
	s.start = std::strtoull(addr.c_str(), nullptr, 16);
	s.size = read_section(ko, s.name.c_str(), s.site.empty() ? &s.site : nullptr);
	// A reload moves the module; what was reached stays reached.
	if (s.reached.size() != s.size / 4 + 1)
		s.reached.assign(s.size / 4 + 1, false);
	return s.size > 0;
}

// The kernel's own code, whose PCs are not the module's.
struct kernel_text {
	std::uint64_t start = 0;
	std::uint64_t end = 0;
};

// From /proc/kallsyms (_stext, _etext); both 0 when it cannot be read.
inline kernel_text locate_kernel()
{
	kernel_text k;
	FILE *f = std::fopen("/proc/kallsyms", "r");
	if (!f)
		return k;
	char line[512];
	while (std::fgets(line, sizeof(line), f)) {
		unsigned long long addr;
		char type;
		char name[256];
		if (std::sscanf(line, "%llx %c %255s", &addr, &type, name) != 3)
			continue;
		if (std::strcmp(name, "_stext") == 0)
			k.start = addr;
		else if (std::strcmp(name, "_etext") == 0)
			k.end = addr;
	}
	std::fclose(f);
	return k;
}

// Where section s was in a load whose sections are gone again (the init
// failed): a section lies at the same offset in a page of the module's
// memory as in the last good load, so its start is at that offset in the
// page of a PC or one of the pages before, and each PC of the module
// inside it must follow one of its coverage calls. 0 when no start fits.
inline std::uint64_t infer_start(const section &s, const kernel_text &kernel, const std::vector<std::uint64_t> &pcs,
				 std::uint64_t skip_start, std::uint64_t skip_end)
{
	if (!kernel.end || s.site.empty())
		return 0;
	const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
	// 6.1 starts each section on a page, 6.12 packs it behind others.
	const std::uint64_t in_page = s.start % page;
	std::uint64_t best = 0;
	std::size_t best_hits = 0;
	for (std::uint64_t p0 : pcs) {
		if ((p0 >= kernel.start && p0 < kernel.end) || (p0 >= skip_start && p0 < skip_end))
			continue;
		for (std::uint64_t k = 0; k <= s.size / page; ++k) {
			std::uint64_t start = ((p0 - in_page) & ~(page - 1)) + in_page - k * page;
			std::size_t hits = 0;
			bool fits = true;
			for (std::uint64_t pc : pcs) {
				if (pc < start || pc >= start + s.size)
					continue;
				std::uint64_t word = (pc - start) / 4;
				if ((pc - start) % 4 || word == 0 || !s.site[word - 1]) {
					fits = false;
					break;
				}
				++hits;
			}
			if (fits && hits > best_hits) {
				best = start;
				best_hits = hits;
			}
		}
	}
	return best;
}

} // namespace kfuzz
