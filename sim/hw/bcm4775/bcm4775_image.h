// The patched firmware image the BCM4775 model runs: a 12-byte header at the
// jump address (magic "BCMF", body length, CRC-32 of the body, all
// little-endian), then the body. The ROM checks it when told to jump.
//
// A patch file carries the image as blob records (0xF1, length, address,
// data) in hexadecimal text between tags; the helpers below write one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "support/crc32.h"

namespace vesk::hw::bcm4775 {

constexpr uint32_t IMAGE_MAGIC = 0x464d4342; // "BCMF"
constexpr size_t IMAGE_HEADER = 12;
constexpr uint32_t RAM_BASE = 0x00100000;
constexpr uint32_t RAM_SIZE = 0x00100000;
constexpr uint32_t ASIC_VERSION = 0x4775b1;

using vesk::hw::crc32;

inline void put_le(std::vector<uint8_t> &v, uint32_t x, int bytes)
{
	for (int i = 0; i < bytes; i++)
		v.push_back((uint8_t)(x >> (8 * i)));
}

// A runnable image: header and a body of `body_len` bytes from `seed`.
inline std::vector<uint8_t> image(size_t body_len, uint32_t seed = 1)
{
	std::vector<uint8_t> body;
	uint32_t x = seed;
	for (size_t i = 0; i < body_len; i++) {
		x = x * 1103515245u + 12345u;
		body.push_back((uint8_t)(x >> 16));
	}
	std::vector<uint8_t> img;
	put_le(img, IMAGE_MAGIC, 4);
	put_le(img, (uint32_t)body.size(), 4);
	put_le(img, crc32(body), 4);
	img.insert(img.end(), body.begin(), body.end());
	return img;
}

// Cuts `data` into blob records loading it at `addr`, taking the record data
// sizes from `sizes` in turn.
inline std::vector<uint8_t> records(std::span<const uint8_t> data, uint32_t addr, std::span<const size_t> sizes)
{
	std::vector<uint8_t> blob;
	size_t pos = 0;
	for (size_t k = 0; pos < data.size(); k++) {
		size_t n = std::min(sizes[k % sizes.size()], data.size() - pos);
		blob.push_back(0xf1);
		put_le(blob, (uint32_t)(n + 4), 2);
		put_le(blob, addr + (uint32_t)pos, 4);
		blob.insert(blob.end(), data.begin() + (ptrdiff_t)pos, data.begin() + (ptrdiff_t)(pos + n));
		pos += n;
	}
	return blob;
}

// The patch file's text: the tags with the blob as hexadecimal lines.
inline std::string patch_text(uint32_t asic, uint32_t address, std::span<const uint8_t> blob, size_t blob_length)
{
	char head[160];
	std::snprintf(head, sizeof(head),
		      "# BCM4775 ROM patch\n<AsicVersion=%#x>\n<PatchAddress=%#x>\n<BlobLength=%zu>\n<Blob=\n", asic,
		      address, blob_length);
	std::string text = head;
	static const char digits[] = "0123456789ABCDEF";
	for (size_t i = 0; i < blob.size(); i++) {
		text += digits[blob[i] >> 4];
		text += digits[blob[i] & 15];
		if (i % 32 == 31)
			text += '\n';
	}
	text += "\n>\n";
	return text;
}

} // namespace vesk::hw::bcm4775
