// Takes what a firmware-mode driver takes (a clock, a firmware file, its own
// IOMMU domain, attached, with one mapping) and gives back all of it but what
// `forget` names: "clock", "firmware", "mapping", "half-mapping" (only its
// first page unmapped), "domain", "attachment" (neither detached nor freed),
// "probe-clock" (a probe failing after taking its clock), or "module-clock"
// and "module-firmware", which the module itself takes at init.
#include <linux/clk.h>
#include <linux/err.h>
#include <linux/firmware.h>
#include <linux/iommu.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/slab.h>

#include <string.h>

// Selects the one release that remove or exit skips; "none" skips nothing.
static char *forget = (char *)"none";
module_param(forget, charp, 0444);

#define HOLDER_FW "vesk-holder.bin"
#define HOLDER_IOVA 0x80000000UL
#define HOLDER_PA 0x94000000UL
#define HOLDER_PAGE 0x1000UL

// Per-device resources, kept in devm memory and found again by remove through drvdata.
struct holder {
	struct clk *clk;
	const struct firmware *fw;
	struct iommu_domain *domain;
};

static struct clk *module_clk;
static const struct firmware *module_fw;

// Exact string match only.
static bool forgets(const char *what)
{
	return !strcmp(forget, what);
}

// Takes the resources in order: clock, enable, firmware, domain, attach, map. Each failure label
// undoes, in reverse, only what came before it. "probe-clock" returns after clk_get without
// clk_put.
static int holder_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct holder *h;
	int ret;

	h = (struct holder *)devm_kzalloc(dev, sizeof(*h), GFP_KERNEL);
	if (!h)
		return -ENOMEM;
	h->clk = clk_get(dev, "bus");
	if (IS_ERR(h->clk))
		return PTR_ERR(h->clk);
	if (forgets("probe-clock"))
		return -EIO;
	ret = clk_prepare_enable(h->clk);
	if (ret)
		goto put_clk;
	ret = request_firmware(&h->fw, HOLDER_FW, dev);
	if (ret)
		goto disable_clk;
	h->domain = iommu_paging_domain_alloc(dev);
	if (IS_ERR(h->domain)) {
		ret = PTR_ERR(h->domain);
		goto release_fw;
	}
	ret = iommu_attach_device(h->domain, dev);
	if (ret)
		goto free_domain;
	// Two pages from HOLDER_IOVA map to HOLDER_PA.
	ret = iommu_map(h->domain, HOLDER_IOVA, HOLDER_PA, 2 * HOLDER_PAGE, IOMMU_READ | IOMMU_WRITE, GFP_KERNEL);
	if (ret)
		goto detach;
	// Stored only on success, so remove always finds a fully set up holder.
	platform_set_drvdata(pdev, h);
	return 0;

detach:
	iommu_detach_device(h->domain, dev);
free_domain:
	iommu_domain_free(h->domain);
release_fw:
	release_firmware(h->fw);
disable_clk:
	clk_disable_unprepare(h->clk);
put_clk:
	clk_put(h->clk);
	return ret;
}

// "half-mapping" unmaps just the first page and leaves the second mapped. "attachment" skips both
// detach and free, while "domain" detaches but does not free. "clock" skips both disable and put.
static void holder_remove(struct platform_device *pdev)
{
	struct holder *h = (struct holder *)platform_get_drvdata(pdev);

	if (forgets("half-mapping"))
		iommu_unmap(h->domain, HOLDER_IOVA, HOLDER_PAGE);
	else if (!forgets("mapping"))
		iommu_unmap(h->domain, HOLDER_IOVA, 2 * HOLDER_PAGE);
	if (!forgets("attachment")) {
		iommu_detach_device(h->domain, &pdev->dev);
		if (!forgets("domain"))
			iommu_domain_free(h->domain);
	}
	if (!forgets("firmware"))
		release_firmware(h->fw);
	if (!forgets("clock")) {
		clk_disable_unprepare(h->clk);
		clk_put(h->clk);
	}
}

static const struct of_device_id holder_of_match[] = {
	{ .compatible = "vesk,test-holder" },
	{}
};
MODULE_DEVICE_TABLE(of, holder_of_match);

static struct platform_driver holder_driver = {
	.probe = holder_probe,
	.remove = holder_remove,
	.driver = {
		.name = "testmod_holder",
		.of_match_table = holder_of_match,
	},
};

// Init takes a clock from the first node with the holder compatible, and firmware with no device.
// It releases both if driver registration fails. The node reference is dropped right after the
// clock lookup.
static int __init testmod_holder_init(void)
{
	struct device_node *np = of_find_compatible_node(NULL, NULL, "vesk,test-holder");
	int ret;

	module_clk = of_clk_get(np, 0);
	of_node_put(np);
	if (IS_ERR(module_clk))
		return PTR_ERR(module_clk);
	ret = request_firmware(&module_fw, HOLDER_FW, NULL);
	if (ret) {
		clk_put(module_clk);
		return ret;
	}
	ret = platform_driver_register(&holder_driver);
	if (ret) {
		release_firmware(module_fw);
		clk_put(module_clk);
	}
	return ret;
}
module_init(testmod_holder_init);

// Unregistering the driver first runs remove for every bound device; only then are the module's
// own clock and firmware released, unless forgotten.
static void __exit testmod_holder_exit(void)
{
	platform_driver_unregister(&holder_driver);
	if (!forgets("module-firmware"))
		release_firmware(module_fw);
	if (!forgets("module-clock"))
		clk_put(module_clk);
}
module_exit(testmod_holder_exit);
MODULE_LICENSE("GPL");
