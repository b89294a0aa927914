// splashwright: checks and replaces the boot pictures in the bootloader's up_param archive.
#include "archive.h"
#include "die.h"
#include "partition.h"
#include "pictures.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

using namespace splashwright;

namespace
{

struct FreeImage {
	void operator()(unsigned char *image) const { std::free(image); }
};
using Image = std::unique_ptr<unsigned char[], FreeImage>;

struct Images {
	Image old, rebuilt, back;
};

// Held here so that the images stay reachable until exit, whichever path ends the program.
Images images;

constexpr uint64_t huge_page = 2 << 20;

// Whole-partition images on huge pages where the kernel offers them: faulting in 64 MiB
// page by page costs more than the reads and writes themselves.
Image allocate(uint64_t length)
{
	uint64_t rounded = (length + huge_page - 1) / huge_page * huge_page;
	Image image(static_cast<unsigned char *>(std::aligned_alloc(huge_page, rounded)));
	if (!image)
		die(1, "out of memory");
	(void)madvise(image.get(), rounded, MADV_HUGEPAGE);
	return image;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4)
		usage();
	bool apply = std::strcmp(argv[1], "apply") == 0;
	if (!apply && std::strcmp(argv[1], "check") != 0)
		usage();
	const char *part = argv[2];
	const char *dir = argv[3];

	require_any_picture(dir);
	int fd = open_partition(part, apply);
	const uint64_t length = partition_size(fd, part);
	images.old = allocate(length);
	images.rebuilt = allocate(length);
	images.back = allocate(length);
	read_all(fd, images.old.get(), length, part);

	std::span<const unsigned char> old(images.old.get(), length);
	Walk walk;
	if (auto failure = walk_archive(old, part, picture_directory(dir), walk))
		die(*failure);
	if (walk.changed == 0) {
		std::puts("same");
		return 0;
	}

	std::span<unsigned char> rebuilt(images.rebuilt.get(), length);
	uint64_t written_end = 0;
	if (auto failure = rebuild_archive(old, walk, part, rebuilt, written_end))
		die(*failure);
	if (auto failure = check_rebuilt(rebuilt, walk, part))
		die(*failure);
	if (!apply) {
		std::printf("would %d\n", walk.changed);
		return 0;
	}

	write_and_flush(fd, rebuilt.data(), written_end, part);
	read_all(fd, images.back.get(), length, nullptr);
	if (std::memcmp(images.back.get(), rebuilt.data(), length) != 0)
		die(2, "%s: it does not read back as written", part);
	close(fd);
	std::printf("written %d\n", walk.changed);
	return 0;
}
