// The driver's PCIe bus: binds the chip's PCI function, downloads the
// firmware into the chip's RAM, reads the firmware's shared area, takes the
// chip's legacy interrupt for mailbox values and carries the D3 handshakes
// of system sleep. The msgbuf rings and everything above the bus are not
// built here.
#include <asm/byteorder.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/dma-mapping.h>
#include <linux/firmware.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/pci.h>
#include <linux/pm.h>
#include <linux/random.h>
#include <linux/slab.h>
#include <linux/wait.h>

#include "bus.h"
#include "chip.h"
#include "core.h"
#include "debug.h"
#include "pcie.h"
#include "proto.h"

// This PCI config register selects which backplane core the BAR0 register window shows.
#define BRCMF_PCIE_BAR0_WINDOW 0x80
// BAR0 is mapped for 32 KB of core registers. The TCM size bounds where chip RAM may end, at 4 MB.
#define BRCMF_PCIE_REG_MAP_SIZE (32 * 1024)
#define BRCMF_PCIE_TCM_MAP_SIZE (4096 * 1024)

/* Registers of the PCIe Gen2 core, through the BAR0 window. */
#define BRCMF_PCIE_PCIE2REG_MAILBOXINT 0x48
#define BRCMF_PCIE_PCIE2REG_MAILBOXMASK 0x4c
// Indirect access: write a register offset to CONFIGADDR, then read or write its value through
// CONFIGDATA.
#define BRCMF_PCIE_PCIE2REG_CONFIGADDR 0x120
#define BRCMF_PCIE_PCIE2REG_CONFIGDATA 0x124
#define BRCMF_PCIE_PCIE2REG_H2D_MAILBOX_0 0x140
#define BRCMF_PCIE_PCIE2REG_H2D_MAILBOX_1 0x144
#define BRCMF_PCIE_CFGREG_REG_BAR3_CONFIG 0x4e0

#define BRCMF_PCIE_MB_INT_FN0_0 0x0100
#define BRCMF_PCIE_MB_INT_FN0_1 0x0200
// D2H_DB is the doorbell for ring messages; the FN0 bits signal mailbox data in the shared-area
// word. These three are the only sources ever unmasked.
#define BRCMF_PCIE_MB_INT_D2H_DB 0x10000
#define BRCMF_PCIE_MB_INT_FN0 (BRCMF_PCIE_MB_INT_FN0_0 | BRCMF_PCIE_MB_INT_FN0_1)

/* Registers of the ARM core. */
#define BRCMF_PCIE_ARMREG_RAMSIZE 0x1c0
#define BRCMF_PCIE_ARMREG_RESET_CTRL 0x408
// Written to the ARM's reset control: 1 holds the core halted, and 0 lets it run.
#define BRCMF_PCIE_ARM_HALT 1

/* The firmware's shared area. */
#define BRCMF_PCIE_MIN_SHARED_VERSION 5
// Shared-area versions 5 to 7 are accepted; from version 6 on, the host writes its capabilities
// back.
#define BRCMF_PCIE_MAX_SHARED_VERSION 7
#define BRCMF_PCIE_SHARED_VERSION_6 6
// The version is the low byte of the shared area's first word; the higher bits are flags.
#define BRCMF_PCIE_SHARED_VERSION_MASK 0x00ff
#define BRCMF_PCIE_SHARED_HOSTRDY_DB1 0x10000000
// These offsets count from the start of the shared area, whose address the firmware publishes at
// RAM end - 4.
#define BRCMF_SHARED_HTOD_MB_DATA_ADDR_OFFSET 0x28
#define BRCMF_SHARED_DTOH_MB_DATA_ADDR_OFFSET 0x2c
#define BRCMF_SHARED_DMA_SCRATCH_LEN_OFFSET 0x34
#define BRCMF_SHARED_DMA_SCRATCH_ADDR_OFFSET 0x38
#define BRCMF_SHARED_DMA_RINGUPD_LEN_OFFSET 0x40
#define BRCMF_SHARED_DMA_RINGUPD_ADDR_OFFSET 0x44
#define BRCMF_SHARED_HOST_CAP_OFFSET 0x54

#define BRCMF_HOSTCAP_H2D_ENABLE_HOSTRDY 0x400
#define BRCMF_HOSTCAP_DS_NO_OOB_DW 0x1000
#define BRCMF_HOSTCAP_NO_TRAP 0x800000
// Set when mailbox values go through the shared-area words. When clear, on version 6 and later,
// they travel as messages on the control rings.
#define BRCMF_PCIE_SHARED_MBDATA_IN_SHARED 0x2000000

/* The control rings' description in the shared area. */
#define BRCMF_SHARED_RING_H2D_BASE_OFFSET 0x60
#define BRCMF_SHARED_RING_D2H_BASE_OFFSET 0x68
#define BRCMF_SHARED_RING_ITEMS_OFFSET 0x70
#define BRCMF_SHARED_RING_H2D_W_OFFSET 0x74
#define BRCMF_SHARED_RING_H2D_R_OFFSET 0x78
#define BRCMF_SHARED_RING_D2H_W_OFFSET 0x7c
#define BRCMF_SHARED_RING_D2H_R_OFFSET 0x80
// 32 items of 64 bytes, which is 2 KB of coherent memory per ring.
#define BRCMF_CTRL_RING_ITEMS 32
#define BRCMF_CTRL_RING_ITEM_LEN 64

#define BRCMF_DMA_D2H_SCRATCH_BUF_LEN 8
#define BRCMF_DMA_D2H_RINGUPD_BUF_LEN 1024

/* Mailbox values. */
#define BRCMF_H2D_HOST_D3_INFORM 0x00000001
#define BRCMF_H2D_HOST_DS_ACK 0x00000002
#define BRCMF_H2D_HOST_D0_INFORM 0x00000010
#define BRCMF_D2H_DEV_D3_ACK 0x00000001
#define BRCMF_D2H_DEV_DS_ENTER_REQ 0x00000002
#define BRCMF_D2H_DEV_DS_EXIT_NOTE 0x00000004
#define BRCMF_D2H_DEV_FWHALT 0x10000000

#define BRCMF_PCIE_MBDATA_TIMEOUT msecs_to_jiffies(2000)
// The firmware gets 5000 ms to publish its shared area, polled every 50 ms for at most 100 reads.
#define BRCMF_PCIE_FW_UP_TIMEOUT_MS 5000
#define BRCMF_PCIE_FW_UP_POLL_MS 50

#define BRCMF_RANDOM_SEED_MAGIC 0xfeedc0de
#define BRCMF_RANDOM_SEED_LENGTH 0x100

// An 8-byte footer; the seed bytes lie directly below it.
struct brcmf_random_seed_footer {
	__le32 length;
	__le32 magic;
};

/* A firmware file family: the chips and revisions it serves. */
struct brcmf_firmware_mapping {
	u32 chipid;
	// Bit n set means chip revision n is served; all ones serve every revision.
	u32 revmask;
	const char *fw_base;
};

#define BRCMF_FW_DEFAULT_PATH "brcm/"
#define BRCM_4375B1_FIRMWARE_BASENAME BRCMF_FW_DEFAULT_PATH "brcmfmac4375b1-pcie"
MODULE_FIRMWARE(BRCM_4375B1_FIRMWARE_BASENAME ".bin");
MODULE_FIRMWARE(BRCM_4375B1_FIRMWARE_BASENAME ".clm_blob");

