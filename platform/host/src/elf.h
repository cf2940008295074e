// SPDX-License-Identifier: GPL-2.0
// What the loader and modinfo need from a module file: its .modinfo
// strings, its dynamic symbols, and bytes at an address of its image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostk::detail {

struct elf_symbol {
	std::string name;
	unsigned char bind;
	unsigned char type;
	unsigned char visibility;
	bool defined;
	std::uint64_t value;
	std::uint64_t size;
};

class elf_file final {
  public:
	// nullopt if the file cannot be read (error -ENOENT) or is no 64-bit
	// shared object (error -ENOEXEC).
	static std::optional<elf_file> open(const std::string &path, int &error);

	[[nodiscard]] const std::vector<std::string> &modinfo() const { return modinfo_; }
	[[nodiscard]] std::optional<std::string> modinfo_value(const std::string &key) const;
	[[nodiscard]] const std::vector<elf_symbol> &dynamic_symbols() const { return dynsyms_; }
	[[nodiscard]] const std::vector<elf_symbol> &symbols() const { return syms_; }
	// The module's exports: defined, default-visible functions and objects
	// of its dynamic symbol table, without its entry points and record.
	[[nodiscard]] std::vector<std::string> exports() const;
	// Undefined, non-weak dynamic symbols: what the module needs.
	[[nodiscard]] std::vector<std::string> imports() const;
	// Bytes of the file image at a virtual address (from the sections
	// that hold file data; NOBITS reads as zeros).
	[[nodiscard]] bool read_at(std::uint64_t vaddr, void *out, std::size_t n) const;

  private:
	bool parse();

	std::vector<unsigned char> bytes_;
	std::vector<std::string> modinfo_;
	std::vector<elf_symbol> dynsyms_;
	std::vector<elf_symbol> syms_;
	struct section {
		std::uint64_t addr, offset, size;
		bool nobits;
	};
	std::vector<section> sections_;
};

} // namespace hostk::detail
