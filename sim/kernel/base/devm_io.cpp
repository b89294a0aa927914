// Device-managed register and memory mappings.
#include <linux/device.h>
#include <linux/io.h>

#include <cstdio>
#include <string>

namespace {

// Devres payload for one managed mapping: the mapped address, which is also the key used to find
// the mapping again.
struct ioremap_devres {
	void __iomem *addr;
};

// Runs when the device's resources are released, and unmaps the stored address.
void devm_ioremap_release(struct device *, void *res)
{
	iounmap(static_cast<ioremap_devres *>(res)->addr);
}

// Matches a node by its address, which is how devm_iounmap finds its entry.
int devm_ioremap_match(struct device *, void *res, void *match_data)
{
	return static_cast<ioremap_devres *>(res)->addr == match_data;
}

// The devres node is allocated before the mapping, so once the mapping exists nothing else can
// fail. If mapping fails, the node, which was never added, is freed and null is returned. wc
// selects write-combining.
void __iomem *devm_map(struct device *dev, resource_size_t offset, resource_size_t size, bool wc)
{
	auto *dr = static_cast<ioremap_devres *>(devres_alloc(devm_ioremap_release, sizeof(ioremap_devres), GFP_KERNEL));
	if (!dr)
		return nullptr;
	void __iomem *addr = wc ? ioremap_wc(offset, size) : ioremap(offset, size);
	if (!addr) {
		devres_free(dr);
		return nullptr;
	}
	dr->addr = addr;
	devres_add(dev, dr);
	return addr;
}

/* The kernel's %pR text of a memory resource. */
std::string resource_text(const struct resource *res)
{
	if (!res)
		return "(null)";
	char buf[96];
	snprintf(buf, sizeof(buf), "[%s 0x%08llx-0x%08llx]", resource_type(res) == IORESOURCE_MEM ? "mem" : "??? ",
		 (unsigned long long)res->start, (unsigned long long)res->end);
	return buf;
}

} // namespace

void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return devm_map(dev, offset, size, false);
}

void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return devm_map(dev, offset, size, true);
}

void devm_iounmap(struct device *dev, void __iomem *addr)
{
	// devres_destroy drops the node without running its release, so the address is unmapped here
	// exactly once. WARN fires when addr was not mapped through these functions for dev.
	WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, (void *)addr));
	iounmap(addr);
}

// Returns an ERR_PTR on failure, never null. The steps run in order: check the type, name the
// claim, claim the region, then map; each failure is logged through dev_err_probe.
void __iomem *devm_ioremap_resource(struct device *dev, const struct resource *res)
{
	if (!res || resource_type(res) != IORESOURCE_MEM) {
		int ret = dev_err_probe(dev, -EINVAL, "invalid resource %s\n", resource_text(res).c_str());
		return (void __iomem *)ERR_PTR(ret);
	}
	resource_size_t size = resource_size(res);
	// The claim is named "devname resname", e.g. "foo regs", or the device name alone. The name is
	// device-managed, so it lives as long as the claim.
	const char *pretty = res->name ? devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name)
				       : devm_kstrdup(dev, dev_name(dev), GFP_KERNEL);
	if (!pretty)
		return (void __iomem *)ERR_PTR(-ENOMEM);
	if (!devm_request_mem_region(dev, res->start, size, pretty)) {
		int ret = dev_err_probe(dev, -EBUSY, "can't request region for resource %s\n",
					resource_text(res).c_str());
		return (void __iomem *)ERR_PTR(ret);
	}
	void __iomem *addr = devm_ioremap(dev, res->start, size);
	if (!addr) {
		// The managed claim is released at once instead of at unbind, so a failed mapping leaves
		// the range free.
		devm_release_mem_region(dev, res->start, size);
		int ret = dev_err_probe(dev, -ENOMEM, "ioremap failed for resource %s\n", resource_text(res).c_str());
		return (void __iomem *)ERR_PTR(ret);
	}
	return addr;
}

struct memremap_devres {
	void *addr;
};

static void devm_memremap_release(struct device *, void *res)
{
	memunmap(static_cast<memremap_devres *>(res)->addr);
}

static int devm_memremap_match(struct device *, void *res, void *match_data)
{
	return static_cast<memremap_devres *>(res)->addr == match_data;
}

// Unlike devm_ioremap, failures come back as ERR_PTR values: -ENOMEM when the node can't be
// allocated, -ENXIO when the mapping fails.
void *devm_memremap(struct device *dev, resource_size_t offset, size_t size, unsigned long flags)
{
	auto *dr = static_cast<memremap_devres *>(devres_alloc(devm_memremap_release, sizeof(memremap_devres), GFP_KERNEL));
	if (!dr)
		return ERR_PTR(-ENOMEM);
	void *addr = memremap(offset, size, flags);
	if (!addr) {
		devres_free(dr);
		return ERR_PTR(-ENXIO);
	}
	dr->addr = addr;
	devres_add(dev, dr);
	return addr;
}

void devm_memunmap(struct device *dev, void *addr)
{
	// devres_release runs devm_memremap_release, which unmaps, and then frees the node. WARN fires
	// when addr was not found.
	WARN_ON(devres_release(dev, devm_memremap_release, devm_memremap_match, addr));
}