// Searched in order; the first row that matches both the chip id and the revision bit wins.
static const struct brcmf_firmware_mapping brcmf_pcie_fwnames[] = {
	{BRCM_CC_4375_CHIP_ID, 0xFFFFFFFF, BRCM_4375B1_FIRMWARE_BASENAME},
};

/* What a device table row selects: the firmware's vendor, and whether that
 * firmware wants a random seed at download. */
struct brcmf_pcie_drvdata {
	enum brcmf_fwvendor vendor;
	bool fw_seed;
};

// Indices into brcmf_pcie_drvdata, stored in a device table row's driver_data.
enum {
	BRCMF_DRVDATA_CYW,
	BRCMF_DRVDATA_BCA,
	BRCMF_DRVDATA_WCC,
	BRCMF_DRVDATA_WCC_SEED,
};

/* In the order of the enumeration above. */
static const struct brcmf_pcie_drvdata brcmf_pcie_drvdata[] = {
	{BRCMF_FWVENDOR_CYW, false},
	{BRCMF_FWVENDOR_BCA, false},
	{BRCMF_FWVENDOR_WCC, false},
	{BRCMF_FWVENDOR_WCC, true},
};

// Matches the vendor and device id with any subsystem. The class must be network-other under mask
// 0xffff00, which ignores the programming-interface byte. The row selects the WCC vendor with a
// seed.
static const struct pci_device_id brcmf_pcie_devid_table[] = {
	{PCI_VENDOR_ID_BROADCOM, 0x4475, PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_NETWORK_OTHER << 8, 0xffff00,
	 BRCMF_DRVDATA_WCC_SEED},
	{/* end: all zeroes */},
};
MODULE_DEVICE_TABLE(pci, brcmf_pcie_devid_table);

// Register access goes through BAR0, which shows the core that brcmf_pcie_select_core chose last.
static u32 brcmf_pcie_read_reg32(struct brcmf_pciedev_info *devinfo, u32 reg_offset)
{
	return readl((u8 __iomem *)devinfo->regs + reg_offset);
}

static void brcmf_pcie_write_reg32(struct brcmf_pciedev_info *devinfo, u32 reg_offset, u32 value)
{
	writel(value, (u8 __iomem *)devinfo->regs + reg_offset);
}

// Offsets count from the BAR2 mapping of chip RAM, so ram_base and shared-area addresses index it
// directly.
static u32 brcmf_pcie_read_tcm32(struct brcmf_pciedev_info *devinfo, u32 mem_offset)
{
	return readl((u8 __iomem *)devinfo->tcm + mem_offset);
}

static void brcmf_pcie_write_tcm32(struct brcmf_pciedev_info *devinfo, u32 mem_offset, u32 value)
{
	writel(value, (u8 __iomem *)devinfo->tcm + mem_offset);
}

// Copies 32 bits at a time and finishes with single bytes. For example, len 10 gives two writel
// calls and two writeb calls. The memcpy into word avoids unaligned reads from src.
static void brcmf_pcie_copy_mem_todev(struct brcmf_pciedev_info *devinfo, u32 mem_offset, const void *srcaddr,
				      u32 len)
{
	u8 __iomem *address = (u8 __iomem *)devinfo->tcm + mem_offset;
	const u8 *src = static_cast<const u8 *>(srcaddr);
	u32 i;

	for (i = 0; i + 4 <= len; i += 4) {
		u32 word;

		memcpy(&word, src + i, 4);
		writel(word, address + i);
	}
	for (; i < len; i++)
		writeb(src[i], address + i);
}

// Points the BAR0 window at a core's backplane address. An unknown core leaves the window
// unchanged.
static void brcmf_pcie_select_core(struct brcmf_pciedev_info *devinfo, u16 coreid)
{
	u32 base = brcmf_chip_core_base(devinfo->ci, coreid);
	u32 bar0_win;

	if (!base) {
		brcmf_err("core %#x not known\n", coreid);
		return;
	}
	pci_write_config_dword(devinfo->pdev, BRCMF_PCIE_BAR0_WINDOW, base);
	pci_read_config_dword(devinfo->pdev, BRCMF_PCIE_BAR0_WINDOW, &bar0_win);
	// The read-back checks that the write took effect; on a mismatch the write is issued once
	// more, with no further read.
	if (bar0_win != base) {
		/* the window did not take: once more */
		pci_write_config_dword(devinfo->pdev, BRCMF_PCIE_BAR0_WINDOW, base);
	}
}

// A zero mask stops every mailbox source; the quick-check handler and teardown rely on this.
static void brcmf_pcie_intr_disable(struct brcmf_pciedev_info *devinfo)
{
	brcmf_pcie_write_reg32(devinfo, BRCMF_PCIE_PCIE2REG_MAILBOXMASK, 0);
}

// Unmasks only the doorbell and the two function-0 bits that the interrupt thread handles.
static void brcmf_pcie_intr_enable(struct brcmf_pciedev_info *devinfo)
{
	brcmf_pcie_write_reg32(devinfo, BRCMF_PCIE_PCIE2REG_MAILBOXMASK,
			       BRCMF_PCIE_MB_INT_D2H_DB | BRCMF_PCIE_MB_INT_FN0);
}

// Only firmware that sets the host-ready flag in its shared area gets the mailbox-1 doorbell.
static void brcmf_pcie_hostready(struct brcmf_pciedev_info *devinfo)
{
	if (devinfo->shared.flags & BRCMF_PCIE_SHARED_HOSTRDY_DB1)
		brcmf_pcie_write_reg32(devinfo, BRCMF_PCIE_PCIE2REG_H2D_MAILBOX_1, 1);
}

// The shared area fixes one of two routes: a message on the control submit ring, or the
// shared-area word followed by a mailbox-0 doorbell. Returns -EIO when the word stays busy.
static int brcmf_pcie_send_mb_data(struct brcmf_pciedev_info *devinfo, u32 htod_mb_data)
{
	struct brcmf_pcie_shared_info *shared = &devinfo->shared;
	u32 addr = shared->htod_mb_data_addr;
	u32 cur_htod_mb_data;
	unsigned int i = 0;

	if (shared->mbdata_via_msgbuf) {
		struct brcmf_bus *bus = static_cast<struct brcmf_bus *>(dev_get_drvdata(&devinfo->pdev->dev));

		return brcmf_msgbuf_h2d_mb_data(bus->drvr, htod_mb_data);
	}

	/* the firmware clears the word when it took the last value */
	cur_htod_mb_data = brcmf_pcie_read_tcm32(devinfo, addr);
	// Polls every 10 ms. After 101 busy reads, a little over a second, it gives up without sending
	// the value.
	while (cur_htod_mb_data != 0) {
		msleep(10);
		if (++i > 100)
			return -EIO;
		cur_htod_mb_data = brcmf_pcie_read_tcm32(devinfo, addr);
	}
	// The value goes in first and the doorbell second, so the firmware finds the value when it
	// looks.
	brcmf_pcie_write_tcm32(devinfo, addr, htod_mb_data);
	brcmf_pcie_write_reg32(devinfo, BRCMF_PCIE_PCIE2REG_H2D_MAILBOX_0, 1);
	return 0;
}

