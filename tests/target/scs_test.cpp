// SPDX-License-Identifier: GPL-2.0
// The shadow call stack on a kernel that patches it in at module load
// (CONFIG_DYNAMIC_SCS), run where scs_probe.ko was built for it. On a CPU
// with neither pointer authentication nor BTI the kernel turns every
// paciasp/autiasp of a module into a shadow-stack push/pop, from the
// module's unwind tables; on any other it leaves them as they are. What
// the kernel did is read back from our two modules' text and from a call
// into snprintf_s, through the probe module.
//
// Usage: sensorevent-scs-test MODULE_DIR
#include <fstream>
#include <sstream>

#include "tests/target/guest.h"

namespace {

guest::ledger g_ledger;
using guest::format;

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// A feature as the kernel reports it to programs: a word of the features
// in /proc/cpuinfo ("paca" for pointer authentication, "bti").
bool cpu_has(const char *feature)
{
	std::istringstream lines(read_file("/proc/cpuinfo"));
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind("Features", 0) == 0)
			return (line + " ").find(std::string(" ") + feature + " ") != std::string::npos;
	}
	return false;
}

std::string kernel_log()
{
	int size = ::klogctl(10, nullptr, 0); // SYSLOG_ACTION_SIZE_BUFFER
	if (size <= 0)
		return "";
	std::string log(static_cast<std::size_t>(size), '\0');
	int n = ::klogctl(3, log.data(), size); // SYSLOG_ACTION_READ_ALL
	log.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
	return log;
}

// The text of a loaded module: from its lowest function to the end of the
// page of its highest (module text is whole pages of one allocation).
struct text_range {
	unsigned long start = 0;
	unsigned long end = 0;
	int functions = 0;
};

text_range module_text(const std::string &name)
{
	text_range range;
	std::istringstream lines(read_file("/proc/kallsyms"));
	unsigned long last = 0;
	for (std::string line; std::getline(lines, line);) {
		std::istringstream fields(line);
		std::string address, type, symbol, module;
		fields >> address >> type >> symbol >> module;
		if (module != "[" + name + "]" || (type != "t" && type != "T"))
			continue;
		unsigned long a = std::stoul(address, nullptr, 16);
		if (a == 0)
			continue;
		if (range.functions++ == 0 || a < range.start)
			range.start = a;
		if (a > last)
			last = a;
	}
	unsigned long page = static_cast<unsigned long>(::sysconf(_SC_PAGESIZE));
	if (range.functions > 0)
		range.end = (last | (page - 1)) + 1;
	return range;
}

struct counts {
	unsigned paciasp = 0, autiasp = 0, push = 0, pop = 0;
	bool read = false;
};

counts probe_text(const text_range &range)
{
	counts c;
	const std::string param = "/sys/module/scs_probe/parameters/text";
	const std::string value = format("%lx %lx", range.start, range.end);
	if (!guest::write_sysfs(param, value).is(static_cast<long>(value.size())))
		return c;
	c.read = std::sscanf(read_file(param).c_str(), "paciasp %u autiasp %u push %u pop %u", &c.paciasp, &c.autiasp,
			     &c.push, &c.pop) == 4;
	return c;
}

void test_scs(const std::string &module_dir)
{
	// The kernel turns it on only where the CPU has neither: with PAC it is
	// not needed, and BTI needs each paciasp as the landing pad it is.
	const bool pac = cpu_has("paca");
	const bool bti = cpu_has("bti");
	const bool dynamic = kernel_log().find("Enabling dynamic shadow call stack") != std::string::npos;
	std::string boot = pac	 ? "on a CPU with PAC the kernel leaves the shadow call stack off"
			   : bti ? "on a CPU with bti and without PAC the kernel leaves the shadow call stack off"
				 : "on a CPU with neither PAC nor bti the kernel turns the shadow call stack on";
	g_ledger.check("scs boot: " + boot, dynamic == (!pac && !bti),
		       format("CPU %s PAC, %s bti, kernel log %s \"Enabling dynamic shadow call stack\"",
			      pac ? "with" : "without", bti ? "with" : "without", dynamic ? "says" : "does not say"));

	for (const char *name : {"libc_sec_dlkm", "sensorevent", "scs_probe"}) {
		guest::result r = guest::load_module_file(module_dir + "/" + name + ".ko");
		if (!g_ledger.check(format("scs load %s", name), r.is(0), r.str()))
			return;
	}

	for (const char *name : {"sensorevent", "libc_sec_dlkm"}) {
		text_range range = module_text(name);
		counts c = probe_text(range);
		std::string seen = format("%d functions at %lx..%lx: %u paciasp, %u autiasp, %u pushes, %u pops",
					  range.functions, range.start, range.end, c.paciasp, c.autiasp, c.push, c.pop);
		if (!g_ledger.check(format("scs text %s: read back", name), range.functions > 0 && c.read, seen))
			continue;
		if (dynamic)
			g_ledger.check(
				format("scs text %s: every paciasp and autiasp became a shadow-stack push or pop (%s)",
				       name, seen.c_str()),
				c.paciasp == 0 && c.autiasp == 0 && c.push > 0 && c.pop > 0, seen);
		else
			g_ledger.check(format("scs text %s: signed and authenticated, no shadow-stack push (%s)", name,
					      seen.c_str()),
				       c.paciasp > 0 && c.autiasp > 0 && c.push == 0 && c.pop == 0, seen);
	}

	// The call: with the shadow stack on, snprintf_s pushes its return
	// address (into the probe's caller) at the slot x18 pointed to, and pops
	// it on return.
	std::string call = read_file("/sys/module/scs_probe/parameters/call");
	if (!call.empty() && call.back() == '\n')
		call.pop_back();
	if (dynamic)
		g_ledger.check(
			format("scs call: snprintf_s's return address went to the shadow stack (%s)", call.c_str()),
			call.find("formatted 5 \"probe\"") != std::string::npos &&
				call.find("slot scs_probe_call+") != std::string::npos &&
				call.find("x18 back") != std::string::npos,
			call);
	else
		g_ledger.check(format("scs call: no shadow stack to push on (%s)", call.c_str()),
			       call.rfind("no shadow stack", 0) == 0, call);

	for (const char *name : {"scs_probe", "sensorevent", "libc_sec_dlkm"}) {
		guest::result r = guest::unload_module(name);
		g_ledger.check(format("scs unload %s", name), r.is(0), r.str());
	}
}

} // namespace

int main(int argc, char **argv)
{
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s MODULE_DIR\n", argv[0]);
		return 2;
	}
	test_scs(argv[1]);
	std::printf("%d passed, %d failed\n", g_ledger.passed(), g_ledger.failed());
	return g_ledger.failed() == 0 ? 0 : 1;
}
