// SPDX-License-Identifier: GPL-2.0
// last_input RAM OUT: the input a guest was running when it died, from a
// copy of its memory (QEMU's RAM file), into OUT. Prints its sequence
// number and size; exits 1 when the memory holds no record.
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/kfuzz/current_input.h"

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: %s RAM OUT\n", argv[0]);
		return 2;
	}
	int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
	struct stat st {};
	if (fd < 0 || ::fstat(fd, &st) != 0) {
		std::perror(argv[1]);
		return 2;
	}
	auto len = static_cast<std::size_t>(st.st_size);
	void *mem = len ? ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
	if (mem == MAP_FAILED) {
		std::fprintf(stderr, "%s: cannot map it\n", argv[1]);
		return 2;
	}
	const kfuzz::current_record *r = kfuzz::find_last_record(static_cast<const std::uint8_t *>(mem), len);
	if (!r) {
		std::printf("no input record in %s\n", argv[1]);
		return 1;
	}
	FILE *out = std::fopen(argv[2], "wb");
	std::size_t n = kfuzz::record_stored(*r);
	if (!out || std::fwrite(r->data, 1, n, out) != n || std::fclose(out) != 0) {
		std::perror(argv[2]);
		return 2;
	}
	if (n < r->size)
		std::printf("input %llu, %u bytes (the first %zu kept)\n", static_cast<unsigned long long>(r->sequence),
			    r->size, n);
	else
		std::printf("input %llu, %u bytes\n", static_cast<unsigned long long>(r->sequence), r->size);
	return 0;
}
