// The chip behind the bus: its id, revision and RAM, and where its cores
// sit on the backplane.
#pragma once
#include <linux/types.h>

#define BRCM_CC_4375_CHIP_ID 0x4375

#define BCMA_CORE_CHIPCOMMON 0x800
#define BCMA_CORE_PCIE2 0x83c
#define BCMA_CORE_ARM_CR4 0x83e

struct brcmf_chip {
	u32 chip;
	u32 chiprev;
	u32 ramsize;
	u32 rambase;
	char name[12];
};

/* Frees what the chip attach allocated. */
void brcmf_chip_detach(struct brcmf_chip *ci);
/* RAM base of a chip's ARM; 0 for a chip the driver does not know. */
u32 brcmf_chip_tcm_rambase(const struct brcmf_chip *ci);
/* Backplane address of a core; 0 when the chip has no such core. */
u32 brcmf_chip_core_base(const struct brcmf_chip *ci, u16 coreid);
