// The DesignWare PCIe core's host side: DBI accessors, the outbound iATU for
// configuration and memory, root-complex set-up, the link wait, and host
// initialisation with the kernel's unwinding.
#include <linux/delay.h>
#include <linux/pcie-designware.h>
#include <linux/platform_device.h>

namespace {

// The link wait polls up to 10 times, 90 ms apart, so it sleeps at most about 900 ms.
constexpr int LINK_WAIT_RETRIES = 10;
constexpr unsigned LINK_WAIT_SLEEP_MS = 90;
// Outbound region 0 is reprogrammed for each config access; region 1 holds the memory window.
constexpr int ATU_CFG_INDEX = 0;
constexpr int ATU_MEM_INDEX = 1;

int prog_outbound_atu(struct dw_pcie *pci, int index, u32 type, u64 cpu_addr, u64 pci_addr, u64 size)
{
	// The limit is the last byte: base 0x40000000 with size 0x100000 gives 0x400FFFFF. Only its
	// low 32 bits are written.
	u64 limit = cpu_addr + size - 1;
	// The viewport picks the region that the following writes program, so it must be written
	// first.
	dw_pcie_writel_dbi(pci, PCIE_ATU_VIEWPORT, (u32)index);
	dw_pcie_writel_dbi(pci, PCIE_ATU_LOWER_BASE, (u32)cpu_addr);
	dw_pcie_writel_dbi(pci, PCIE_ATU_UPPER_BASE, (u32)(cpu_addr >> 32));
	dw_pcie_writel_dbi(pci, PCIE_ATU_LIMIT, (u32)limit);
	dw_pcie_writel_dbi(pci, PCIE_ATU_LOWER_TARGET, (u32)pci_addr);
	dw_pcie_writel_dbi(pci, PCIE_ATU_UPPER_TARGET, (u32)(pci_addr >> 32));
	dw_pcie_writel_dbi(pci, PCIE_ATU_CR1, type);
	// Enable is written last, after the addresses and type are in place, and read back once; a
	// region that does not stay enabled fails with -ETIMEDOUT.
	dw_pcie_writel_dbi(pci, PCIE_ATU_CR2, PCIE_ATU_ENABLE);
	if (!(dw_pcie_readl_dbi(pci, PCIE_ATU_CR2) & PCIE_ATU_ENABLE)) {
		dev_err(pci->dev, "Outbound iATU is not being enabled\n");
		return -ETIMEDOUT;
	}
	return 0;
}

bool pci_is_root_child(struct pci_bus *bus)
{
	// A bus whose parent is the root bus sits directly on the link.
	return bus->parent && !bus->parent->parent;
}

// The root port's own configuration space is the DBI space; slot 0 only.
void __iomem *own_conf_map_bus(struct pci_bus *bus, unsigned int devfn, int where)
{
	auto *pp = static_cast<struct dw_pcie_rp *>(bus->sysdata);
	// The function number is not used, so every function of slot 0 maps to the same space.
	if (PCI_SLOT(devfn) > 0)
		return nullptr;
	return (u8 __iomem *)to_dw_pcie_from_pp(pp)->dbi_base + where;
}

// Everything below the root port goes out through the config window.
void __iomem *other_conf_map_bus(struct pci_bus *bus, unsigned int devfn, int where)
{
	auto *pp = static_cast<struct dw_pcie_rp *>(bus->sysdata);
	struct dw_pcie *pci = to_dw_pcie_from_pp(pp);
	/* A config request on a dead link would hang or fault the bus. */
	if (!dw_pcie_link_up(pci))
		return nullptr;
	// The window is aimed at the requested bus, device and function before each access. The
	// returned pointer is valid only until the window is reprogrammed.
	u32 busdev = PCIE_ATU_BUS(bus->number) | PCIE_ATU_DEV(PCI_SLOT(devfn)) | PCIE_ATU_FUNC(PCI_FUNC(devfn));
	// Devices on the bus right below the root port take type 0 requests; deeper buses get type 1,
	// which bridges forward.
	u32 type = pci_is_root_child(bus) ? PCIE_ATU_TYPE_CFG0 : PCIE_ATU_TYPE_CFG1;
	if (prog_outbound_atu(pci, ATU_CFG_INDEX, type, pp->cfg0_base, busdev, pp->cfg0_size))
		return nullptr;
	return (u8 __iomem *)pp->va_cfg0_base + where;
}

struct pci_ops dw_own_pcie_ops = {
	.map_bus = own_conf_map_bus,
	.read = pci_generic_config_read,
	.write = pci_generic_config_write,
};

struct pci_ops dw_child_pcie_ops = {
	.map_bus = other_conf_map_bus,
	.read = pci_generic_config_read,
	.write = pci_generic_config_write,
};

u8 find_dbi_capability(struct dw_pcie *pci, u8 cap)
{
	u8 pos = (u8)dw_pcie_read_dbi(pci, PCI_CAPABILITY_LIST, 1);
	// The walk ends at a pointer below 0x40 (0 ends the list), the low two bits of each pointer
	// are masked off, and ttl stops a looping list after 48 entries. 0 means not found.
	for (int ttl = 48; pos >= 0x40 && ttl; ttl--) {
		u16 ent = (u16)dw_pcie_read_dbi(pci, pos & ~3u, 2);
		if ((ent & 0xff) == cap)
			return pos & ~3;
		pos = ent >> 8;
	}
	return 0;
}

int start_link(struct dw_pcie *pci)
{
	// A platform without start_link counts as started.
	return pci->ops && pci->ops->start_link ? pci->ops->start_link(pci) : 0;
}

void stop_link(struct dw_pcie *pci)
{
	if (pci->ops && pci->ops->stop_link)
		pci->ops->stop_link(pci);
}

} // namespace

