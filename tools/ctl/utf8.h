// SPDX-License-Identifier: GPL-2.0
// Where another caller's bytes are UTF-8, and which of its characters a
// terminal acts on. Both forms the monitor prints (terminal_text.h,
// uevent_record.h) walk a string by these sequences.
#pragma once

#include <cstddef>
#include <string_view>

namespace ctl::utf8 {

// The length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no
// overlong form, no surrogate, nothing above U+10FFFF), 0 when the byte
// there starts none.
std::size_t sequence(std::string_view s, std::size_t i);

// True for a well-formed sequence of a C1 control, U+0080 to U+009F (C2 80
// to C2 9F): a terminal takes U+009B as CSI, as it takes ESC [.
bool is_c1(std::string_view s, std::size_t i, std::size_t len);

} // namespace ctl::utf8
