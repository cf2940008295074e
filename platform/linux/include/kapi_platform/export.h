// SPDX-License-Identifier: GPL-2.0
// On Linux a symbol is exported by EXPORT_SYMBOL in the C glue; the mark on
// the C++ definition has nothing to do there.
#pragma once

#define KAPI_EXPORT