u32 dw_pcie_read_dbi(struct dw_pcie *pci, u32 reg, size_t size)
{
	void __iomem *addr = (u8 __iomem *)pci->dbi_base + reg;
	if (size == 4)
		return readl(addr);
	if (size == 2)
		return readw(addr);
	if (size == 1)
		return readb(addr);
	// Any other access size is logged and reads as all ones.
	dev_err(pci->dev, "Read DBI address failed\n");
	return 0xffffffff;
}

void dw_pcie_write_dbi(struct dw_pcie *pci, u32 reg, size_t size, u32 val)
{
	void __iomem *addr = (u8 __iomem *)pci->dbi_base + reg;
	if (size == 4)
		writel(val, addr);
	else if (size == 2)
		writew((u16)val, addr);
	else if (size == 1)
		writeb((u8)val, addr);
	else
		dev_err(pci->dev, "Write DBI address failed\n");
}

void dw_pcie_dbi_ro_wr_en(struct dw_pcie *pci)
{
	// Sets the bit that lets normally read-only DBI registers, such as the class code, be written;
	// dw_pcie_dbi_ro_wr_dis clears it again.
	dw_pcie_writel_dbi(pci, PCIE_MISC_CONTROL_1_OFF,
			   dw_pcie_readl_dbi(pci, PCIE_MISC_CONTROL_1_OFF) | PCIE_DBI_RO_WR_EN);
}

void dw_pcie_dbi_ro_wr_dis(struct dw_pcie *pci)
{
	dw_pcie_writel_dbi(pci, PCIE_MISC_CONTROL_1_OFF,
			   dw_pcie_readl_dbi(pci, PCIE_MISC_CONTROL_1_OFF) & ~PCIE_DBI_RO_WR_EN);
}

int dw_pcie_link_up(struct dw_pcie *pci)
{
	// A platform hook, when present, replaces the debug-register check.
	if (pci->ops && pci->ops->link_up)
		return pci->ops->link_up(pci);
	u32 val = dw_pcie_readl_dbi(pci, PCIE_PORT_DEBUG1);
	return (val & PCIE_PORT_DEBUG1_LINK_UP) && !(val & PCIE_PORT_DEBUG1_LINK_IN_TRAINING);
}

int dw_pcie_wait_for_link(struct dw_pcie *pci)
{
	int retries;
	for (retries = 0; retries < LINK_WAIT_RETRIES; retries++) {
		if (dw_pcie_link_up(pci))
			break;
		msleep(LINK_WAIT_SLEEP_MS);
	}
	// retries reaches the limit only if no poll saw the link up.
	if (retries >= LINK_WAIT_RETRIES) {
		dev_info(pci->dev, "Phy link never came up\n");
		return -ETIMEDOUT;
	}
	u8 exp = find_dbi_capability(pci, PCI_CAP_ID_EXP);
	// Link Status holds the speed generation in CLS and the width in NLW; without an Express
	// capability both print as 0.
	u16 sta = exp ? (u16)dw_pcie_read_dbi(pci, exp + PCI_EXP_LNKSTA, 2) : 0;
	dev_info(pci->dev, "PCIe Gen.%u x%u link up\n", sta & PCI_EXP_LNKSTA_CLS,
		 (sta & PCI_EXP_LNKSTA_NLW) >> PCI_EXP_LNKSTA_NLW_SHIFT);
	return 0;
}

