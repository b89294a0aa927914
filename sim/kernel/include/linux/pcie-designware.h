// The DesignWare PCIe core in root-complex mode: the glue driver fills the
// operations, the core owns configuration space, address translation (iATU)
// and the bus scan.
#pragma once
#include <linux/io.h>
#include <linux/pci.h>

/* Port logic registers in the DBI space. */
#define PCIE_PORT_DEBUG1 0x72c
// Bit 4 (0x10) and bit 29 (0x20000000) of PCIE_PORT_DEBUG1.
#define PCIE_PORT_DEBUG1_LINK_UP (1u << 4)
#define PCIE_PORT_DEBUG1_LINK_IN_TRAINING (1u << 29)
#define PCIE_MISC_CONTROL_1_OFF 0x8bc
#define PCIE_DBI_RO_WR_EN (1u << 0)
/* iATU through its viewport. */
#define PCIE_ATU_VIEWPORT 0x900
// Written to PCIE_ATU_VIEWPORT to pick a region; bit 31 set selects an inbound region and clear
// selects an outbound one.
#define PCIE_ATU_REGION_DIR_IB (1u << 31)
#define PCIE_ATU_CR1 0x904
#define PCIE_ATU_TYPE_MEM 0x0
// CFG0 carries type 0 config requests for the bus directly below the root port; CFG1 carries type
// 1 requests for buses further down.
#define PCIE_ATU_TYPE_CFG0 0x4
#define PCIE_ATU_TYPE_CFG1 0x5
#define PCIE_ATU_CR2 0x908
#define PCIE_ATU_ENABLE (1u << 31)
#define PCIE_ATU_LOWER_BASE 0x90c
#define PCIE_ATU_UPPER_BASE 0x910
#define PCIE_ATU_LIMIT 0x914
#define PCIE_ATU_LOWER_TARGET 0x918
#define PCIE_ATU_UPPER_TARGET 0x91c
// Target field of a config region, with the bus in bits 31:24, the device in 23:19 and the
// function in 18:16. Bus 2, device 3, function 1 gives 0x02000000 | 0x180000 | 0x10000 =
// 0x02190000.
#define PCIE_ATU_BUS(x) (((x) & 0xff) << 24)
#define PCIE_ATU_DEV(x) (((x) & 0x1f) << 19)
#define PCIE_ATU_FUNC(x) (((x) & 0x7) << 16)

struct dw_pcie;
struct dw_pcie_rp;

struct dw_pcie_host_ops {
	int (*init)(struct dw_pcie_rp *pp);
	void (*deinit)(struct dw_pcie_rp *pp);
	int (*msi_init)(struct dw_pcie_rp *pp);
};

// va_cfg0_base is the mapped form of the cfg0_size-byte window at cfg0_base.
struct dw_pcie_rp {
	const struct dw_pcie_host_ops *ops;
	struct pci_host_bridge *bridge;
	void __iomem *va_cfg0_base;
	u64 cfg0_base;
	u32 cfg0_size;
	bool has_msi_ctrl;
};

struct dw_pcie_ops {
	int (*link_up)(struct dw_pcie *pcie);
	int (*start_link)(struct dw_pcie *pcie);
	void (*stop_link)(struct dw_pcie *pcie);
};

struct dw_pcie {
	struct device *dev;
	void __iomem *dbi_base;
	void __iomem *elbi_base;
	const struct dw_pcie_ops *ops;
	struct dw_pcie_rp pp;
};

// Only valid for a dw_pcie_rp embedded as pp in a dw_pcie.
#define to_dw_pcie_from_pp(port) container_of((port), struct dw_pcie, pp)

u32 dw_pcie_read_dbi(struct dw_pcie *pci, u32 reg, size_t size);
void dw_pcie_write_dbi(struct dw_pcie *pci, u32 reg, size_t size, u32 val);
// Shorthands for 4-byte DBI accesses.
static inline u32 dw_pcie_readl_dbi(struct dw_pcie *pci, u32 reg) { return dw_pcie_read_dbi(pci, reg, 4); }
static inline void dw_pcie_writel_dbi(struct dw_pcie *pci, u32 reg, u32 val) { dw_pcie_write_dbi(pci, reg, 4, val); }
void dw_pcie_dbi_ro_wr_en(struct dw_pcie *pci);
void dw_pcie_dbi_ro_wr_dis(struct dw_pcie *pci);
int dw_pcie_link_up(struct dw_pcie *pci);
int dw_pcie_wait_for_link(struct dw_pcie *pci);

int dw_pcie_host_init(struct dw_pcie_rp *pp);
void dw_pcie_host_deinit(struct dw_pcie_rp *pp);
int dw_pcie_setup_rc(struct dw_pcie_rp *pp);
