// SPDX-License-Identifier: GPL-2.0
// What check-records.sh must refuse: a record of file operations that code
// fills at run time, in writable memory, and a table of vague linkage (an
// inline variable: STB_GNU_UNIQUE from g++, a weak object from clang).
struct runtime_fops {
	long (*read)(void *file, unsigned long buf, unsigned long count, long long *pos);
};

// Named as the binding's trampoline is: a C name, which clang would
// mangle for a static function even inside extern "C".
static long kglue_read(void *file, unsigned long buf, unsigned long count, long long *pos) asm("kglue_read");
static long kglue_read(void *file, unsigned long buf, unsigned long count, long long *pos)
{
	return file && buf && pos ? static_cast<long>(count) : -22;
}

runtime_fops g_runtime_fops;

inline constexpr int inline_table[] = {1, 2, 3, 4};

extern "C" void runtime_records_fill(void)
{
	g_runtime_fops.read = kglue_read;
}

extern "C" const int *runtime_records_table(void)
{
	return inline_table;
}