// Every set bit is handled, so one word can carry several events. Called from the interrupt thread
// and, through the bus hook, from the msgbuf receive path.
static void brcmf_pcie_process_mb_data(struct brcmf_pciedev_info *devinfo, u32 data)
{
	brcmf_dbg(PCIE, "D2H_MB_DATA: 0x%04x\n", data);
	if (data & BRCMF_D2H_DEV_DS_ENTER_REQ) {
		bool via_msgbuf = devinfo->shared.mbdata_via_msgbuf;
		// before holds the count prior to this request, while ds_req_count counts every request.
		u32 before = devinfo->ds_req_count++;

		brcmf_dbg(PCIE, "D2H_MB_DATA: DEEP SLEEP REQ\n");
		/* the chip asks often: the first and every thousandth are enough */
		if (before == 0 || devinfo->ds_req_count % 1000 == 0)
			brcmf_info("deep sleep request %u from the dongle, %s\n", devinfo->ds_req_count,
				   via_msgbuf ? "not acked" : "acked");
		// When mailbox values travel by msgbuf, the request is only counted and logged.
		if (!via_msgbuf) {
			brcmf_pcie_send_mb_data(devinfo, BRCMF_H2D_HOST_DS_ACK);
			brcmf_dbg(PCIE, "D2H_MB_DATA: sent DEEP SLEEP ACK\n");
		}
	}
	if (data & BRCMF_D2H_DEV_DS_EXIT_NOTE)
		brcmf_dbg(PCIE, "D2H_MB_DATA: DEEP SLEEP EXIT\n");
	// The D3 ack releases brcmf_pcie_pm_enter_D3, which waits on mbdata_resp_wait for this flag.
	if (data & BRCMF_D2H_DEV_D3_ACK) {
		brcmf_dbg(PCIE, "D2H_MB_DATA: D3 ACK\n");
		devinfo->mbdata_completed = true;
		wake_up(&devinfo->mbdata_resp_wait);
	}
	if (data & BRCMF_D2H_DEV_FWHALT)
		brcmf_err("firmware halted\n");
}

// The word is cleared before processing, so a value the firmware writes after the clear is seen
// next time. Zero means nothing is pending.
static void brcmf_pcie_handle_mb_data(struct brcmf_pciedev_info *devinfo)
{
	u32 addr = devinfo->shared.dtoh_mb_data_addr;
	u32 dtoh_mb_data = brcmf_pcie_read_tcm32(devinfo, addr);

	if (!dtoh_mb_data)
		return;
	brcmf_pcie_write_tcm32(devinfo, addr, 0);
	brcmf_pcie_process_mb_data(devinfo, dtoh_mb_data);
}

// Hard-interrupt half on a shared line. Any pending mailbox status masks the device and defers to
// the thread; no pending status means the interrupt belongs to another device.
static irqreturn_t brcmf_pcie_quick_check_isr(int irq, void *arg)
{
	struct brcmf_pciedev_info *devinfo = static_cast<struct brcmf_pciedev_info *>(arg);

	if (brcmf_pcie_read_reg32(devinfo, BRCMF_PCIE_PCIE2REG_MAILBOXINT)) {
		brcmf_pcie_intr_disable(devinfo);
		return IRQ_WAKE_THREAD;
	}
	return IRQ_NONE;
}

// Writing the status back clears the handled bits. The thread then dispatches: FN0 bits read the
// shared-area mailbox word, and the doorbell drains the control complete ring.
static irqreturn_t brcmf_pcie_isr_thread(int irq, void *arg)
{
	struct brcmf_pciedev_info *devinfo = static_cast<struct brcmf_pciedev_info *>(arg);
	u32 status = brcmf_pcie_read_reg32(devinfo, BRCMF_PCIE_PCIE2REG_MAILBOXINT);

	if (status) {
		brcmf_pcie_write_reg32(devinfo, BRCMF_PCIE_PCIE2REG_MAILBOXINT, status);
		if (status & BRCMF_PCIE_MB_INT_FN0)
			brcmf_pcie_handle_mb_data(devinfo);
		if (status & BRCMF_PCIE_MB_INT_D2H_DB)
			brcmf_proto_msgbuf_rx_trigger(&devinfo->pdev->dev);
	}
	// Unmasks only while the device counts as up, so after a failed setup or a finished D3 entry
	// the mask stays zero.
	if (devinfo->state == BRCMFMAC_PCIE_STATE_UP)
		brcmf_pcie_intr_enable(devinfo);
	return IRQ_HANDLED;
}

static int brcmf_pcie_request_irq(struct brcmf_pciedev_info *devinfo)
{
	struct pci_dev *pdev = devinfo->pdev;

	// Masked before the handler is installed, so nothing on the shared line reaches it before
	// setup unmasks.
	brcmf_pcie_intr_disable(devinfo);
	if (request_threaded_irq(pdev->irq, brcmf_pcie_quick_check_isr, brcmf_pcie_isr_thread, IRQF_SHARED,
				 "brcmf_pcie_intr", devinfo)) {
		brcmf_err("failed to request IRQ %d\n", pdev->irq);
		return -EIO;
	}
	// Recorded so that release and remove touch the IRQ only when it was taken.
	devinfo->irq_allocated = true;
	return 0;
}

static void brcmf_pcie_release_irq(struct brcmf_pciedev_info *devinfo)
{
	if (!devinfo->irq_allocated)
		return;
	brcmf_pcie_intr_disable(devinfo);
	free_irq(devinfo->pdev->irq, devinfo);
	devinfo->irq_allocated = false;
}

// Frees whichever of the two buffers exists and nulls both, so a second call does nothing.
static void brcmf_pcie_release_scratchbuffers(struct brcmf_pciedev_info *devinfo)
{
	struct brcmf_pcie_shared_info *shared = &devinfo->shared;

	if (shared->scratch)
		dma_free_coherent(&devinfo->pdev->dev, BRCMF_DMA_D2H_SCRATCH_BUF_LEN, shared->scratch,
				  shared->scratch_dmahandle);
	if (shared->ringupd)
		dma_free_coherent(&devinfo->pdev->dev, BRCMF_DMA_D2H_RINGUPD_BUF_LEN, shared->ringupd,
				  shared->ringupd_dmahandle);
	shared->scratch = NULL;
	shared->ringupd = NULL;
}

// Also withdraws the rings from the bus record, so the protocol cannot reach freed memory through
// it.
static void brcmf_pcie_release_ringbuffers(struct brcmf_pciedev_info *devinfo)
{
	struct brcmf_bus *bus = static_cast<struct brcmf_bus *>(dev_get_drvdata(&devinfo->pdev->dev));
	int i;

	for (i = 0; i < BRCMF_NROF_COMMON_MSGRINGS; i++) {
		struct brcmf_commonring *ring = &devinfo->commonrings[i];

		if (ring->buf_addr)
			dma_free_coherent(&devinfo->pdev->dev, (size_t)ring->depth * ring->item_len, ring->buf_addr,
					  ring->dma_handle);
		ring->buf_addr = NULL;
	}
	if (bus)
		bus->commonrings = NULL;
	devinfo->rings_set_up = false;
}

// Both rings use mailbox 0 to tell the chip that a ring index moved.
static int brcmf_pcie_ring_bell(void *ctx)
{
	struct brcmf_pciedev_info *devinfo = static_cast<struct brcmf_pciedev_info *>(ctx);

	brcmf_pcie_write_reg32(devinfo, BRCMF_PCIE_PCIE2REG_H2D_MAILBOX_0, 1);
	return 0;
}

static struct brcmf_commonring *brcmf_pcie_ring(struct brcmf_pciedev_info *devinfo, int id)
{
	return &devinfo->commonrings[id];
}

