// Fuzzes the bounded formatter: whatever the format, argument and bounds, it
// stays inside dest_max, terminates the destination and reports either the
// exact length or a refusal with an empty destination.
#include "libc_sec/snprintf_s.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	size_t dest_max = data[0] % 64;
	size_t count = data[1] % 80;
	std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
	size_t cut = rest.find('\n');
	std::string format = rest.substr(0, cut);
	std::string arg = cut == std::string::npos ? "" : rest.substr(cut + 1);
	format = format.c_str(); // up to the first NUL, as C sees it
	arg = arg.c_str();

	// A format takes one argument per conversion; pass enough of them.
	constexpr size_t kArgs = 8;
	size_t conversions = 0;
	for (size_t at = format.find('%'); at != std::string::npos; at = format.find('%', at + 1))
		++conversions;
	if (conversions > kArgs)
		return 0;
	const char *a = arg.c_str();

	// Exactly dest_max bytes, so ASan sees any write past them.
	std::vector<char> dest(dest_max);
	char *d = dest_max ? dest.data() : nullptr;
	int ret = snprintf_s(d, dest_max, count, format.c_str(), a, a, a, a, a, a, a, a);

	if (dest_max == 0) {
		if (ret >= 0)
			abort();
		return 0;
	}
	size_t len = strnlen(d, dest_max);
	if (len == dest_max)
		abort(); // not terminated
	if (ret < 0) {
		if (len != 0)
			abort();
	} else if (static_cast<size_t>(ret) != len || len > count) {
		abort();
	}
	return 0;
}
