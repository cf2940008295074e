// SPDX-License-Identifier: GPL-2.0
// Another caller's bytes as a terminal may show them. An info string is
// anyone's: printed as it is, an escape sequence in it would drive the
// terminal of whoever watches (move the cursor, rewrite a line, set the
// title), and a newline would print a variable the kernel never sent.
//
// So each C0 control (below 0x20) and DEL is shown in the form the
// driver's kernel log lines use (sensorevent/log_escape.h): \n \r \t \v \f
// \a \e, else \xNN. A C1 control (U+0080 to U+009F; U+009B is CSI to the
// Linux console and to xterm) is shown as its two bytes, \xc2\xNN, and so
// is each byte that is not part of well-formed UTF-8 (a lone 0x9b is CSI
// to a terminal that is not in UTF-8 mode), one \xNN a byte. The
// backslash itself is shown as \\, so that every form can be read back:
// an ESC shows as \e, the two characters \ and e as \\e. Every other
// character, UTF-8 included, is shown as it is.
#pragma once

#include <string>
#include <string_view>

namespace ctl {

std::string terminal_text(std::string_view bytes);

} // namespace ctl
