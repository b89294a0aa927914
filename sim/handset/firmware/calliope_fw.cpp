// The ABOX DSP firmware: the four required images in the form the DSP's
// own check accepts, and two of the optional files (opaque data).
#include "fw_file.h"

#include "abox/calliope.h"

int main(int argc, char **argv)
{
	using vesk::hw::CalliopeImage;
	return vesk::firmware::run(argc, argv, [](const std::string &dir) {
		return vesk::firmware::write_file(dir, "calliope_sram.bin", CalliopeImage::sram()) &&
		       vesk::firmware::write_file(dir, "calliope_sram_2.bin",
						  CalliopeImage::tagged(CalliopeImage::SRAM2_MAGIC, 0x8000)) &&
		       vesk::firmware::write_file(dir, "calliope_dram.bin",
						  CalliopeImage::tagged(CalliopeImage::DRAM_MAGIC, 0x200000)) &&
		       vesk::firmware::write_file(dir, "calliope_dram_2.bin",
						  CalliopeImage::tagged(CalliopeImage::DRAM2_MAGIC, 0x100000)) &&
		       vesk::firmware::write_file(dir, "calliope2.dt", CalliopeImage::tagged(0x54444C43, 0x1000)) &&
		       vesk::firmware::write_file(dir, "SoundBoosterParam.bin", CalliopeImage::tagged(0x50425053, 0x2000));
	});
}