int dw_pcie_setup_rc(struct dw_pcie_rp *pp)
{
	struct dw_pcie *pci = to_dw_pcie_from_pp(pp);
	dw_pcie_dbi_ro_wr_en(pci);
	/* The root port claims no memory of its own. */
	dw_pcie_writel_dbi(pci, PCI_BASE_ADDRESS_0, 0x4);
	// BAR0's value 0x4 marks it as a 64-bit memory BAR, and BAR1 holds its upper half.
	dw_pcie_writel_dbi(pci, PCI_BASE_ADDRESS_1, 0);
	u32 val = dw_pcie_readl_dbi(pci, PCI_INTERRUPT_LINE);
	// Sets the interrupt pin byte to 1 (INTA) and keeps the other three bytes.
	dw_pcie_writel_dbi(pci, PCI_INTERRUPT_LINE, (val & 0xffff00ff) | 0x00000100);
	val = dw_pcie_readl_dbi(pci, PCI_PRIMARY_BUS);
	// Primary bus 0, secondary 1, subordinate 0xff; the top byte, the secondary latency timer, is
	// kept.
	dw_pcie_writel_dbi(pci, PCI_PRIMARY_BUS, (val & 0xff000000) | 0x00ff0100);
	val = dw_pcie_readl_dbi(pci, PCI_COMMAND);
	// The status half is kept; memory decoding, bus mastering and SERR reporting are enabled.
	dw_pcie_writel_dbi(pci, PCI_COMMAND,
			   (val & 0xffff0000) | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER | PCI_COMMAND_SERR);
	dw_pcie_write_dbi(pci, PCI_CLASS_DEVICE, 2, PCI_CLASS_BRIDGE_PCI);
	dw_pcie_dbi_ro_wr_dis(pci);
	struct pci_host_bridge *bridge = pp->bridge;
	// Only the first bridge window is mapped, through region 1, with PCI address = CPU address
	// minus the window offset. Example: window 0x60000000-0x6FFFFFFF with offset 0 maps one to
	// one, size 0x10000000.
	for (int i = 0; bridge && i < bridge->nr_windows && i < 1; i++) {
		const struct resource &w = bridge->windows[i];
		int ret = prog_outbound_atu(pci, ATU_MEM_INDEX + i, PCIE_ATU_TYPE_MEM, w.start,
					    w.start - bridge->window_offset[i], w.end - w.start + 1);
		if (ret)
			return ret;
	}
	return 0;
}

int dw_pcie_host_init(struct dw_pcie_rp *pp)
{
	struct dw_pcie *pci = to_dw_pcie_from_pp(pp);
	struct device *dev = pci->dev;
	struct platform_device *pdev = to_platform_device(dev);

	// The "config" region is required: its physical base and size feed region 0, and its mapping
	// is the pointer config accesses return.
	struct resource *res = platform_get_resource_byname(pdev, IORESOURCE_MEM, "config");
	if (!res) {
		dev_err(dev, "Missing \"config\" reg space\n");
		return -ENODEV;
	}
	pp->cfg0_size = (u32)resource_size(res);
	pp->cfg0_base = res->start;
	pp->va_cfg0_base = devm_ioremap(dev, res->start, resource_size(res));
	if (!pp->va_cfg0_base)
		return -ENOMEM;
	// A platform that mapped DBI itself keeps its mapping.
	if (!pci->dbi_base) {
		pci->dbi_base = devm_platform_ioremap_resource_byname(pdev, "dbi");
		if (IS_ERR(pci->dbi_base))
			return PTR_ERR(pci->dbi_base);
	}

	struct pci_host_bridge *bridge = devm_pci_alloc_host_bridge(dev, 0);
	if (!bridge)
		return -ENOMEM;
	pp->bridge = bridge;
	// The root bus uses the DBI ops and the buses below it use the config-window ops.
	bridge->ops = &dw_own_pcie_ops;
	bridge->child_ops = &dw_child_pcie_ops;

	int ret = 0;
	if (pp->ops && pp->ops->init) {
		ret = pp->ops->init(pp);
		// An init failure returns at once, with no deinit.
		if (ret)
			return ret;
	}
	if (pp->ops && pp->ops->msi_init) {
		// Only a negative result counts as an msi_init failure.
		ret = pp->ops->msi_init(pp);
		if (ret < 0)
			goto err_deinit_host;
	}
	// Must follow pp->bridge being set, since it reads the bridge's windows.
	ret = dw_pcie_setup_rc(pp);
	if (ret)
		goto err_deinit_host;
	if (!dw_pcie_link_up(pci)) {
		ret = start_link(pci);
		if (ret)
			goto err_deinit_host;
	}
	/* The bus is scanned with or without a link: a device may come later. */
	dw_pcie_wait_for_link(pci);

	// sysdata must be set before probing because both map_bus callbacks read it.
	bridge->sysdata = pp;
	ret = pci_host_probe(bridge);
	if (ret)
		goto err_stop_link;
	return 0;

// Unwinding runs in reverse: a failed probe also stops the link, while earlier failures only undo
// init.
err_stop_link:
	stop_link(pci);
err_deinit_host:
	if (pp->ops && pp->ops->deinit)
		pp->ops->deinit(pp);
	return ret;
}

void dw_pcie_host_deinit(struct dw_pcie_rp *pp)
{
	struct dw_pcie *pci = to_dw_pcie_from_pp(pp);
	// The root bus is stopped and removed before the link is stopped and the platform deinit runs,
	// the reverse of host init.
	if (pp->bridge && pp->bridge->bus) {
		pci_stop_root_bus(pp->bridge->bus);
		pci_remove_root_bus(pp->bridge->bus);
	}
	stop_link(pci);
	if (pp->ops && pp->ops->deinit)
		pp->ops->deinit(pp);
}
