// The BCM4375's Wi-Fi firmware and its regulatory (CLM) blob: images in the
// form the chip model's boot code accepts. 16 KiB of firmware body; the CLM
// blob is opaque data the driver only sizes.
#include "fw_file.h"

#include "bcm4375/bcm4375.h"

int main(int argc, char **argv)
{
	return vesk::firmware::run(argc, argv, [](const std::string &dir) {
		std::vector<uint8_t> clm = vesk::hw::Bcm4375Firmware::image(4096 - 16, 0xc1);
		clm[0] = 'C', clm[1] = 'L', clm[2] = 'M', clm[3] = '\0';
		return vesk::firmware::write_file(dir, "brcm/brcmfmac4375b1-pcie.bin",
						  vesk::hw::Bcm4375Firmware::image(16 * 1024, 0x4375)) &&
		       vesk::firmware::write_file(dir, "brcm/brcmfmac4375b1-pcie.clm_blob", clm);
	});
}