// Reads how far the firmware has consumed the submit ring from the shared area, keeping the low 16
// bits.
static int brcmf_pcie_submit_update_rptr(void *ctx)
{
	struct brcmf_pciedev_info *devinfo = static_cast<struct brcmf_pciedev_info *>(ctx);
	u32 v = brcmf_pcie_read_tcm32(devinfo, devinfo->shared.tcm_base_address + BRCMF_SHARED_RING_H2D_R_OFFSET);

	brcmf_pcie_ring(devinfo, BRCMF_H2D_MSGRING_CONTROL_SUBMIT)->r_ptr = (u16)v;
	return 0;
}

static int brcmf_pcie_submit_write_wptr(void *ctx)
{
	struct brcmf_pciedev_info *devinfo = static_cast<struct brcmf_pciedev_info *>(ctx);

	brcmf_pcie_write_tcm32(devinfo, devinfo->shared.tcm_base_address + BRCMF_SHARED_RING_H2D_W_OFFSET,
			       brcmf_pcie_ring(devinfo, BRCMF_H2D_MSGRING_CONTROL_SUBMIT)->w_ptr);
	return 0;
}

// Reads how far the firmware has filled the complete ring from the shared area, keeping the low 16
// bits.
static int brcmf_pcie_complete_update_wptr(void *ctx)
{
	struct brcmf_pciedev_info *devinfo = static_cast<struct brcmf_pciedev_info *>(ctx);
	u32 v = brcmf_pcie_read_tcm32(devinfo, devinfo->shared.tcm_base_address + BRCMF_SHARED_RING_D2H_W_OFFSET);

	brcmf_pcie_ring(devinfo, BRCMF_D2H_MSGRING_CONTROL_COMPLETE)->w_ptr = (u16)v;
	return 0;
}

static int brcmf_pcie_complete_write_rptr(void *ctx)
{
	struct brcmf_pciedev_info *devinfo = static_cast<struct brcmf_pciedev_info *>(ctx);

	brcmf_pcie_write_tcm32(devinfo, devinfo->shared.tcm_base_address + BRCMF_SHARED_RING_D2H_R_OFFSET,
			       brcmf_pcie_ring(devinfo, BRCMF_D2H_MSGRING_CONTROL_COMPLETE)->r_ptr);
	return 0;
}

// Fills the hooks that a ring's direction does not use, so ring code can call every hook without a
// null check.
static int brcmf_pcie_ring_nop(void *ctx)
{
	(void)ctx;
	return 0;
}

/* The control submit and complete rings in coherent memory, described to
 * the firmware in its shared area. */
static int brcmf_pcie_init_ringbuffers(struct brcmf_pciedev_info *devinfo)
{
	// Needs the bus record as driver data and tcm_base_address from
	// brcmf_pcie_init_share_ram_info. Ring 0 is submit and ring 1 is complete, matching the
	// BRCMF_*_MSGRING indices.
	struct brcmf_bus *bus = static_cast<struct brcmf_bus *>(dev_get_drvdata(&devinfo->pdev->dev));
	u32 base = devinfo->shared.tcm_base_address;
	u32 offsets[] = {BRCMF_SHARED_RING_H2D_BASE_OFFSET, BRCMF_SHARED_RING_D2H_BASE_OFFSET};
	int i;

	for (i = 0; i < BRCMF_NROF_COMMON_MSGRINGS; i++) {
		struct brcmf_commonring *ring = &devinfo->commonrings[i];

		// Zeroing first keeps buf_addr null on a ring not yet allocated, so a failure on ring 1
		// frees only ring 0.
		memset(ring, 0, sizeof(*ring));
		spin_lock_init(&ring->lock);
		ring->depth = BRCMF_CTRL_RING_ITEMS;
		ring->item_len = BRCMF_CTRL_RING_ITEM_LEN;
		ring->buf_addr = dma_alloc_coherent(&devinfo->pdev->dev, (size_t)ring->depth * ring->item_len,
						    &ring->dma_handle, GFP_KERNEL);
		if (!ring->buf_addr) {
			brcmf_pcie_release_ringbuffers(devinfo);
			return -ENOMEM;
		}
		ring->cr_ctx = devinfo;
		ring->cr_ring_bell = brcmf_pcie_ring_bell;
		// On the submit ring the host writes w_ptr and reads r_ptr; on the complete ring it is the
		// reverse. Each ring gets only its two live index hooks.
		ring->cr_update_rptr = i == 0 ? brcmf_pcie_submit_update_rptr : brcmf_pcie_ring_nop;
		ring->cr_write_wptr = i == 0 ? brcmf_pcie_submit_write_wptr : brcmf_pcie_ring_nop;
		ring->cr_update_wptr = i == 1 ? brcmf_pcie_complete_update_wptr : brcmf_pcie_ring_nop;
		ring->cr_write_rptr = i == 1 ? brcmf_pcie_complete_write_rptr : brcmf_pcie_ring_nop;
		// The 64-bit DMA address goes into two words, low then high.
		brcmf_pcie_write_tcm32(devinfo, base + offsets[i], lower_32_bits(ring->dma_handle));
		brcmf_pcie_write_tcm32(devinfo, base + offsets[i] + 4, upper_32_bits(ring->dma_handle));
		devinfo->commonring_ptrs[i] = ring;
	}
	brcmf_pcie_write_tcm32(devinfo, base + BRCMF_SHARED_RING_ITEMS_OFFSET, BRCMF_CTRL_RING_ITEMS);
	// Zeroes the four index words at 0x74, 0x78, 0x7c and 0x80, matching the rings' zeroed local
	// indices.
	for (u32 off = BRCMF_SHARED_RING_H2D_W_OFFSET; off <= BRCMF_SHARED_RING_D2H_R_OFFSET; off += 4)
		brcmf_pcie_write_tcm32(devinfo, base + off, 0);
	// The rings are handed to the bus last, so brcmf_proto_attach sees them only once they are
	// fully described.
	bus->commonrings = devinfo->commonring_ptrs;
	devinfo->rings_set_up = true;
	return 0;
}

// Allocates the 8-byte scratch buffer and the 1024-byte ring-update buffer. For each, it writes
// the address (low, high) and the length into the shared area.
static int brcmf_pcie_init_scratchbuffers(struct brcmf_pciedev_info *devinfo)
{
	struct brcmf_pcie_shared_info *shared = &devinfo->shared;
	u32 addr;

	shared->scratch = dma_alloc_coherent(&devinfo->pdev->dev, BRCMF_DMA_D2H_SCRATCH_BUF_LEN,
					     &shared->scratch_dmahandle, GFP_KERNEL);
	if (!shared->scratch)
		goto fail;
	addr = shared->tcm_base_address + BRCMF_SHARED_DMA_SCRATCH_ADDR_OFFSET;
	brcmf_pcie_write_tcm32(devinfo, addr, lower_32_bits(shared->scratch_dmahandle));
	brcmf_pcie_write_tcm32(devinfo, addr + 4, upper_32_bits(shared->scratch_dmahandle));
	addr = shared->tcm_base_address + BRCMF_SHARED_DMA_SCRATCH_LEN_OFFSET;
	brcmf_pcie_write_tcm32(devinfo, addr, BRCMF_DMA_D2H_SCRATCH_BUF_LEN);

	shared->ringupd = dma_alloc_coherent(&devinfo->pdev->dev, BRCMF_DMA_D2H_RINGUPD_BUF_LEN,
					     &shared->ringupd_dmahandle, GFP_KERNEL);
	if (!shared->ringupd)
		goto fail;
	addr = shared->tcm_base_address + BRCMF_SHARED_DMA_RINGUPD_ADDR_OFFSET;
	brcmf_pcie_write_tcm32(devinfo, addr, lower_32_bits(shared->ringupd_dmahandle));
	brcmf_pcie_write_tcm32(devinfo, addr + 4, upper_32_bits(shared->ringupd_dmahandle));
	addr = shared->tcm_base_address + BRCMF_SHARED_DMA_RINGUPD_LEN_OFFSET;
	brcmf_pcie_write_tcm32(devinfo, addr, BRCMF_DMA_D2H_RINGUPD_BUF_LEN);
	return 0;

// One exit serves both failures; the release frees whichever buffer was allocated.
fail:
	brcmf_err("Allocating scratch buffers failed\n");
	brcmf_pcie_release_scratchbuffers(devinfo);
	return -ENOMEM;
}

