// SPDX-License-Identifier: GPL-2.0
// Another caller's bytes as a terminal may show them. An info string is
// anyone's: printed as it is, an escape sequence in it would drive the
// terminal of whoever watches (move the cursor, rewrite a line, set the
// title), and a newline would print a variable the kernel never sent. So
// each control character (below 0x20, and DEL) is shown in the form the
// driver's kernel log lines use (sensorevent/log_escape.h): \n \r \t \v \f
// \a \e, else \xNN. Every other byte is shown as it is, the backslash and
// UTF-8 included, so a string without a control character reads the same.
#pragma once

#include <string>
#include <string_view>

namespace ctl {

std::string terminal_text(std::string_view bytes);

} // namespace ctl
