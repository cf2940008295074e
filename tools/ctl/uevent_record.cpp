// SPDX-License-Identifier: GPL-2.0
#include "tools/ctl/uevent_record.h"

#include "tools/ctl/terminal_text.h"
#include "tools/ctl/utf8.h"

#include <cstdio>
#include <cstring>

namespace ctl {

// Turns one netlink message into a uevent_record and formats that record as text or as one JSON
// object. parse_uevent() splits the buffer at its NULs, takes action and devpath from the first
// field and picks key and value out of the rest. to_json() quotes its strings with json_string()
// and leaves vars out, while to_text() prints vars through terminal_text().
std::optional<uevent_record> parse_uevent(const char *buf, std::size_t len)
{
	std::vector<std::string> fields;
	for (std::size_t i = 0; i < len;) {
		// The bound lets a last field without a NUL be taken whole; i then becomes len + 1 and the
		// loop ends.
		std::size_t n = strnlen(buf + i, len - i);
		fields.emplace_back(buf + i, n);
		i += n + 1;
	}
	if (fields.empty())
		return std::nullopt;
	std::size_t at = fields[0].find('@');
	if (at == std::string::npos || at == 0 || fields[0].find('=') != std::string::npos)
		return std::nullopt;

	uevent_record ev;
	ev.action = fields[0].substr(0, at);
	ev.devpath = fields[0].substr(at + 1);
	ev.vars.assign(fields.begin() + 1, fields.end());
	if (ev.action != "change")
		return ev;
	// The i + 1 bound keeps vars[i + 1] in range: a SUBSYSTEM= that comes last leaves key and
	// value null.
	for (std::size_t i = 0; i + 1 < ev.vars.size(); ++i) {
		if (ev.vars[i].rfind("SUBSYSTEM=", 0) != 0)
			continue;
		const std::string &extra = ev.vars[i + 1];
		std::size_t eq = extra.find('=');
		// Without an '=', eq is npos, so substr() takes the whole variable as key and value stays
		// null.
		ev.key = extra.substr(0, eq);
		if (eq != std::string::npos)
			ev.value = extra.substr(eq + 1);
		break;
	}
	return ev;
}

namespace {

void append_u(std::string &out, unsigned code)
{
	char esc[8];
	std::snprintf(esc, sizeof(esc), "\\u%04x", code);
	out += esc;
}

// A byte that is not part of well-formed UTF-8 stands for the code point
// U+DC00 plus its value: a lone low surrogate, which no UTF-8 text holds
// (RFC 3629), so it cannot read as any character that was sent.
constexpr unsigned NOT_UTF8_BASE = 0xdc00;

} // namespace

std::string json_string(const std::string &s)
{
	std::string out = "\"";
	for (std::size_t i = 0; i < s.size();) {
		const auto c = static_cast<unsigned char>(s[i]);
		const std::size_t len = utf8::sequence(s, i);
		if (len == 0) {
			append_u(out, NOT_UTF8_BASE + c);
			++i;
			continue;
		}
		if (utf8::is_c1(s, i, len)) {
			// U+0080 to U+009F, the C1 controls (U+009B is a terminal's CSI).
			append_u(out, static_cast<unsigned char>(s[i + 1]));
			i += 2;
			continue;
		}
		if (len > 1) {
			out.append(s, i, len);
			i += len;
			continue;
		}
		++i;
		switch (c) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\t':
			out += "\\t";
			break;
		case '\r':
			out += "\\r";
			break;
		default:
			if (c < 0x20 || c == 0x7f)
				append_u(out, c);
			else
				out += static_cast<char>(c);
		}
	}
	return out + "\"";
}

namespace {

std::string json_or_null(const std::optional<std::string> &s)
{
	return s ? json_string(*s) : "null";
}

std::string iso8601_utc(const timespec &when)
{
	std::tm tm = {};
	gmtime_r(&when.tv_sec, &tm);
	char buf[96];
	// Milliseconds are cut off, not rounded: 678901234 ns gives .678.
	std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
		      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(when.tv_nsec / 1000000) % 1000);
	return buf;
}

} // namespace

std::string to_json(const uevent_record &ev, const timespec &when)
{
	return "{\"time\":" + json_string(iso8601_utc(when)) + ",\"action\":" + json_string(ev.action) +
	       ",\"devpath\":" + json_string(ev.devpath) + ",\"key\":" + json_or_null(ev.key) +
	       ",\"value\":" + json_or_null(ev.value) + "}";
}

std::string to_text(const uevent_record &ev)
{
	std::string out = "uevent " + terminal_text(ev.action) + "@" + terminal_text(ev.devpath) + "\n";
	for (const auto &v : ev.vars)
		out += "  " + terminal_text(v) + "\n";
	return out;
}

} // namespace ctl
