// SPDX-License-Identifier: GPL-2.0
#include "tools/ctl/uevent_record.h"

#include <cstdio>
#include <cstring>

namespace ctl {

std::optional<uevent_record> parse_uevent(const char *buf, std::size_t len)
{
	std::vector<std::string> fields;
	for (std::size_t i = 0; i < len;) {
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
	for (std::size_t i = 0; i + 1 < ev.vars.size(); ++i) {
		if (ev.vars[i].rfind("SUBSYSTEM=", 0) != 0)
			continue;
		const std::string &extra = ev.vars[i + 1];
		std::size_t eq = extra.find('=');
		ev.key = extra.substr(0, eq);
		if (eq != std::string::npos)
			ev.value = extra.substr(eq + 1);
		break;
	}
	return ev;
}

std::string json_string(const std::string &s)
{
	std::string out = "\"";
	for (unsigned char c : s) {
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
			if (c < 0x20) {
				char esc[8];
				std::snprintf(esc, sizeof(esc), "\\u%04x", c);
				out += esc;
			} else {
				out += static_cast<char>(c);
			}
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
	std::string out = "uevent " + ev.action + "@" + ev.devpath + "\n";
	for (const auto &v : ev.vars)
		out += "  " + v + "\n";
	return out;
}

} // namespace ctl
