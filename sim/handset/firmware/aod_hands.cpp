// The S6E3FA7's clock-hands image for its self-drawn always-on clock: three
// 120 x 120 ARGB8888 sprites (hour, minute, second hand), each pointing at
// twelve with its pivot at the sprite's centre, on a transparent background.
// The DDI rotates them itself; 3 x 120 x 120 x 4 = 172,800 bytes.
#include "fw_file.h"

#include <cstdlib>

namespace {

constexpr int side = 120;
constexpr int centre = side / 2;

struct Hand {
	int length;     // pixels from the pivot towards twelve
	int half_width; // pixels either side of the axis
	uint8_t r, g, b;
};

// Hour: short and broad; minute: long; second: thin and red, with a tail.
constexpr Hand hands[] = {
	{34, 4, 0xff, 0xff, 0xff},
	{52, 3, 0xff, 0xff, 0xff},
	{56, 1, 0xff, 0x30, 0x20},
};

void draw(const Hand &h, uint8_t *px)
{
	int tail = h.half_width == 1 ? 12 : 0;
	for (int y = 0; y < side; y++)
		for (int x = 0; x < side; x++, px += 4) {
			int dx = std::abs(x - centre), up = centre - y;
			bool on = dx <= h.half_width && up <= h.length && up >= -tail;
			bool hub = (x - centre) * (x - centre) + (y - centre) * (y - centre) <= 16;
			if (!on && !hub)
				continue;
			px[0] = h.b;
			px[1] = h.g;
			px[2] = h.r;
			px[3] = 0xff;
		}
}

} // namespace

int main(int argc, char **argv)
{
	return vesk::firmware::run(argc, argv, [](const std::string &dir) {
		std::vector<uint8_t> image(sizeof(hands) / sizeof(hands[0]) * side * side * 4, 0);
		for (size_t i = 0; i < sizeof(hands) / sizeof(hands[0]); i++)
			draw(hands[i], image.data() + i * side * side * 4);
		return vesk::firmware::write_file(dir, "samsung/s6e3fa7-ketrel0-aod-hands.bin", image);
	});
}
