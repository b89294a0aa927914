// motionhub's patch file parser on arbitrary files: the tags and numbers are
// found only inside the file, the blob decodes to at most BlobLength bytes,
// and nothing is read past the file's end (the input is exactly its size).
#include "motionhub.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct shub_patch p = {};

	if (shub_patch_parse(data, size, &p))
		return 0;
	const char *file = (const char *)data;
	if (p.blob < file || p.blob > file + size || p.blob_len > size / 2) {
		std::fprintf(stderr, "blob outside the file or longer than half of it\n");
		std::abort();
	}
	// Exactly BlobLength bytes, as the boot allocates them.
	std::vector<u8> out(p.blob_len);
	size_t n = shub_patch_decode(data, size, &p, out.data());
	if (n > p.blob_len) {
		std::fprintf(stderr, "decoded %zu bytes of %u\n", n, p.blob_len);
		std::abort();
	}
	return 0;
}
