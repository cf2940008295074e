// SPDX-License-Identifier: GPL-2.0
// Loadable modules: shared objects loaded, linked against the kernel and
// the exports of other modules, and unloaded as the kernel does it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hostk {

// 0, or -ENOENT (no file, or an unknown symbol: logged as
// "<name>: Unknown symbol <sym> (err -2)"), -ENOEXEC (not a module),
// -EEXIST (a module of that name is loaded), or init_module's error.
int insmod(const std::string &path);
// 0, or -ENOENT (not loaded), -EAGAIN (-EWOULDBLOCK: used by another
// module, or its reference count is held, e.g. by an open file), -EBUSY
// (it has an init but no cleanup routine).
int rmmod(const std::string &name);

[[nodiscard]] bool module_loaded(const std::string &name);
// A default-visible symbol of a loaded module, for tests that steer a test
// module; null if absent. (A dlsym(RTLD_DEFAULT) from the test would pin
// the module in memory for good.)
[[nodiscard]] void *module_symbol(const std::string &module, const std::string &symbol);
// Held references (open files); nullopt when not loaded.
[[nodiscard]] std::optional<int> module_refcount(const std::string &name);
// Loaded modules that use name's exports.
[[nodiscard]] std::vector<std::string> module_holders(const std::string &name);
// In load order.
[[nodiscard]] std::vector<std::string> loaded_modules();

struct module_info {
	int error = 0; // 0, or -ENOENT / -ENOEXEC
	// .modinfo's key=value pairs in file order, then depends (computed
	// against the other modules in the file's directory, as modpost does
	// for one build) and the aliases of the `of` device table.
	std::vector<std::pair<std::string, std::string>> fields;

	[[nodiscard]] std::vector<std::string> values(const std::string &key) const;
	[[nodiscard]] std::optional<std::string> value(const std::string &key) const;
};

[[nodiscard]] module_info modinfo(const std::string &path);

} // namespace hostk
