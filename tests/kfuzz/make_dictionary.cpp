// SPDX-License-Identifier: GPL-2.0
// Prints the kernel fuzzer's dictionary (libFuzzer's -dict format): the
// six status strings a write accepts, the report string, the keys an info
// string may not carry (from the driver's own table, each as "KEY=", and a
// key that begins with a reserved prefix), and
// the two commands as the bytes of a 32-bit argument.
//
// Built and run on the host: make_dictionary >kernel_fuzz.dict
#include <cstdio>

#include "sensorevent/events.h"
#include "sensorevent/reserved_keys.h"

namespace {

void entry(const char *name, const char *value)
{
	std::printf("%s=\"", name);
	for (const char *c = value; *c; ++c) {
		if (*c == '"' || *c == '\\')
			std::printf("\\%c", *c);
		else
			std::putchar(*c);
	}
	std::printf("\"\n");
}

void command(const char *name, kapi::u32 cmd)
{
	std::printf("%s=\"\\x%02x\\x%02x\\x%02x\\x%02x\"\n", name, cmd & 0xff, (cmd >> 8) & 0xff, (cmd >> 16) & 0xff,
		    cmd >> 24);
}

} // namespace

int main()
{
	static const char *const statuses[] = {"receiver_status=on", "receiver_status=off", "tof_status=on",
					       "tof_status=off",     "speaker_status=on",   "speaker_status=off"};
	std::printf("# The strings a write accepts.\n");
	for (const char *s : statuses)
		entry("status", s);
	std::printf("# The report command's string.\n");
	entry("report", "sensorevent_report=true");
	std::printf("# The keys an info string may not carry.\n");
	for (const reserved_key &key : g_reserved_keys) {
		char line[64];
		std::snprintf(line, sizeof(line), "%s=", key.name);
		entry("reserved", line);
		if (key.prefix) {
			// A key it begins, too.
			std::snprintf(line, sizeof(line), "%sX=", key.name);
			entry("reserved_prefix", line);
		}
	}
	std::printf("# The two commands.\n");
	command("report_cmd", SENSOREVENT_REPORT_EVENT);
	command("info_cmd", SENSOREVENT_INFO_EVENT);
	return 0;
}