static int brcmf_pcie_init_share_ram_info(struct brcmf_pciedev_info *devinfo, u32 sharedram_addr)
{
	struct brcmf_pcie_shared_info *shared = &devinfo->shared;
	u32 host_capability;

	// Every later shared-area access, including the ring index hooks, uses this base.
	shared->tcm_base_address = sharedram_addr;
	shared->flags = brcmf_pcie_read_tcm32(devinfo, sharedram_addr);
	shared->version = (u8)(shared->flags & BRCMF_PCIE_SHARED_VERSION_MASK);
	brcmf_dbg(PCIE, "PCIe protocol version %d\n", shared->version);
	if (shared->version > BRCMF_PCIE_MAX_SHARED_VERSION || shared->version < BRCMF_PCIE_MIN_SHARED_VERSION) {
		brcmf_err("Unsupported PCIE version %d\n", shared->version);
		return -EINVAL;
	}
	// Example: flags 0x10000007 give version 7 with the host-ready flag set, so 0x00801407 is
	// written back.
	if (shared->version >= BRCMF_PCIE_SHARED_VERSION_6) {
		host_capability = shared->version | BRCMF_HOSTCAP_DS_NO_OOB_DW | BRCMF_HOSTCAP_NO_TRAP;
		if (shared->flags & BRCMF_PCIE_SHARED_HOSTRDY_DB1)
			host_capability |= BRCMF_HOSTCAP_H2D_ENABLE_HOSTRDY;
		brcmf_pcie_write_tcm32(devinfo, sharedram_addr + BRCMF_SHARED_HOST_CAP_OFFSET, host_capability);
		// When the in-shared flag is clear, mailbox values go over msgbuf instead of the
		// shared-area words.
		shared->mbdata_via_msgbuf = !(shared->flags & BRCMF_PCIE_SHARED_MBDATA_IN_SHARED);
	} else {
		shared->mbdata_via_msgbuf = false;
	}
	// Both words are read for every version, whichever route outgoing values take.
	shared->htod_mb_data_addr =
		brcmf_pcie_read_tcm32(devinfo, sharedram_addr + BRCMF_SHARED_HTOD_MB_DATA_ADDR_OFFSET);
	shared->dtoh_mb_data_addr =
		brcmf_pcie_read_tcm32(devinfo, sharedram_addr + BRCMF_SHARED_DTOH_MB_DATA_ADDR_OFFSET);
	return brcmf_pcie_init_scratchbuffers(devinfo);
}

// address marks the top. The footer lands 8 bytes below it, and the 256 seed bytes below the
// footer. With address = RAM end - 4, the seed spans RAM end - 268 to just below RAM end - 12.
static void brcmf_pcie_provide_random_bytes(struct brcmf_pciedev_info *devinfo, u32 address)
{
	struct brcmf_random_seed_footer footer = {
		.length = cpu_to_le32(BRCMF_RANDOM_SEED_LENGTH),
		.magic = cpu_to_le32(BRCMF_RANDOM_SEED_MAGIC),
	};
	u8 randbuf[BRCMF_RANDOM_SEED_LENGTH];

	address -= sizeof(footer);
	brcmf_pcie_copy_mem_todev(devinfo, address, &footer, sizeof(footer));
	address -= sizeof(randbuf);
	get_random_bytes(randbuf, sizeof(randbuf));
	brcmf_pcie_copy_mem_todev(devinfo, address, randbuf, sizeof(randbuf));
}

/* Halts the ARM, loads the image at the RAM base, releases the ARM and
 * waits for the firmware to publish its shared area at RAM end - 4. */
static int brcmf_pcie_download_fw(struct brcmf_pciedev_info *devinfo, const u8 *fw, size_t fw_size,
				  u32 *sharedram)
{
	// Because of the check in chip attach, this is at most 4 MB.
	u32 ram_end = devinfo->ram_base + devinfo->ram_size;
	u32 sharedram_addr = 0;
	unsigned int waited;

	if (fw_size > devinfo->ram_size / 2) {
		brcmf_err("firmware of %zu bytes does not fit\n", fw_size);
		return -EINVAL;
	}
	// The ARM is halted before RAM is overwritten, and released only after the image, the seed and
	// the cleared marker are in place.
	brcmf_pcie_select_core(devinfo, BCMA_CORE_ARM_CR4);
	brcmf_pcie_write_reg32(devinfo, BRCMF_PCIE_ARMREG_RESET_CTRL, BRCMF_PCIE_ARM_HALT);

	brcmf_pcie_copy_mem_todev(devinfo, devinfo->ram_base, fw, (u32)fw_size);
	if (devinfo->fw_seed)
		brcmf_pcie_provide_random_bytes(devinfo, ram_end - 4);
	// The word at RAM end - 4 is cleared, so only a value the firmware writes after release ends
	// the wait below.
	brcmf_pcie_write_tcm32(devinfo, ram_end - 4, 0);

	brcmf_pcie_write_reg32(devinfo, BRCMF_PCIE_ARMREG_RESET_CTRL, 0);

	for (waited = 0; waited < BRCMF_PCIE_FW_UP_TIMEOUT_MS; waited += BRCMF_PCIE_FW_UP_POLL_MS) {
		msleep(BRCMF_PCIE_FW_UP_POLL_MS);
		sharedram_addr = brcmf_pcie_read_tcm32(devinfo, ram_end - 4);
		if (sharedram_addr)
			break;
	}
	// A timeout leaves 0, which fails this range test because ram_base is nonzero. Any address
	// outside chip RAM fails it too.
	if (sharedram_addr < devinfo->ram_base || sharedram_addr >= ram_end) {
		brcmf_err("Invalid shared RAM address 0x%08x\n", sharedram_addr);
		return -ENODEV;
	}
	*sharedram = sharedram_addr;
	return 0;
}

/* The re-write of the PCIe core's BAR3 configuration that the chip needs
 * after every reset of its PCIe core. */
static void brcmf_pcie_attach(struct brcmf_pciedev_info *devinfo)
{
	u32 config;

	brcmf_pcie_select_core(devinfo, BCMA_CORE_PCIE2);
	brcmf_pcie_write_reg32(devinfo, BRCMF_PCIE_PCIE2REG_CONFIGADDR, BRCMF_PCIE_CFGREG_REG_BAR3_CONFIG);
	config = brcmf_pcie_read_reg32(devinfo, BRCMF_PCIE_PCIE2REG_CONFIGDATA);
	brcmf_pcie_write_reg32(devinfo, BRCMF_PCIE_PCIE2REG_CONFIGDATA, config);
}

