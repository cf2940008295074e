// SPDX-License-Identifier: GPL-2.0
// Module load and unload, the way the kernel's module loader does them:
// symbols are resolved against the kernel and the exports of loaded
// modules before any of the module's code runs; a module that uses
// another's exports holds it loaded; a held reference blocks unloading.
#include "hostk/modules.h"
#include "elf.h"
#include "kernel_api/platform.h"
#include "objects.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <memory>
#include <mutex>

namespace hostk {
namespace {

// Keeps a table of shared objects loaded as modules, one record each, and answers queries about
// them by name, address or module record. insmod() reads the ELF data first, maps the image,
// checks its record, enters it in the table and only then runs init. rmmod() refuses while the
// module is in use, runs exit, counts what is left behind, drops the record and unmaps. The
// operations lock is taken before the table lock, and the table lock is released around init and
// exit because their code may call back into functions here that take it.
struct loaded_module {
	std::string name;
	std::string path;
	void *handle = nullptr;
	kapi::module *self = nullptr;
	const void *base = nullptr; // load address, as dladdr() reports it
	std::vector<std::string> exports;
	std::vector<loaded_module *> uses;
	int holders = 0; // loaded modules that use our exports
	// Counted apart from holders: rmmod() refuses if either is above zero, but module_refcount()
	// reports only this one.
	int refs = 0;	 // try_module_get() references
	// Set under the table lock just before exit runs or a failed init is undone; from then on no
	// new reference or symbol user is accepted.
	bool going = false;
};

// One load or unload at a time (the kernel's module_mutex, held across init
// and exit here for simplicity).
std::mutex g_ops_lock;
// The table itself, references and holders; never held while calling out.
std::mutex g_table_lock;
// Kept in load order, which unload_all_modules() relies on. Records are held by pointer so that
// raw pointers in uses stay valid when the vector grows or shrinks.
std::vector<std::unique_ptr<loaded_module>> g_modules;

// The caller holds g_table_lock, as for the other _locked helpers, and may use the result only as
// long as the record stays in the table.
loaded_module *find_locked(const std::string &name)
{
	for (auto &m : g_modules)
		if (m->name == name)
			return m.get();
	return nullptr;
}

loaded_module *exporter_locked(const std::string &sym)
{
	for (auto &m : g_modules)
		if (!m->going && std::find(m->exports.begin(), m->exports.end(), sym) != m->exports.end())
			return m.get();
	return nullptr;
}

// Compares load addresses, so data as well as code inside a module's image counts as belonging to
// it.
bool in_some_module_locked(const void *addr)
{
	Dl_info info{};
	if (dladdr(addr, &info) == 0)
		return false;
	for (auto &m : g_modules)
		if (m->base == info.dli_fbase)
			return true;
	return false;
}

// Records what the module left behind; true if it is clean.
bool check_clean(const loaded_module &m)
{
	// Must run while the image is still mapped and the record is still in the table, since the
	// leftovers are looked up by the module's own record and name.
	std::size_t left = detail::bus_leftovers_of(m.self, m.name) + detail::misc_leftovers_of(m.self, m.name);
	if (std::size_t n = detail::devres_count_of(m.name)) {
		detail::violation("module %s unloaded with %zu devm allocation(s) of its own still live",
				  m.name.c_str(), n);
		left += n;
	}
	return left == 0;
}

// dlclose(), and a check that the image is really gone, so that a reload
// starts with fresh globals.
void unmap(loaded_module &m, bool clean)
{
	if (!clean) {
		// Something still points into the module: keep it mapped.
		detail::violation("module %s kept mapped because it left state behind", m.name.c_str());
		return;
	}
	dlclose(m.handle);
	// RTLD_NOLOAD maps nothing: it returns a handle only if the image is still present. That
	// handle adds a reference of its own, which the next line gives back.
	if (void *still = dlopen(m.path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
		dlclose(still);
		detail::violation("module %s is still mapped after unload", m.name.c_str());
	}
}

// Takes m out of the table; the modules it used are no longer held by it.
std::unique_ptr<loaded_module> take_locked(loaded_module *m)
{
	// Undoes the increments insmod() made when it entered the record, one for each distinct
	// provider.
	for (loaded_module *u : m->uses)
		--u->holders;
	auto it = std::find_if(g_modules.begin(), g_modules.end(),
			       [m](const std::unique_ptr<loaded_module> &p) { return p.get() == m; });
	// Ownership moves to the caller, so the record outlives its table entry and unmap() can still
	// read its handle and path.
	std::unique_ptr<loaded_module> out = std::move(*it);
	g_modules.erase(it);
	return out;
}

std::string directory_of(const std::string &path)
{
	// "mods/a.so" gives "mods", and a bare "a.so" gives ".".
	const std::size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : path.substr(0, slash);
}

void add_of_aliases(const detail::elf_file &elf, std::vector<std::pair<std::string, std::string>> &fields)
{
	for (const detail::elf_symbol &s : elf.symbols()) {
		const std::string prefix = "__mod_of__";
		const std::string suffix = "_device_table";
		// The size test is strict, so at least one character must stand between prefix and suffix;
		// it also keeps the two comparisons from overlapping.
		if (s.name.size() <= prefix.size() + suffix.size() || s.name.compare(0, prefix.size(), prefix) != 0 ||
		    s.name.compare(s.name.size() - suffix.size(), suffix.size(), suffix) != 0 || !s.defined)
			continue;
		// Stops at the symbol's end even if the table has no empty closing entry; a trailing
		// partial entry is not read.
		for (std::uint64_t off = 0; off + sizeof(kapi::of_device_id) <= s.size;
		     off += sizeof(kapi::of_device_id)) {
			kapi::of_device_id id;
			if (!elf.read_at(s.value + off, &id, sizeof(id)))
				break;
			// The fields are fixed arrays that may be filled to the last byte, so the length is
			// bounded instead of trusting a terminator.
			auto field = [](const char *f, std::size_t n) { return std::string(f, strnlen(f, n)); };
			const std::string name = field(id.name, sizeof(id.name));
			const std::string type = field(id.type, sizeof(id.type));
			const std::string compatible = field(id.compatible, sizeof(id.compatible));
			if (name.empty() && type.empty() && compatible.empty())
				break;
			// modpost's do_of_entry().
			std::string alias = "of:N" + (name.empty() ? "*" : name) + "T" + (type.empty() ? "*" : type);
			// With only compatible "vendor,dev" set, this gives "of:N*T*Cvendor,dev"; with type
			// "serial" as well, "of:N*Tserial*Cvendor,dev". The second alias appends "C*", so it
			// also matches devices that list further compatible strings.
			if (!compatible.empty())
				alias += (type.empty() ? "" : "*") + std::string("C") + compatible;
			std::replace_if(
				alias.begin(), alias.end(), [](char c) { return c == ' ' || c == '\t'; }, '_');
			fields.emplace_back("alias", alias);
			alias += "C";
			if (alias.back() != '*')
				alias += "*";
			fields.emplace_back("alias", alias);
		}
		break;
	}
}

} // namespace

int insmod(const std::string &path)
{
	std::lock_guard ops(g_ops_lock);
	int error = 0;
	auto elf = detail::elf_file::open(path, error);
	if (!elf)
		return error;
	// The name comes from the module's own info section, not from the file name, so two paths can
	// collide on one name.
	const std::optional<std::string> name = elf->modinfo_value("name");
	if (!name)
		return -ENOEXEC;

	auto m = std::make_unique<loaded_module>();
	m->name = *name;
	m->path = path;
	m->exports = elf->exports();
	{
		std::lock_guard table(g_table_lock);
		if (find_locked(m->name) != nullptr)
			return -EEXIST;
		// simplify_symbols(): every symbol is looked up, each missing one logged.
		bool unknown = false;
		for (const std::string &sym : elf->imports()) {
			if (loaded_module *provider = exporter_locked(sym)) {
				// A provider is listed once however many of its symbols are used, so its holders
				// count rises by one per using module.
				if (std::find(m->uses.begin(), m->uses.end(), provider) == m->uses.end())
					m->uses.push_back(provider);
				continue;
			}
			// Not RTLD_DEFAULT: that lookup would pin whatever it finds.
			static void *const program = dlopen(nullptr, RTLD_NOW);
			const void *kernel = dlsym(program, sym.c_str());
			// A symbol the program lookup finds inside a loaded module is not a kernel symbol. It
			// counts as unknown unless exporter_locked() already matched it as an export.
			if (kernel != nullptr && !in_some_module_locked(kernel))
				continue;
			detail::klog("%s: Unknown symbol %s (err %d)", m->name.c_str(), sym.c_str(), -ENOENT);
			unknown = true;
		}
		if (unknown)
			return -ENOENT;
	}

	// RTLD_NOW binds every function at load, so a failure shows up here and not in the middle of a
	// call. Exporting modules go global so that modules loaded later can bind to them; the others
	// stay local and their symbols cannot clash.
	m->handle = dlopen(path.c_str(), RTLD_NOW | (m->exports.empty() ? RTLD_LOCAL : RTLD_GLOBAL));
	if (m->handle == nullptr) {
		detail::klog("%s: %s", m->name.c_str(), dlerror());
		return -ENOEXEC;
	}
	m->self = static_cast<kapi::module *>(dlsym(m->handle, "__this_module"));
	Dl_info info{};
	// The record must lie in a known image and carry the same name as the info section; the
	// comparison is bounded by the size of the name array.
	if (m->self == nullptr || dladdr(m->self, &info) == 0 ||
	    strncmp(m->self->name, m->name.c_str(), sizeof(m->self->name)) != 0) {
		detail::klog("%s: module has no valid module record", m->name.c_str());
		dlclose(m->handle);
		return -ENOEXEC;
	}
	m->base = info.dli_fbase;
	// The entry points must be the module's own code, nothing else.
	for (const void *entry :
	     {reinterpret_cast<const void *>(m->self->init), reinterpret_cast<const void *>(m->self->exit)}) {
		Dl_info where{};
		// Null entry points are allowed and skipped: init and exit are both optional at this
		// stage.
		if (entry != nullptr && (dladdr(entry, &where) == 0 || where.dli_fbase != m->base)) {
			detail::klog("%s: entry point outside the module", m->name.c_str());
			dlclose(m->handle);
			return -ENOEXEC;
		}
	}
	int (*init)(void) = m->self->init;

	// The record itself does not move when the owning pointer goes into the table, so raw stays
	// valid after m is empty.
	loaded_module *raw = m.get();
	{
		std::lock_guard table(g_table_lock);
		// Raising the counts and entering the record happen under one lock, so nobody sees a
		// module whose providers are not yet held.
		for (loaded_module *u : raw->uses)
			++u->holders;
		g_modules.push_back(std::move(m));
	}

	// The record is already in the table, so init can take references on its own module and its
	// addresses resolve to its name.
	const int ret = init != nullptr ? init() : 0;
	if (ret < 0) {
		const bool clean = check_clean(*raw);
		// Declared outside the locked block so that unmap() runs after the table lock is released.
		std::unique_ptr<loaded_module> gone;
		{
			std::lock_guard table(g_table_lock);
			raw->going = true;
			gone = take_locked(raw);
		}
		unmap(*gone, clean);
		return ret;
	}
	if (ret > 0) {
		detail::klog("do_init_module: '%s'->init suspiciously returned %d, it should follow 0/-E convention",
			     raw->name.c_str(), ret);
		detail::klog("do_init_module: loading module anyway...");
	}
	return 0;
}

int rmmod(const std::string &name)
{
	std::lock_guard ops(g_ops_lock);
	loaded_module *m = nullptr;
	void (*cleanup)() = nullptr;
	{
		std::lock_guard table(g_table_lock);
		m = find_locked(name);
		if (m == nullptr)
			return -ENOENT;
		// The checks run in a fixed order, so a module with both holders and no exit reports
		// -EWOULDBLOCK, not -EBUSY.
		if (m->holders > 0)
			return -EWOULDBLOCK;
		cleanup = m->self->exit;
		// A module with init but no exit cannot be unloaded; one with neither can.
		if (cleanup == nullptr && m->self->init != nullptr)
			return -EBUSY;
		// try_stop_module(): only with no reference held.
		if (m->refs > 0)
			return -EWOULDBLOCK;
		// Set in the same locked section as the reference check, so no reference can slip in
		// between the check and exit.
		m->going = true;
	}
	if (cleanup != nullptr)
		cleanup();
	const bool clean = check_clean(*m);
	std::unique_ptr<loaded_module> gone;
	{
		std::lock_guard table(g_table_lock);
		gone = take_locked(m);
	}
	unmap(*gone, clean);
	return 0;
}

void *module_symbol(const std::string &module, const std::string &symbol)
{
	// Holding the lock keeps the record in the table during the lookup. The returned pointer is
	// good only while the module stays mapped.
	std::lock_guard table(g_table_lock);
	const loaded_module *m = find_locked(module);
	return m == nullptr ? nullptr : dlsym(m->handle, symbol.c_str());
}

bool module_loaded(const std::string &name)
{
	std::lock_guard table(g_table_lock);
	return find_locked(name) != nullptr;
}

std::optional<int> module_refcount(const std::string &name)
{
	std::lock_guard table(g_table_lock);
	const loaded_module *m = find_locked(name);
	if (m == nullptr)
		return std::nullopt;
	return m->refs;
}

std::vector<std::string> module_holders(const std::string &name)
{
	std::lock_guard table(g_table_lock);
	std::vector<std::string> out;
	// For an unknown name target is null, which no uses list contains, so the result is empty.
	const loaded_module *target = find_locked(name);
	for (const auto &m : g_modules)
		if (std::find(m->uses.begin(), m->uses.end(), target) != m->uses.end())
			out.push_back(m->name);
	return out;
}

std::vector<std::string> loaded_modules()
{
	std::lock_guard table(g_table_lock);
	std::vector<std::string> out;
	for (const auto &m : g_modules)
		out.push_back(m->name);
	return out;
}

std::vector<std::string> module_info::values(const std::string &key) const
{
	std::vector<std::string> out;
	for (const auto &[k, v] : fields)
		if (k == key)
			out.push_back(v);
	return out;
}

std::optional<std::string> module_info::value(const std::string &key) const
{
	for (const auto &[k, v] : fields)
		if (k == key)
			return v;
	return std::nullopt;
}

module_info modinfo(const std::string &path)
{
	module_info out;
	auto elf = detail::elf_file::open(path, out.error);
	if (!elf)
		return out;
	for (const std::string &kv : elf->modinfo()) {
		// Splits at the first '=' only: "parm=a=b" gives key "parm" and value "a=b". Entries
		// without '=' are dropped.
		const std::size_t eq = kv.find('=');
		if (eq != std::string::npos)
			out.fields.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
	}
	add_of_aliases(*elf, out.fields);

	// modpost sees the whole build: here, the modules in the same directory.
	std::vector<std::pair<std::string, std::vector<std::string>>> siblings;
	// If the directory cannot be opened there are no siblings, and depends is still added, as an
	// empty value.
	if (DIR *dir = opendir(directory_of(path).c_str())) {
		while (const dirent *e = readdir(dir)) {
			const std::string file = e->d_name;
			if (file.size() < 3 || file.compare(file.size() - 3, 3, ".so") != 0)
				continue;
			const std::string full = directory_of(path) + "/" + file;
			int error = 0;
			auto other = detail::elf_file::open(full, error);
			if (!other)
				continue;
			auto other_name = other->modinfo_value("name");
			// Leaves out the module itself, and any other file in the directory that carries the
			// same name.
			if (other_name && other_name != elf->modinfo_value("name"))
				siblings.emplace_back(*other_name, other->exports());
		}
		closedir(dir);
	}
	std::vector<std::string> depends;
	for (const std::string &sym : elf->imports()) {
		for (const auto &[name, exports] : siblings) {
			if (std::find(exports.begin(), exports.end(), sym) != exports.end() &&
			    std::find(depends.begin(), depends.end(), name) == depends.end())
				depends.push_back(name);
		}
	}
	std::sort(depends.begin(), depends.end());
	std::string joined;
	// Sorted and joined without spaces, "b" and "a" become "a,b", whatever order the directory
	// listing had.
	for (const std::string &d : depends)
		joined += (joined.empty() ? "" : ",") + d;
	out.fields.emplace_back("depends", joined);
	return out;
}

std::string detail::module_of_address(const void *addr)
{
	Dl_info info{};
	if (dladdr(addr, &info) == 0)
		return {};
	std::lock_guard table(g_table_lock);
	for (const auto &m : g_modules)
		if (m->base == info.dli_fbase)
			return m->name;
	return {};
}

bool detail::try_module_get(kapi::module *mod)
{
	std::lock_guard table(g_table_lock);
	for (auto &m : g_modules) {
		// Matched by the address of the record; mod is not dereferenced, so a stale pointer is
		// reported and not followed.
		if (m->self == mod) {
			if (m->going)
				return false;
			++m->refs;
			return true;
		}
	}
	violation("try_module_get of %p, which is not a loaded module", static_cast<void *>(mod));
	return false;
}

void detail::module_put(kapi::module *mod)
{
	std::lock_guard table(g_table_lock);
	for (auto &m : g_modules) {
		if (m->self == mod) {
			if (--m->refs < 0)
				violation("module_put of %s below zero", m->name.c_str());
			return;
		}
	}
	violation("module_put of %p, which is not a loaded module", static_cast<void *>(mod));
}

std::string detail::module_name(const kapi::module *mod)
{
	std::lock_guard table(g_table_lock);
	for (auto &m : g_modules)
		if (m->self == mod)
			return m->name;
	return {};
}

void detail::unload_all_modules()
{
	for (;;) {
		std::vector<std::string> names = loaded_modules();
		if (names.empty())
			return;
		bool progress = false;
		// Newest first, so users normally go before what they use: if b uses a, b is unloaded and
		// then a, in one pass. Modules still refused are tried again as long as a pass removes
		// something.
		for (auto it = names.rbegin(); it != names.rend(); ++it) {
			if (rmmod(*it) == 0)
				progress = true;
		}
		if (!progress) {
			for (const std::string &n : names)
				violation("module %s cannot be unloaded at reset", n.c_str());
			std::lock_guard table(g_table_lock);
			g_modules.clear(); // left mapped on purpose
			return;
		}
	}
}

} // namespace hostk
