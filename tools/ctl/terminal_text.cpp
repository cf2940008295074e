// SPDX-License-Identifier: GPL-2.0
#include "tools/ctl/terminal_text.h"

#include "sensorevent/log_escape.h"

namespace ctl {

// Copies the bytes, replacing each control character with a visible escape, so the result holds
// none.
std::string terminal_text(std::string_view bytes)
{
	constexpr char hex[] = "0123456789abcdef";
	std::string out;
	out.reserve(bytes.size());
	for (char ch : bytes) {
		const auto c = static_cast<unsigned char>(ch);
		if (!log_escape::is_control(c)) {
			out += ch;
			continue;
		}
		out += '\\';
		if (char letter = log_escape::short_form(c)) {
			out += letter;
			continue;
		}
		out += 'x';
		// High digit first: 0x7f gives 7 and f, shown as \x7f.
		out += hex[c >> 4];
		out += hex[c & 0xf];
	}
	return out;
}

} // namespace ctl
