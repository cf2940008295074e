// SPDX-License-Identifier: GPL-2.0
// A caller's string as a log line may show it. The console, syslog(2) and
// whatever reads the kernel log in that form print a record's bytes as they
// are: a newline in a caller's string would start a line the kernel never
// wrote, with the kernel's own timestamp, and a carriage return or an
// escape sequence would overwrite one on a terminal. So every control
// character (below 0x20, and DEL) is written in the forms of the kernel's
// string_escape_mem() (lib/string_helpers.c): \n \r \t \v \f as
// ESCAPE_SPACE writes them, \a \e as ESCAPE_SPECIAL does, and \xNN in
// lower-case hex (ESCAPE_HEX) for the rest. Every other byte is kept as it
// is, the backslash and bytes of UTF-8 included, so a string without a
// control character is logged exactly as it reads.
#pragma once

#include "kernel_api/types.h"
#include "sensorevent/events.h"

namespace log_escape {

// The longest form, \xNN, for every character of the longest string a
// handler logs, and the NUL.
inline constexpr kapi::size_t LOG_ESCAPED_MAX = 4 * ENVP_LENTH + 1;

[[nodiscard]] constexpr bool is_control(unsigned char c)
{
	return c < 0x20 || c == 0x7f;
}

// The letter of a two-character form, or NUL when c has none.
[[nodiscard]] constexpr char short_form(unsigned char c)
{
	switch (c) {
	case '\n':
		return 'n';
	case '\r':
		return 'r';
	case '\t':
		return 't';
	case '\v':
		return 'v';
	case '\f':
		return 'f';
	case '\a':
		return 'a';
	case 0x1b:
		return 'e';
	default:
		return '\0';
	}
}

// How many characters c takes in a log line.
[[nodiscard]] constexpr kapi::size_t escaped_size(unsigned char c)
{
	if (!is_control(c))
		return 1;
	return short_form(c) ? 2 : 4;
}

[[nodiscard]] constexpr bool has_control(const char *str)
{
	for (; *str; ++str) {
		if (is_control(static_cast<unsigned char>(*str)))
			return true;
	}
	return false;
}

// Writes str in its escaped form into dst, NUL-terminated, and returns its
// length. A form that does not fit whole in cap - 1 characters ends the
// output before it: dst never holds part of a form, and never more than
// cap characters.
constexpr kapi::size_t escape(char *dst, kapi::size_t cap, const char *str)
{
	constexpr char hex[] = "0123456789abcdef";
	kapi::size_t len = 0;

	if (cap == 0)
		return 0;
	for (; *str; ++str) {
		const auto c = static_cast<unsigned char>(*str);
		const kapi::size_t size = escaped_size(c);
		if (len + size >= cap)
			break;
		if (size == 1) {
			dst[len++] = static_cast<char>(c);
			continue;
		}
		dst[len++] = '\\';
		if (size == 2) {
			dst[len++] = short_form(c);
			continue;
		}
		dst[len++] = 'x';
		dst[len++] = hex[c >> 4];
		dst[len++] = hex[c & 0xf];
	}
	dst[len] = '\0';
	return len;
}

} // namespace log_escape
