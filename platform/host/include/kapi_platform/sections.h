// SPDX-License-Identifier: GPL-2.0
// The host model keeps init and exit code where the loader puts any code.
#pragma once

#define KAPI_INIT_SECTION
#define KAPI_EXIT_SECTION
