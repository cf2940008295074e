// SPDX-License-Identifier: GPL-2.0
// Marks a symbol that a module exports to other modules. Modules are built
// with hidden visibility, so only marked symbols (and the module's entry
// points) reach the host model's symbol table.
#pragma once

#define KAPI_EXPORT [[gnu::visibility("default")]]
