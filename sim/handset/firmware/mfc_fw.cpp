// The MFC firmware: an image in the form the codec's boot check accepts.
#include "fw_file.h"

#include "mfc/mfc.h"

int main(int argc, char **argv)
{
	return vesk::firmware::run(argc, argv, [](const std::string &dir) {
		return vesk::firmware::write_file(dir, "s5p-mfc-v13.fw", vesk::hw::Mfc::firmware_image(0x191122, 0x60000));
	});
}
