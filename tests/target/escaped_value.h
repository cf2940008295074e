// SPDX-License-Identifier: GPL-2.0
// How the guest's listeners write a uevent value so that every byte they
// were given reaches the test on one line: a backslash, newline and
// carriage return as \\ \n \r, any other control character as \xNN, every
// other byte as it is.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

inline std::string escaped_value(std::string_view bytes)
{
	std::string out;
	for (const char ch : bytes) {
		const auto c = static_cast<unsigned char>(ch);
		if (c == '\\') {
			out += "\\\\";
		} else if (c == '\n') {
			out += "\\n";
		} else if (c == '\r') {
			out += "\\r";
		} else if (c < 0x20 || c == 0x7f) {
			char hex[8];
			std::snprintf(hex, sizeof(hex), "\\x%02x", c);
			out += hex;
		} else {
			out += static_cast<char>(c);
		}
	}
	return out;
}
