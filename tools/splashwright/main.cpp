// splashwright: checks and replaces the boot pictures in the bootloader's up_param archive.
#include "archive.h"
#include "die.h"
#include "partition.h"
#include "pictures.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>

using namespace splashwright;

namespace {

struct Images {
	std::unique_ptr<unsigned char[]> old, rebuilt, back;
};

// Held here so that the images stay reachable until exit, whichever path ends the program.
Images images;

std::unique_ptr<unsigned char[]> allocate(uint64_t length)
{
	std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[length]);
	if (!image)
		die(1, "out of memory");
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
