// The keys an info string may not carry: how a string's key is found and
// matched, that the loader's own list of dangerous variables is in, and
// that every key of tests/reserved_keys/keys.txt (the kernel's, udev's,
// mdev's, the shells' and the loader's, each checked against its source
// by scripts/check/check-reserved-keys.sh) is refused.
#include "sensorevent/reserved_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(ReservedKeys, KeyIsWhatComesBeforeTheFirstEquals)
{
	struct Case {
		const char *str;
		const char *reserved_by; // null: goes out
	};
	const Case cases[] = {
		{"ACTION=remove", "ACTION"},
		{"ACTION=", "ACTION"},
		{"ACTION==remove", "ACTION"},
		{"ACTION", nullptr},
		{"ACTIONS=x", nullptr},
		{"ACTIO=x", nullptr},
		{"action=remove", nullptr},
		{"x=ACTION=remove", nullptr},
		{"=ACTION", nullptr},
		{"", nullptr},
		{"tof_status=on", nullptr},
		// A prefix entry takes the name itself and all it begins.
		{"LD_PRELOAD=/tmp/x.so", "LD_"},
		{"LD_=1", "LD_"},
		{"LD=1", nullptr},
		{"OLD_PWD=/", nullptr},
		{"DISK_RO=1", "DISK_RO"},
		{"DISK_ROM=1", nullptr},
		{"RESIZE=1", "RESIZE"},
		{"RESIZE_MODE=fit", nullptr},
		// DEVPATH is exact; DEVPATH_OLD has an entry of its own.
		{"DEVPATH_OLD=/devices/x", "DEVPATH_OLD"},
		{"DEVPATH_NEW=/devices/x", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.str);
		const reserved_key *key = reserved_key_of(c.str);
		if (!c.reserved_by) {
			EXPECT_EQ(key, nullptr) << key->name;
			continue;
		}
		ASSERT_NE(key, nullptr);
		EXPECT_STREQ(key->name, c.reserved_by);
	}
}

// glibc's loader keeps, as one NUL-separated list, the variables it drops
// from the environment of a privileged program; a helper started for each
// uevent runs as root with the event's variables. Every one is reserved.
// The list grows with glibc's updates (2.36-9+deb12u15 added
// OUTPUT_CHARSET), so it is read from two loaders: the host's, and the
// arm64 one of the libc6 the guests download (GUEST_LOADER, the mirror's
// current version), so that a host not yet updated still expects what an
// updated device drops.
std::vector<std::string> loader_unsecure_variables(const char *path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return {};
	std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	const std::string first("GCONV_PATH\0GETCONF_DIR\0HOSTALIASES\0LD_", 38);
	std::size_t at = image.find(first);
	if (at == std::string::npos)
		return {};
	std::vector<std::string> names;
	while (image[at] != '\0') {
		names.emplace_back(image.c_str() + at);
		at += names.back().size() + 1;
	}
	return names;
}

void expect_every_loader_variable_reserved(const char *loader)
{
	std::vector<std::string> names = loader_unsecure_variables(loader);
	ASSERT_GE(names.size(), 15U) << "glibc's list was not found in " << loader;
	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		EXPECT_NE(reserved_key_of((name + "=/tmp").c_str()), nullptr);
	}
}

TEST(ReservedKeys, EveryVariableTheHostLoaderDropsForPrivilegedProgramsIsReserved)
{
	for (const char *path : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"}) {
		if (std::ifstream(path)) {
			expect_every_loader_variable_reserved(path);
			return;
		}
	}
	FAIL() << "no loader of this host's glibc found";
}

TEST(ReservedKeys, EveryVariableTheGuestsArm64LoaderDropsForPrivilegedProgramsIsReserved)
{
#ifdef GUEST_LOADER
	expect_every_loader_variable_reserved(GUEST_LOADER);
#else
	GTEST_SKIP() << "configured without GUEST_LOADER (make host-test gives it)";
#endif
}

struct world_key {
	std::string name; // without the '*' of a family
	bool family;	  // also every key that begins with name
	std::string source;
};

std::vector<world_key> world_keys()
{
	std::ifstream in(RESERVED_KEYS_LIST);
	std::vector<world_key> keys;
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string name;
		std::string source;
		if (!(fields >> name) || name[0] == '#' || !(fields >> source))
			continue;
		const bool family = name.back() == '*';
		if (family)
			name.pop_back();
		keys.push_back(world_key{name, family, source});
	}
	return keys;
}

TEST(ReservedKeys, EveryKeyTheKernelAndTheListenersOwnIsRefused)
{
	const std::vector<world_key> keys = world_keys();
	ASSERT_FALSE(keys.empty()) << "no keys read from " << RESERVED_KEYS_LIST;
	for (const world_key &key : keys) {
		SCOPED_TRACE(key.name + (key.family ? "*" : "") + " (" + key.source + ")");
		EXPECT_NE(reserved_key_of((key.name + "=1").c_str()), nullptr);
		if (key.family) {
			// Any member of the family, also one no source names yet.
			EXPECT_NE(reserved_key_of((key.name + "ANY_MEMBER=1").c_str()), nullptr);
			EXPECT_NE(reserved_key_of((key.name + "0=1").c_str()), nullptr);
		}
	}
}

} // namespace