// Returns null when no bus record is bound.
static struct brcmf_pciedev_info *brcmf_pcie_devinfo(struct device *dev)
{
	struct brcmf_bus *bus = static_cast<struct brcmf_bus *>(dev_get_drvdata(dev));

	return bus ? bus->bus_priv.pcie->devinfo : NULL;
}

// Runs from the firmware callback, and each step needs the one before: image in RAM, shared area,
// rings, IRQ, then the layers above. A failure sets setup_failed, so the callback unbinds the
// driver and its remove frees what was built.
static void brcmf_pcie_setup(struct brcmf_pciedev_info *devinfo, const struct firmware *fw,
			     const struct firmware *clm)
{
	struct brcmf_bus *bus = static_cast<struct brcmf_bus *>(dev_get_drvdata(&devinfo->pdev->dev));
	u32 sharedram_addr = 0;
	int ret;

	brcmf_info("%s: %zu bytes, %s: %zu bytes\n", devinfo->fw_name, fw->size, devinfo->clm_name,
		   clm ? clm->size : (size_t)0);
	brcmf_pcie_attach(devinfo);
	ret = brcmf_pcie_download_fw(devinfo, fw->data, fw->size, &sharedram_addr);
	if (ret)
		goto fail;
	// The state goes up before the IRQ is requested, so the interrupt thread keeps unmasking from
	// its first run.
	devinfo->state = BRCMFMAC_PCIE_STATE_UP;
	ret = brcmf_pcie_init_share_ram_info(devinfo, sharedram_addr);
	if (ret)
		goto fail;
	brcmf_info("firmware ready: shared area at %08x, version %u, flags %08x\n", sharedram_addr,
		   devinfo->shared.version, devinfo->shared.flags);

	ret = brcmf_pcie_init_ringbuffers(devinfo);
	if (ret)
		goto fail;

	// The BAR0 window must show the PCIe core before the mask and doorbell registers are touched.
	brcmf_pcie_select_core(devinfo, BCMA_CORE_PCIE2);
	ret = brcmf_pcie_request_irq(devinfo);
	if (ret)
		goto fail;
	brcmf_pcie_intr_enable(devinfo);
	brcmf_pcie_hostready(devinfo);
	// The bus must be up before brcmf_attach, because fwil refuses commands on a down bus and
	// attach queries the firmware.
	brcmf_bus_change_state(bus, BRCMF_BUS_UP);
	ret = brcmf_attach(&devinfo->pdev->dev);
	if (ret)
		goto fail;
	return;

fail:
	devinfo->state = BRCMFMAC_PCIE_STATE_DOWN;
	brcmf_bus_change_state(bus, BRCMF_BUS_DOWN);
	brcmf_err("Dongle setup failed\n");
	devinfo->setup_failed = true;
}

// Completes fw_done on every path, including a missing image, because remove waits on it.
static void brcmf_pcie_fw_done(const struct firmware *fw, void *context)
{
	struct brcmf_pciedev_info *devinfo = static_cast<struct brcmf_pciedev_info *>(context);
	struct device *dev = &devinfo->pdev->dev;
	const struct firmware *clm = NULL;

	if (!fw) {
		brcmf_err("failed to load %s\n", devinfo->fw_name);
		devinfo->setup_failed = true;
	} else {
		/* the CLM blob is optional */
		if (firmware_request_nowarn(&clm, devinfo->clm_name, dev))
			clm = NULL;
		brcmf_pcie_setup(devinfo, fw, clm);
		release_firmware(clm);
		release_firmware(fw);
	}
	// Completed before unbinding, because device_release_driver calls remove, and remove waits on
	// fw_done.
	complete(&devinfo->fw_done);
	if (devinfo->setup_failed)
		device_release_driver(dev);
}

// BAR0 carries the core registers and BAR2 the chip RAM. A missing address or size fails probe.
static int brcmf_pcie_get_resource(struct brcmf_pciedev_info *devinfo)
{
	struct pci_dev *pdev = devinfo->pdev;
	resource_size_t bar0_addr, bar1_addr;
	size_t bar1_size;
	int err;

	err = pci_enable_device(pdev);
	if (err) {
		brcmf_err("pci_enable_device failed err=%d\n", err);
		return err;
	}
	pci_set_master(pdev);
	bar0_addr = pci_resource_start(pdev, 0);
	bar1_addr = pci_resource_start(pdev, 2);
	bar1_size = pci_resource_len(pdev, 2);
	if (bar1_size == 0 || bar1_addr == 0 || bar0_addr == 0) {
		brcmf_err("BAR1 Not enabled, device size=%zu, addr=%#016llx\n", bar1_size,
			  (unsigned long long)bar1_addr);
		return -EINVAL;
	}
	// A partial mapping is left for brcmf_pcie_release_resource, which unmaps whichever one
	// exists.
	devinfo->regs = ioremap(bar0_addr, BRCMF_PCIE_REG_MAP_SIZE);
	devinfo->tcm = ioremap(bar1_addr, bar1_size);
	if (!devinfo->regs || !devinfo->tcm) {
		brcmf_err("ioremap() failed (%p,%p)\n", devinfo->regs, devinfo->tcm);
		return -EINVAL;
	}
	return 0;
}

static void brcmf_pcie_release_resource(struct brcmf_pciedev_info *devinfo)
{
	if (devinfo->tcm)
		iounmap(devinfo->tcm);
	if (devinfo->regs)
		iounmap(devinfo->regs);
	devinfo->tcm = NULL;
	devinfo->regs = NULL;
	pci_disable_device(devinfo->pdev);
}

// Reads the id from chipcommon without core enumeration. Example: id 0x00014375 gives chip 0x4375,
// revision 1, name BCM4375/1 and RAM base 0x170000.
static int brcmf_pcie_chip_attach(struct brcmf_pciedev_info *devinfo)
{
	struct brcmf_chip *ci;
	u32 id;

	ci = static_cast<struct brcmf_chip *>(kzalloc(sizeof(*ci), GFP_KERNEL));
	if (!ci)
		return -ENOMEM;
	devinfo->ci = ci;
	/* chipcommon sits at the same place on every chip */
	pci_write_config_dword(devinfo->pdev, BRCMF_PCIE_BAR0_WINDOW, 0x18000000);
	id = brcmf_pcie_read_reg32(devinfo, 0);
	ci->chip = id & 0xffff;
	ci->chiprev = (id >> 16) & 0xf;
	snprintf(ci->name, sizeof(ci->name), "BCM%X/%u", ci->chip, ci->chiprev);
	ci->rambase = brcmf_chip_tcm_rambase(ci);
	// An unknown chip stops probe here; ci stays in devinfo so brcmf_pcie_free releases it.
	if (!ci->rambase)
		return -ENODEV;
	brcmf_pcie_select_core(devinfo, BCMA_CORE_ARM_CR4);
	ci->ramsize = brcmf_pcie_read_reg32(devinfo, BRCMF_PCIE_ARMREG_RAMSIZE);
	// RAM must be nonzero and end within 4 MB; for the 4375 that allows at most 0x400000 -
	// 0x170000 = 0x290000 bytes.
	if (!ci->ramsize || ci->ramsize > BRCMF_PCIE_TCM_MAP_SIZE - ci->rambase) {
		brcmf_err("%s: RAM size %#x not usable\n", ci->name, ci->ramsize);
		return -ENODEV;
	}
	devinfo->ram_base = ci->rambase;
	devinfo->ram_size = ci->ramsize;
	return 0;
}

