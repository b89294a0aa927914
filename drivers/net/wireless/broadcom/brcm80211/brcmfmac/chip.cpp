// Chip knowledge that the backplane does not tell: the ARM's RAM base, and
// (without core enumeration) the cores' fixed addresses.
#include <linux/kernel.h>
#include <linux/slab.h>

#include "chip.h"
#include "debug.h"

// One row per known chip; the lookup below returns the first row whose chip id matches.
static const struct {
	u32 chip;
	u32 rambase;
} brcmf_chip_rambases[] = {
	{BRCM_CC_4375_CHIP_ID, 0x170000},
};

// Rows are keyed by chip and core id together, so one core id can sit at different addresses on
// different chips.
static const struct {
	u32 chip;
	u16 coreid;
	u32 base;
} brcmf_chip_cores[] = {
	{BRCM_CC_4375_CHIP_ID, BCMA_CORE_CHIPCOMMON, 0x18000000},
	{BRCM_CC_4375_CHIP_ID, BCMA_CORE_ARM_CR4, 0x18002000},
	{BRCM_CC_4375_CHIP_ID, BCMA_CORE_PCIE2, 0x18003000},
};

u32 brcmf_chip_tcm_rambase(const struct brcmf_chip *ci)
{
	for (size_t i = 0; i < ARRAY_SIZE(brcmf_chip_rambases); i++)
		if (brcmf_chip_rambases[i].chip == ci->chip)
			return brcmf_chip_rambases[i].rambase;
	// Zero is also the unknown-chip result, so no row may carry a RAM base of 0.
	brcmf_err("unknown chip: %s\n", ci->name);
	return 0;
}

u32 brcmf_chip_core_base(const struct brcmf_chip *ci, u16 coreid)
{
	for (size_t i = 0; i < ARRAY_SIZE(brcmf_chip_cores); i++)
		if (brcmf_chip_cores[i].chip == ci->chip && brcmf_chip_cores[i].coreid == coreid)
			return brcmf_chip_cores[i].base;
	// No log here; brcmf_pcie_select_core reports the missing core itself and leaves the window
	// where it was.
	return 0;
}

void brcmf_chip_detach(struct brcmf_chip *ci)
{
	kfree(ci);
}
