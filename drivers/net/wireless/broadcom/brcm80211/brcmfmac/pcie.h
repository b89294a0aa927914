// The PCIe bus of the driver: its per-device record and what the host-wake
// line adds to it.
#pragma once
#include <linux/atomic.h>
#include <linux/completion.h>
#include <linux/gpio/consumer.h>
#include <linux/gpio/machine.h>
#include <linux/pci.h>
#include <linux/types.h>
#include <linux/wait.h>

#include "bus.h"
#include "chip.h"
#include "commonring.h"

enum brcmf_pcie_state { BRCMFMAC_PCIE_STATE_DOWN, BRCMFMAC_PCIE_STATE_UP };

/* What the firmware's shared area told the host. */
struct brcmf_pcie_shared_info {
	u32 tcm_base_address; /* the shared area's chip address, 0: not started */
	u32 flags;
	u8 version;
	u32 htod_mb_data_addr;
	u32 dtoh_mb_data_addr;
	void *scratch;
	dma_addr_t scratch_dmahandle;
	void *ringupd;
	dma_addr_t ringupd_dmahandle;
	/* mailbox values travel as msgbuf messages */
	bool mbdata_via_msgbuf;
};

struct brcmf_pciedev_info {
	enum brcmf_pcie_state state;
	struct pci_dev *pdev;
	struct brcmf_chip *ci;
	bool fw_seed;
	char fw_name[64];
	char clm_name[64];
	void __iomem *regs;
	void __iomem *tcm;
	u32 ram_base;
	u32 ram_size;
	struct brcmf_pcie_shared_info shared;
	wait_queue_head_t mbdata_resp_wait;
	bool mbdata_completed;
	bool irq_allocated;
	bool wowl_enabled;
	/* the firmware callback ran (or none is on its way) */
	struct completion fw_done;
	bool setup_failed;
	struct brcmf_commonring commonrings[BRCMF_NROF_COMMON_MSGRINGS];
	struct brcmf_commonring *commonring_ptrs[BRCMF_NROF_COMMON_MSGRINGS];
	bool rings_set_up;
	/* deep-sleep requests from the chip since probe */
	u32 ds_req_count;
	/* the host-wake line, from the host_wake parameter */
	struct gpiod_lookup_table *host_wake_lookup;
	struct gpio_desc *host_wake_gpio;
	int host_wake_irq;
	atomic_t host_wake_armed;
};

/* Host-wake line: set up inside the probe, armed across D3. */
void brcmf_pcie_host_wake_setup(struct brcmf_pciedev_info *devinfo, struct brcmf_bus *bus);
void brcmf_pcie_host_wake_free(struct brcmf_pciedev_info *devinfo);
void brcmf_pcie_host_wake_arm(struct brcmf_pciedev_info *devinfo);
void brcmf_pcie_host_wake_disarm(struct brcmf_pciedev_info *devinfo);
