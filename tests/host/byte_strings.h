// SPDX-License-Identifier: GPL-2.0
// Byte strings that reach every branch of a UTF-8 reader, and a reader of
// UTF-8 to check what a writer made of them. The strings: every string of
// one and of two bytes, and four-byte strings of each lead byte from 0x80
// up followed by three bytes from the edges of the continuation range
// (RFC 3629's table: 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf) and beyond it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace hostk_test {

inline void for_each_byte_string(const std::function<void(const std::string &)> &check)
{
	for (int a = 0; a < 256; ++a) {
		const std::string one(1, static_cast<char>(a));
		check(one);
		for (int b = 0; b < 256; ++b)
			check(one + static_cast<char>(b));
	}
	const unsigned char edges[] = {0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 'A'};
	for (int lead = 0x80; lead < 256; ++lead) {
		for (unsigned char b : edges) {
			for (unsigned char c : edges) {
				for (unsigned char d : edges) {
					check(std::string{static_cast<char>(lead), static_cast<char>(b),
							  static_cast<char>(c), static_cast<char>(d)});
				}
			}
		}
	}
}

// RFC 3629, read on its own terms: no overlong form, no surrogate, nothing
// above U+10FFFF.
inline bool is_utf8(const std::string &s)
{
	for (std::size_t i = 0; i < s.size();) {
		const auto c = static_cast<unsigned char>(s[i]);
		std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
		if (len == 0 || i + len > s.size())
			return false;
		std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
		for (std::size_t k = 1; k < len; ++k) {
			const auto t = static_cast<unsigned char>(s[i + k]);
			if ((t & 0xc0) != 0x80)
				return false;
			cp = (cp << 6) | (t & 0x3f);
		}
		const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
		if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
			return false;
		i += len;
	}
	return true;
}

} // namespace hostk_test
