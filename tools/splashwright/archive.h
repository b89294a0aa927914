// The up_param archive: walking its tar headers and rebuilding it with new pictures.
// Pure in-memory work; failures come back as values so that callers decide how to end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace splashwright
{

inline constexpr uint64_t block_size = 512;
inline constexpr size_t max_members = 256;
inline constexpr uint64_t min_partition = 2048;
inline constexpr uint64_t max_partition = 64ull << 20;
inline constexpr uint64_t max_picture_mib = 4;
inline constexpr uint64_t max_picture = max_picture_mib << 20;
inline constexpr std::array<std::string_view, 3> picture_names = {"logo.jpg", "svb_orange.jpg",
								  "booting_warning.jpg"};

// Status 1: bad input. Status 2: writing has started.
struct Failure {
	int status;
	std::string message;
};

std::string format_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

using Bytes = std::vector<unsigned char>;

struct Member {
	uint64_t header_offset;
	uint64_t size;
	const unsigned char *data;
	uint64_t new_size;
	bool changed;
	// Keeps a new picture alive while `data` points into it.
	std::shared_ptr<const Bytes> picture;
};

// What the picture directory holds for one name: nothing (null), the file's bytes, or a failure.
struct PictureLookup {
	std::shared_ptr<const Bytes> bytes;
	std::optional<Failure> failure;
};
using PictureSource = std::function<PictureLookup(std::string_view name)>;

struct Walk {
	std::vector<Member> members;
	uint64_t end = 0; // offset of the first all-zero header
	int changed = 0;
};

// -1 when the field holds no valid octal number.
int64_t parse_octal(const unsigned char *field, size_t length);
uint32_t header_checksum(const unsigned char *header);
bool is_picture_name(std::string_view name);
std::string member_name(const unsigned char *header);

std::optional<Failure> walk_archive(std::span<const unsigned char> image, const char *part,
				    const PictureSource &pictures, Walk &walk);

// Fills `out` (the same size as `old`) with the new archive; `written_end` is the length that
// differs from the old image and has to be written.
std::optional<Failure> rebuild_archive(std::span<const unsigned char> old, const Walk &walk,
				       const char *part, std::span<unsigned char> out,
				       uint64_t &written_end);

// Walks a rebuilt image again: it must read as an archive of the same members.
std::optional<Failure> check_rebuilt(std::span<const unsigned char> image, const Walk &walk,
				     const char *part);

} // namespace splashwright
