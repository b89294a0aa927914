// Writes the synthetic S5000AP image: a boot part and a main part.
#include "fw_file.h"
#include "modem_image.h"

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s FIRMWARE_DIR\n", argv[0]);
		return 2;
	}
	struct Part {
		uint32_t offset, len;
		uint8_t seed;
	} parts[] = {{0x0, 0x12000, 0x11}, {0x200000, 0x80000, 0x5d}};
	// The image header: magic, then the part count 2 as a little-endian word.
	std::vector<uint8_t> out = {'V', 'K', 'I', 'M', 2, 0, 0, 0};
	auto put = [&out](uint32_t v) {
		for (int i = 0; i < 4; i++)
			out.push_back((uint8_t)(v >> (8 * i)));
	};
	for (const auto &p : parts) {
		put(p.offset);
		// Each table size includes the 12-byte part header, so the boot part's 0x12000 payload is
		// listed as 0x1200c.
		put(p.len + 12);
	}
	for (const auto &p : parts) {
		std::vector<uint8_t> payload(p.len);
		uint32_t x = p.seed;
		for (auto &b : payload) {
			// A fixed linear congruential sequence per seed, so every run writes identical
			// payloads.
			x = x * 1103515245 + 12345;
			b = (uint8_t)(x >> 16);
		}
		out.insert(out.end(), {'V', 'K', 'C', 'P'});
		put(p.len);
		put(vesk::hw::crc32(payload));
		out.insert(out.end(), payload.begin(), payload.end());
	}
	return vesk::firmware::write_file(argv[1], vesk::firmware::MODEM_IMAGE, out) ? 0 : 1;
}
