// SPDX-License-Identifier: GPL-2.0
#include "tools/ctl/terminal_text.h"

#include "sensorevent/log_escape.h"
#include "tools/ctl/utf8.h"

namespace ctl {

namespace {

// Walks a string one UTF-8 sequence at a time and copies it, writing whatever a terminal could act
// on as a backslash escape, so that uevent text and the string read from the device can be
// printed.
void append_hex(std::string &out, unsigned char c)
{
	constexpr char hex[] = "0123456789abcdef";
	out += "\\x";
	out += hex[c >> 4];
	out += hex[c & 0xf];
}

} // namespace

std::string terminal_text(std::string_view bytes)
{
	std::string out;
	out.reserve(bytes.size());
	for (std::size_t i = 0; i < bytes.size();) {
		const auto c = static_cast<unsigned char>(bytes[i]);
		const std::size_t len = utf8::sequence(bytes, i);
		if (len == 0) {
			append_hex(out, c);
			++i;
			continue;
		}
		// Must come before the len > 1 branch, which would copy C2 9B unchanged; here it becomes
		// \xc2\x9b.
		if (utf8::is_c1(bytes, i, len)) {
			append_hex(out, c);
			append_hex(out, static_cast<unsigned char>(bytes[i + 1]));
			i += len;
			continue;
		}
		if (len > 1) {
			out.append(bytes, i, len);
			i += len;
			continue;
		}
		++i;
		if (c == '\\') {
			out += "\\\\";
		} else if (!log_escape::is_control(c)) {
			out += static_cast<char>(c);
		} else if (char letter = log_escape::short_form(c)) {
			out += '\\';
			out += letter;
		} else {
			append_hex(out, c);
		}
	}
	return out;
}

} // namespace ctl