static int brcmf_pcie_prepare_fw_request(struct brcmf_pciedev_info *devinfo)
{
	const struct brcmf_chip *ci = devinfo->ci;
	size_t i;

	for (i = 0; i < ARRAY_SIZE(brcmf_pcie_fwnames); i++) {
		// BIT(chiprev) tests the row's revision mask; chiprev is at most 15, since it comes from a
		// 4-bit field.
		if (brcmf_pcie_fwnames[i].chipid == ci->chip && (brcmf_pcie_fwnames[i].revmask & BIT(ci->chiprev)))
			break;
	}
	if (i == ARRAY_SIZE(brcmf_pcie_fwnames)) {
		brcmf_err("Unknown chip %s\n", ci->name);
		return -ENODEV;
	}
	// The image is named base + .bin and the optional CLM is base + .clm_blob.
	snprintf(devinfo->fw_name, sizeof(devinfo->fw_name), "%s.bin", brcmf_pcie_fwnames[i].fw_base);
	snprintf(devinfo->clm_name, sizeof(devinfo->clm_name), "%s.clm_blob", brcmf_pcie_fwnames[i].fw_base);
	brcmf_info("using %s for chip %s, RAM %#x at %#x\n", brcmf_pcie_fwnames[i].fw_base, ci->name,
		   devinfo->ram_size, devinfo->ram_base);
	return 0;
}

// Only records the choice in devinfo.
static void brcmf_pcie_wowl_config(struct device *dev, bool enabled)
{
	struct brcmf_pciedev_info *devinfo = brcmf_pcie_devinfo(dev);

	brcmf_dbg(PCIE, "Configuring WOWL, enabled=%d\n", enabled);
	devinfo->wowl_enabled = enabled;
}

// The bus hook that the msgbuf receive path calls for device-to-host mailbox messages.
static void brcmf_pcie_d2h_mb_rx(struct device *dev, u32 data)
{
	struct brcmf_pciedev_info *devinfo = brcmf_pcie_devinfo(dev);

	if (devinfo)
		brcmf_pcie_process_mb_data(devinfo, data);
}

static const struct brcmf_bus_ops brcmf_pcie_bus_ops = {
	.stop = NULL,
	.wowl_config = brcmf_pcie_wowl_config,
	.d2h_mb_rx = brcmf_pcie_d2h_mb_rx,
};

// Frees the bus record, its PCIe part, the chip record and devinfo; a null bus skips the first
// two.
static void brcmf_pcie_free(struct brcmf_pciedev_info *devinfo, struct brcmf_bus *bus)
{
	if (bus) {
		kfree(bus->bus_priv.pcie);
		kfree(bus);
	}
	kfree(devinfo->ci);
	kfree(devinfo);
}

// Binding finishes asynchronously. Probe maps the chip, identifies it, builds the bus and core
// records and asks for the firmware; brcmf_pcie_fw_done completes setup later.
static int brcmf_pcie_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	// driver_data indexes brcmf_pcie_drvdata; the table's one row selects the WCC vendor with
	// seeding.
	const struct brcmf_pcie_drvdata *drvdata = &brcmf_pcie_drvdata[id->driver_data];
	struct brcmf_pciedev_info *devinfo;
	struct brcmf_pciedev *pcie_bus_dev;
	struct brcmf_bus *bus = NULL;
	int ret;

	brcmf_dbg(PCIE, "Enter %x:%x\n", pdev->vendor, pdev->device);
	devinfo = static_cast<struct brcmf_pciedev_info *>(kzalloc(sizeof(*devinfo), GFP_KERNEL));
	if (!devinfo)
		return -ENOMEM;
	devinfo->pdev = pdev;
	init_waitqueue_head(&devinfo->mbdata_resp_wait);
	init_completion(&devinfo->fw_done);

	ret = brcmf_pcie_get_resource(devinfo);
	if (ret)
		goto fail;
	ret = brcmf_pcie_chip_attach(devinfo);
	if (ret)
		goto fail;

	pcie_bus_dev = static_cast<struct brcmf_pciedev *>(kzalloc(sizeof(*pcie_bus_dev), GFP_KERNEL));
	bus = static_cast<struct brcmf_bus *>(kzalloc(sizeof(*bus), GFP_KERNEL));
	if (!bus || !pcie_bus_dev) {
		kfree(pcie_bus_dev);
		kfree(bus);
		bus = NULL;
		ret = -ENOMEM;
		goto fail;
	}
	pcie_bus_dev->devinfo = devinfo;
	pcie_bus_dev->bus = bus;
	bus->dev = &pdev->dev;
	bus->bus_priv.pcie = pcie_bus_dev;
	bus->ops = &brcmf_pcie_bus_ops;
	bus->chip = devinfo->ci->chip;
	bus->chiprev = devinfo->ci->chiprev;
	bus->wowl_supported = pci_pme_capable(pdev, PCI_D3hot);
	// The bus record must be the driver data before brcmf_alloc, which reads it from there.
	dev_set_drvdata(&pdev->dev, bus);

	brcmf_pcie_host_wake_setup(devinfo, bus);

	bus->fwvid = drvdata->vendor;
	devinfo->fw_seed = drvdata->fw_seed;
	ret = brcmf_alloc(&devinfo->pdev->dev);
	if (ret)
		goto fail;
	ret = brcmf_pcie_prepare_fw_request(devinfo);
	if (ret)
		goto fail;
	ret = request_firmware_nowait(THIS_MODULE, true, devinfo->fw_name, &pdev->dev, GFP_KERNEL, devinfo,
				      brcmf_pcie_fw_done);
	// Success returns with setup still pending in the firmware callback.
	if (ret == 0)
		return 0;

// Unwinds the stages in reverse order of setup.
fail:
	brcmf_err("failed %x:%x\n", pdev->vendor, pdev->device);
	brcmf_pcie_host_wake_free(devinfo);
	brcmf_free(&pdev->dev);
	brcmf_pcie_release_resource(devinfo);
	brcmf_pcie_free(devinfo, bus);
	dev_set_drvdata(&pdev->dev, NULL);
	return ret;
}

// Order: wait for the firmware callback, quiet the interrupt, tear down the layers above, then
// release the IRQ, buffers, records and mappings.
static void brcmf_pcie_remove(struct pci_dev *pdev)
{
	struct brcmf_bus *bus = static_cast<struct brcmf_bus *>(dev_get_drvdata(&pdev->dev));
	struct brcmf_pciedev_info *devinfo;

	brcmf_dbg(PCIE, "Enter\n");
	if (!bus)
		return;
	devinfo = bus->bus_priv.pcie->devinfo;
	/* a firmware callback still on its way holds the device */
	wait_for_completion(&devinfo->fw_done);
	/* the layers above go first; no mailbox or ring work runs under them */
	if (devinfo->irq_allocated) {
		brcmf_pcie_intr_disable(devinfo);
		// Waits out a running interrupt thread, which would otherwise unmask again while the state
		// is still up.
		synchronize_irq(pdev->irq);
	}
	brcmf_detach(&pdev->dev);
	brcmf_bus_change_state(bus, BRCMF_BUS_DOWN);
	devinfo->state = BRCMFMAC_PCIE_STATE_DOWN;

	brcmf_pcie_release_irq(devinfo);
	brcmf_pcie_host_wake_free(devinfo);
	// The buffers are released after brcmf_detach, since the protocol used the rings until then.
	brcmf_pcie_release_scratchbuffers(devinfo);
	brcmf_pcie_release_ringbuffers(devinfo);
	brcmf_free(&pdev->dev);
	brcmf_pcie_release_resource(devinfo);
	brcmf_pcie_free(devinfo, bus);
	dev_set_drvdata(&pdev->dev, NULL);
}

