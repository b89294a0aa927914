// A picture as a display link carries it: RGB888, rows top to bottom, no
// padding. What a display controller sends and a panel keeps in its memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::hw {

struct Picture {
	uint32_t width = 0;
	uint32_t height = 0;
	std::vector<uint8_t> rgb; // width * height * 3 bytes

	Picture() = default;
	Picture(uint32_t w, uint32_t h) : width(w), height(h), rgb(size_t(w) * h * 3) {}

	// 0xRRGGBB
	uint32_t pixel(uint32_t x, uint32_t y) const
	{
		const uint8_t *p = &rgb[(size_t(y) * width + x) * 3];
		return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
	}
	void set_pixel(uint32_t x, uint32_t y, uint32_t rrggbb)
	{
		uint8_t *p = &rgb[(size_t(y) * width + x) * 3];
		p[0] = uint8_t(rrggbb >> 16);
		p[1] = uint8_t(rrggbb >> 8);
		p[2] = uint8_t(rrggbb);
	}
	bool operator==(const Picture &) const = default;
};

// One line of B, G, R, A/X words from memory into RGB888. With `alpha` the
// pixels blend over black; without it they are opaque whatever X holds.
inline void bgrx_line_to_rgb(const uint8_t *in, uint8_t *out, uint32_t pixels, bool alpha)
{
	if (!alpha) {
		for (uint32_t x = 0; x < pixels; x++, in += 4, out += 3) {
			out[0] = in[2];
			out[1] = in[1];
			out[2] = in[0];
		}
		return;
	}
	for (uint32_t x = 0; x < pixels; x++, in += 4, out += 3) {
		unsigned a = in[3];
		if (a == 255) { // most pictures are opaque where they are not empty
			out[0] = in[2];
			out[1] = in[1];
			out[2] = in[0];
			continue;
		}
		out[0] = uint8_t(in[2] * a / 255);
		out[1] = uint8_t(in[1] * a / 255);
		out[2] = uint8_t(in[0] * a / 255);
	}
}

// Writes an 8-bit RGB PNG. Empty on success, else why not.
std::string write_png(const Picture &picture, const std::string &path);

} // namespace vesk::hw
