// SPDX-License-Identifier: GPL-2.0
#include "tools/ctl/utf8.h"

namespace ctl::utf8 {

// Measures the UTF-8 sequence at a position from its lead byte, then checks the bytes that follow;
// is_c1() takes the length found that way.
std::size_t sequence(std::string_view s, std::size_t i)
{
	// Past the end this reads as 0, which no continuation range accepts, so a truncated sequence
	// yields 0.
	const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
	const auto tail = [&](std::size_t k) { return (at(k) & 0xc0) == 0x80; };
	const unsigned char c = at(0);
	unsigned char low = 0x80, high = 0xbf; // the range of the second byte
	std::size_t len;
	if (i >= s.size())
		return 0;
	if (c < 0x80)
		return 1;
	if (c >= 0xc2 && c <= 0xdf)
		len = 2;
	else if (c >= 0xe0 && c <= 0xef)
		len = 3;
	else if (c >= 0xf0 && c <= 0xf4)
		len = 4;
	else
		return 0;
	// ED A0 80 would be the surrogate U+D800, so high stops at 9f.
	if (c == 0xe0)
		low = 0xa0;
	else if (c == 0xed)
		high = 0x9f;
	else if (c == 0xf0)
		low = 0x90;
	else if (c == 0xf4)
		high = 0x8f;
	if (at(1) < low || at(1) > high)
		return 0;
	for (std::size_t k = 2; k < len; ++k) {
		if (!tail(k))
			return 0;
	}
	return len;
}

bool is_c1(std::string_view s, std::size_t i, std::size_t len)
{
	return len == 2 && static_cast<unsigned char>(s[i]) == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0;
}

} // namespace ctl::utf8