// For suspend and freeze: tells the firmware of D3 and waits for its ack. On a timeout the bus
// goes back up and the transition fails.
static int brcmf_pcie_pm_enter_D3(struct device *dev)
{
	struct brcmf_bus *bus = static_cast<struct brcmf_bus *>(dev_get_drvdata(dev));
	struct brcmf_pciedev_info *devinfo;

	/* a new probe after a resume failed: the device stays bound with nothing */
	if (!bus)
		return 0;
	devinfo = bus->bus_priv.pcie->devinfo;
	brcmf_dbg(PCIE, "Enter\n");
	/* a new probe after an earlier resume failed: nothing is bound to it */
	if (!bus)
		return 0;
	devinfo = bus->bus_priv.pcie->devinfo;
	// A failed setup or an earlier D3 entry leaves the state down.
	if (devinfo->state != BRCMFMAC_PCIE_STATE_UP)
		return 0; /* no firmware to tell */
	// The bus goes down first, so fwil refuses new commands during the handshake.
	brcmf_bus_change_state(bus, BRCMF_BUS_DOWN);
	// Cleared before sending, so only an ack that follows this inform counts.
	devinfo->mbdata_completed = false;
	brcmf_pcie_send_mb_data(devinfo, BRCMF_H2D_HOST_D3_INFORM);
	wait_event_timeout(devinfo->mbdata_resp_wait, devinfo->mbdata_completed, BRCMF_PCIE_MBDATA_TIMEOUT);
	if (!devinfo->mbdata_completed) {
		brcmf_err("Timeout on response for entering D3 substate\n");
		brcmf_bus_change_state(bus, BRCMF_BUS_UP);
		return -EIO;
	}
	/* the thread that took the ack unmasks the mailbox again while the
	 * device still counts as up: the mask is what tells a hot resume */
	synchronize_irq(devinfo->pdev->irq);
	devinfo->state = BRCMFMAC_PCIE_STATE_DOWN;
	brcmf_pcie_host_wake_arm(devinfo);
	return 0;
}

// For resume and restore: a hot resume when the chip kept its PCIe state or its firmware survived
// a reset; otherwise the device is removed and probed again.
static int brcmf_pcie_pm_leave_D3(struct device *dev)
{
	struct brcmf_bus *bus = static_cast<struct brcmf_bus *>(dev_get_drvdata(dev));
	struct brcmf_pciedev_info *devinfo;
	struct pci_dev *pdev;
	const struct pci_device_id *id;
	u32 mbmask;
	int err;

	if (!bus)
		return 0;
	devinfo = bus->bus_priv.pcie->devinfo;
	pdev = devinfo->pdev;

	brcmf_dbg(PCIE, "Enter\n");
	if (!bus)
		return 0;
	devinfo = bus->bus_priv.pcie->devinfo;
	pdev = devinfo->pdev;
	brcmf_pcie_host_wake_disarm(devinfo);
	/* the firmware callback has yet to run: it sets the chip up itself */
	if (!completion_done(&devinfo->fw_done))
		return 0;

	brcmf_pcie_attach(devinfo);
	/* the mailbox mask survives only where the chip kept its PCIe state;
	 * all-ones is no chip at all (the link did not come back) */
	mbmask = brcmf_pcie_read_reg32(devinfo, BRCMF_PCIE_PCIE2REG_MAILBOXMASK);
	if (mbmask == 0xffffffff)
		goto cleanup;
	// Example outcomes: 0x00010300, the mask set before suspend, means the state was kept; 0 means
	// a reset; all ones means no link.
	if (mbmask == 0) {
		u32 sharedram_addr;

		/* PERST# reset the chip's PCIe core; its RAM may still hold the
		 * firmware, which publishes its shared area at RAM end - 4 */
		if (!devinfo->shared.tcm_base_address)
			goto cleanup;
		// This is the word brcmf_pcie_download_fw polled; a match with the saved base is taken as
		// the firmware still running.
		sharedram_addr = brcmf_pcie_read_tcm32(devinfo, devinfo->ram_base + devinfo->ram_size - 4);
		brcmf_info("after PERST#: shared area at %08x, firmware %s\n", sharedram_addr,
			   sharedram_addr == devinfo->shared.tcm_base_address ? "running" : "gone");
		if (sharedram_addr != devinfo->shared.tcm_base_address)
			goto cleanup;
	}
	brcmf_dbg(PCIE, "Try to wakeup device....\n");
	// A mailbox word that stays busy for about a second counts as a dead firmware and leads to
	// cleanup.
	if (brcmf_pcie_send_mb_data(devinfo, BRCMF_H2D_HOST_D0_INFORM))
		goto cleanup;
	brcmf_dbg(PCIE, "Hot resume, continue....\n");
	// The state goes up before unmasking, so the interrupt thread keeps the mask open.
	devinfo->state = BRCMFMAC_PCIE_STATE_UP;
	brcmf_pcie_select_core(devinfo, BCMA_CORE_PCIE2);
	brcmf_bus_change_state(bus, BRCMF_BUS_UP);
	brcmf_pcie_intr_enable(devinfo);
	brcmf_pcie_hostready(devinfo);
	return 0;

cleanup:
	/* a new probe: nothing of the old device is touched after the remove */
	brcmf_chip_detach(devinfo->ci);
	devinfo->ci = NULL;
	brcmf_pcie_remove(pdev);
	// pdev was saved before remove freed devinfo; the id is looked up again because the old one is
	// not kept.
	id = pci_match_id(brcmf_pcie_devid_table, pdev);
	err = id ? brcmf_pcie_probe(pdev, id) : -ENODEV;
	if (err)
		brcmf_err("probe after resume failed, err=%d\n", err);
	return err;
}

// Hibernation's freeze and restore reuse the suspend and resume paths.
static const struct dev_pm_ops brcmf_pciedrvr_pm = {
	.suspend = brcmf_pcie_pm_enter_D3,
	.resume = brcmf_pcie_pm_leave_D3,
	.freeze = brcmf_pcie_pm_enter_D3,
	.restore = brcmf_pcie_pm_leave_D3,
};

static struct pci_driver brcmf_pciedrvr = {
	.name = KBUILD_MODNAME,
	.id_table = brcmf_pcie_devid_table,
	.probe = brcmf_pcie_probe,
	.remove = brcmf_pcie_remove,
	.driver = {.pm = &brcmf_pciedrvr_pm},
};

static int __init brcmfmac_module_init(void)
{
	return pci_register_driver(&brcmf_pciedrvr);
}

static void __exit brcmfmac_module_exit(void)
{
	pci_unregister_driver(&brcmf_pciedrvr);
}

module_init(brcmfmac_module_init);
module_exit(brcmfmac_module_exit);

MODULE_DESCRIPTION("Broadcom 802.11 wireless LAN fullmac driver.");
MODULE_LICENSE("Dual BSD/GPL");
