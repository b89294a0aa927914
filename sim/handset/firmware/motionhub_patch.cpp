// The BCM4775's ROM patch for the handset: a 24 KiB image for the hub's RAM,
// cut into blob records of mixed sizes (short ones and ones with two-byte
// item lengths), written as the patch file's text.
#include "fw_file.h"

#include "bcm4775/bcm4775_image.h"

#include <string>

int main(int argc, char **argv)
{
	return vesk::firmware::run(argc, argv, [](const std::string &dir) {
		namespace img = vesk::hw::bcm4775;
		std::vector<uint8_t> image = img::image(24 * 1024 - img::IMAGE_HEADER, 4775);
		static const size_t sizes[] = {200, 56, 1000, 13, 600, 120, 200, 200};
		std::vector<uint8_t> blob = img::records(image, img::RAM_BASE, sizes);
		std::string text = img::patch_text(img::ASIC_VERSION, img::RAM_BASE, blob, blob.size());
		return vesk::firmware::write_file(dir, "brcm/motionhub.patch", std::vector<uint8_t>(text.begin(), text.end()));
	});
}
