// Walks arbitrary images as up_param archives, replaces pictures, and requires every rebuilt
// archive to walk cleanly with nothing left to change.
#include "archive.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace splashwright;

namespace
{

// The first four input bytes control the pictures; the rest is the archive image.
constexpr size_t control_bytes = 4;

[[noreturn]] void broken(const char *what)
{
	std::fprintf(stderr, "rebuilt archive broken: %s\n", what);
	std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < control_bytes)
		return 0;
	// Byte 0 says which pictures the directory holds; bytes 1-3 give their lengths.
	std::shared_ptr<const Bytes> given[3];
	for (size_t i = 0; i < 3; i++) {
		if (!(data[0] & (1u << i)))
			continue;
		// Each picture is 1 + 23 * length-byte bytes long; for example, a length byte of 10 gives
		// 231 bytes. The contents come from data[0] + i * 7 + j, truncated to a byte.
		auto bytes = std::make_shared<Bytes>(1 + size_t{data[1 + i]} * 23);
		for (size_t j = 0; j < bytes->size(); j++)
			(*bytes)[j] = static_cast<unsigned char>(data[0] + i * 7 + j);
		given[i] = bytes;
	}
	// The callback aborts on any name outside picture_names. Pictures whose bit is clear come back
	// as an empty pointer.
	PictureSource pictures = [&](std::string_view name) {
		for (size_t i = 0; i < 3; i++)
			if (name == picture_names[i])
				return PictureLookup{given[i], std::nullopt};
		broken("asked for a picture that is not one");
	};

	std::span<const unsigned char> old(data + control_bytes, size - control_bytes);
	Walk walk;
	// Only archives that walk successfully and need at least one change go on to the rebuild.
	if (walk_archive(old, "fuzz", pictures, walk) || walk.changed == 0)
		return 0;
	// The rebuilt image is the same size as the old one, so the rebuild must fit inside it.
	Bytes rebuilt(old.size());
	uint64_t end = 0;
	if (rebuild_archive(old, walk, "fuzz", rebuilt, end))
		return 0;

	if (end > old.size())
		broken("written end past the partition");
	// Everything past the reported end must be left exactly as it was in the old image.
	if (std::memcmp(rebuilt.data() + end, old.data() + end, old.size() - end) != 0)
		broken("bytes behind the written end changed");
	if (check_rebuilt(rebuilt, walk, "fuzz"))
		broken("the tool's own walk refuses it");
	// Walking the rebuilt image again with the same pictures must succeed with no changes and the
	// same number of members.
	Walk again;
	if (walk_archive(rebuilt, "fuzz", pictures, again))
		broken("walk with the same pictures fails");
	if (again.changed != 0 || again.members.size() != walk.members.size())
		broken("walk with the same pictures finds changes");
	return 0;
}
