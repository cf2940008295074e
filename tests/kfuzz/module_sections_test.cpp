// SPDX-License-Identifier: GPL-2.0
// The module's code sections besides .text, .init.text and .exit.text, on
// the object tests/kfuzz/fixtures/code_sections.cpp compiles to (its path
// is the argument): exactly the sections of inline functions that hold
// coverage calls, by the names the compiler's mangling gives them. PASS/FAIL
// lines.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/kfuzz/module_sections.h"

using namespace kfuzz;

namespace {

int g_failed = 0;

void expect(const char *name, bool ok, const std::string &detail)
{
	std::printf("%s kfuzz code sections: %s%s%s\n", ok ? "PASS" : "FAIL", name, ok ? "" : ": ",
		    ok ? "" : detail.c_str());
	if (!ok)
		++g_failed;
}

std::string joined(const std::vector<std::string> &names)
{
	std::string s;
	for (const std::string &n : names)
		s += (s.empty() ? "" : " ") + n;
	return s.empty() ? "(none)" : s;
}

bool has_site(const std::string &object, const char *section)
{
	std::vector<bool> site;
	read_section(object, section, &site);
	return std::find(site.begin(), site.end(), true) != site.end();
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s OBJECT\n", argv[0]);
		return 2;
	}
	const std::string object = argv[1];
	// The fixture is what it should be: coverage calls in each of its
	// usual sections, so that leaving them out below is a choice.
	for (const char *s : {".text", ".init.text", ".exit.text"})
		expect((std::string("the fixture's ") + s + " has coverage calls").c_str(), has_site(object, s),
		       "none found");
	const std::vector<std::string> found = other_code_sections(object);
	expect("twice(int)'s own section, and nothing else: not .text, .init.text, .exit.text, nor quiet(int)'s "
	       "section without coverage calls",
	       found == std::vector<std::string>{".text._Z5twicei"}, "found " + joined(found));
	expect("an object that is not there has none", other_code_sections(object + ".missing").empty(), "found some");
	return g_failed ? 1 : 0;
}
