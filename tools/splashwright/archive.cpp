/*
 * Treats an up_param image as a run of 512-byte tar headers, each followed by its data padded to
 * whole blocks. walk_archive checks each header, asks the PictureSource for picture-named members
 * and records changed members whose data points into the new bytes. rebuild_archive lays the
 * members out again from offset 0 in a copy of the old image, rewriting size and checksum only in
 * changed headers. check_rebuilt walks the result once more. Every failure comes back as a
 * status-1 Failure.
 */
#include "archive.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace splashwright
{

namespace
{

constexpr size_t name_offset = 0, name_length = 100;
constexpr size_t size_offset = 124, size_length = 12;
constexpr size_t chksum_offset = 148, chksum_length = 8;
constexpr size_t typeflag_offset = 156;
// parse_octal stops before the value could pass about 2^43, far below int64_t overflow.
constexpr int64_t octal_limit = int64_t{1} << 40;

uint64_t padded(uint64_t n)
{
	// Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, and 513 gives 1024.
	return (n + block_size - 1) / block_size * block_size;
}

bool all_zero(const unsigned char *block)
{
	return std::all_of(block, block + block_size, [](unsigned char c) { return c == 0; });
}

Failure bad_input(std::string message)
{
	return Failure{1, std::move(message)};
}

// Writes n into the field's run of leading digits, keeping its width.
bool put_size(unsigned char *field, uint64_t n)
{
	// The width is the field's run of leading octal digits, usually 11 in a 12-byte field, so the
	// terminator after them is kept; false means n needed more digits than that run has.
	size_t width = 0;
	while (width < size_length && field[width] >= '0' && field[width] <= '7')
		width++;
	if (width == 0)
		return false;
	for (size_t i = width; i-- > 0;) {
		field[i] = static_cast<unsigned char>('0' + (n & 7));
		n >>= 3;
	}
	return n == 0;
}

std::optional<Failure> put_checksum(unsigned char *header, const char *part,
				    const std::string &name)
{
	char text[16];
	// A header sums to at most 512 × 255 = 130560, which is 377000 in octal, so six digits are
	// enough.
	int length = std::snprintf(text, sizeof text, "%06o", header_checksum(header));
	if (length != 6)
		return bad_input(format_message("%s: %s: its checksum does not fit the header",
						part, name.c_str()));
	std::memcpy(header + chksum_offset, text, 6);
	// A seventh digit or stray byte left at 154 would make the field read as another number.
	unsigned char &after = header[chksum_offset + 6];
	if (after != 0 && after != ' ')
		after = 0;
	return std::nullopt;
}

} // namespace

std::string format_message(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	va_list again;
	va_copy(again, args);
	// The first vsnprintf only measures and consumes args, so the copy is needed for the real
	// pass; a negative length gives an empty string.
	int length = std::vsnprintf(nullptr, 0, format, args);
	va_end(args);
	std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
	if (length > 0)
		std::vsnprintf(text.data(), text.size() + 1, format, again);
	va_end(again);
	return text;
}

// Skips leading spaces, then reads digits that must end at the field's end, a NUL or a space:
// "0644 " reads as 420, while "64x" or a field of only spaces gives -1.
int64_t parse_octal(const unsigned char *field, size_t length)
{
	size_t i = 0;
	while (i < length && field[i] == ' ')
		i++;
	int64_t value = 0;
	size_t digits = 0;
	for (; i < length && field[i] >= '0' && field[i] <= '7'; i++, digits++) {
		if (value > octal_limit)
			return -1;
		value = value * 8 + (field[i] - '0');
	}
	if (digits == 0)
		return -1;
	if (i < length && field[i] != 0 && field[i] != ' ')
		return -1;
	return value;
}

// Every byte is added unsigned, with the eight checksum bytes counted as spaces (8 × 32 = 256), so
// a stored checksum does not count itself.
uint32_t header_checksum(const unsigned char *header)
{
	uint32_t sum = 0;
	for (size_t i = 0; i < block_size; i++) {
		bool in_chksum = i >= chksum_offset && i < chksum_offset + chksum_length;
		sum += in_chksum ? ' ' : header[i];
	}
	return sum;
}

bool is_picture_name(std::string_view name)
{
	return std::find(picture_names.begin(), picture_names.end(), name) != picture_names.end();
}

std::string member_name(const unsigned char *header)
{
	const unsigned char *field = header + name_offset;
	const void *nul = std::memchr(field, 0, name_length);
	size_t length = nul ? static_cast<const unsigned char *>(nul) - field : name_length;
	return std::string(reinterpret_cast<const char *>(field), length);
}

// Resets walk, then steps header by header to the first all-zero block; a failure leaves walk
// partly filled.
std::optional<Failure> walk_archive(std::span<const unsigned char> image, const char *part,
				    const PictureSource &pictures, Walk &walk)
{
	const uint64_t length = image.size();
	const char *p = part;
	bool picture_seen = false;
	walk = Walk{};

	for (uint64_t at = 0;;) {
		// Running off the image before an all-zero block means the archive has no end.
		if (at + block_size > length)
			return bad_input(format_message("%s: no end to the archive", p));
		const unsigned char *header = image.data() + at;
		if (all_zero(header)) {
			walk.end = at;
			break;
		}
		int64_t chksum = parse_octal(header + chksum_offset, chksum_length);
		if (chksum < 0 || static_cast<uint32_t>(chksum) != header_checksum(header))
			return bad_input(format_message(
			    "%s: the header at %zu does not check: not a tar archive (up_param)", p,
			    static_cast<size_t>(at)));
		unsigned char type = header[typeflag_offset];
		// Only regular files ('0' or NUL) are taken, so each size is exactly the length of the
		// member's data.
		if (type != '0' && type != 0)
			return bad_input(
			    format_message("%s: the member at %zu is not a plain file (type '%c')",
					   p, static_cast<size_t>(at), type));
		if (!std::memchr(header + name_offset, 0, name_length))
			return bad_input(format_message(
			    "%s: the member at %zu has a name this tool does not read", p,
			    static_cast<size_t>(at)));
		std::string name = member_name(header);
		int64_t size = parse_octal(header + size_offset, size_length);
		// Testing size against length first keeps at + 512 + padded(size) from overflowing in the
		// second test.
		if (size < 0 || static_cast<uint64_t>(size) > length ||
		    at + block_size + padded(size) > length)
			return bad_input(
			    format_message("%s: the member %s at %zu does not fit in the partition",
					   p, name.c_str(), static_cast<size_t>(at)));
		if (walk.members.size() == max_members)
			return bad_input(
			    format_message("%s: more than %d members", p, int{max_members}));

		uint64_t s = static_cast<uint64_t>(size);
		// A member first points at its own data in the image, with new_size equal to size.
		Member member{at, s, header + block_size, s, false, nullptr};
		if (is_picture_name(name)) {
			picture_seen = true;
			PictureLookup found = pictures(name);
			if (found.failure)
				return found.failure;
			const Bytes *bytes = found.bytes.get();
			// A missing file or identical bytes leave the member unchanged; picture_seen is set
			// either way.
			bool same =
			    !bytes || (bytes->size() == s &&
				       std::equal(bytes->begin(), bytes->end(), member.data));
			if (!same) {
				member.picture = std::move(found.bytes);
				member.data = member.picture->data();
				member.new_size = member.picture->size();
				member.changed = true;
				walk.changed++;
			}
		}
		walk.members.push_back(std::move(member));
		at += block_size + padded(s);
	}
	// Any one of the picture names is enough for the image to count as up_param.
	if (!picture_seen)
		return bad_input(format_message("%s: no %s in it: not the bootloader's up_param", p,
						picture_names[0].data()));
	return std::nullopt;
}

// Starts from a full copy of the old image so that bytes past written_end keep their values, then
// packs each header and its padded data from offset 0.
std::optional<Failure> rebuild_archive(std::span<const unsigned char> old, const Walk &walk,
				       const char *part, std::span<unsigned char> out,
				       uint64_t &written_end)
{
	const uint64_t length = old.size();
	std::copy(old.begin(), old.end(), out.begin());
	uint64_t at = 0;
	for (const Member &m : walk.members) {
		uint64_t room = padded(m.new_size);
		// Room is kept for two zero blocks as the end marker: a 2048-byte image fits one member of
		// at most 512 bytes.
		if (at + block_size + room + 2 * block_size > length)
			return bad_input(format_message(
			    "%s: the new archive does not fit in the partition", part));
		unsigned char *header = out.data() + at;
		std::memcpy(header, old.data() + m.header_offset, block_size);
		if (m.changed) {
			std::string name = member_name(header);
			if (!put_size(header + size_offset, m.new_size))
				return bad_input(
				    format_message("%s: %s: its size does not fit the header", part,
						   name.c_str()));
			if (auto failure = put_checksum(header, part, name))
				return failure;
		}
		unsigned char *data = header + block_size;
		std::memcpy(data, m.data, m.new_size);
		std::memset(data + m.new_size, 0, room - m.new_size);
		at += block_size + room;
	}
	// Zeroing reaches two blocks past the later of the new end and the old end marker, so a shrunk
	// archive leaves no old headers behind; min keeps it inside the image.
	written_end = std::min(length, std::max(at, walk.end) + 2 * block_size);
	std::memset(out.data() + at, 0, written_end - at);
	return std::nullopt;
}

// The walk uses a source that finds no pictures, so nothing is marked changed, then compares the
// member count and each size with the new_size the rebuild wrote.
std::optional<Failure> check_rebuilt(std::span<const unsigned char> image, const Walk &walk,
				     const char *part)
{
	Walk again;
	auto none = [](std::string_view) { return PictureLookup{}; };
	bool same =
	    !walk_archive(image, part, none, again) && again.members.size() == walk.members.size();
	for (size_t i = 0; same && i < walk.members.size(); i++)
		same = again.members[i].size == walk.members[i].new_size;
	if (!same)
		return bad_input(format_message(
		    "%s: the rebuilt archive does not read as a tar archive; nothing written",
		    part));
	return std::nullopt;
}

} // namespace splashwright
