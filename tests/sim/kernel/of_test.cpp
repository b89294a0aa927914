// Device-tree lookups, properties, addresses and device creation on a variant board.
#include <linux/iommu.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/of_irq.h>
#include <linux/of_platform.h>

#include "irq/gic.h"
#include "kernel_fixture.h"
#include "of/of_tree.h"

#include <string>
#include <vector>

namespace {

class OfTest : public vesk::test::KernelTest {
protected:
	// Every test reloads the variant board, so lookups never see state changed by an earlier test.
	void SetUp() override
	{
		KernelTest::SetUp();
		ASSERT_EQ(vesk::of::load_dtb_file(VESK_TEST_DTB_DIR "/variant-board.dtb"), 0);
	}
};

struct PathCase {
	const char *lookup;
	const char *path; // nullptr: not found
};

TEST_F(OfTest, FindsNodesByPathAndAlias)
{
	// The lookups mix absolute paths, a bare alias, and an alias followed by a relative path.
	static const PathCase cases[] = {
		{"/", "/"},
		{"/soc@0/decon@19050000", "/soc@0/decon@19050000"},
		{"/soc@0/bus@1a000000/uart@2000", "/soc@0/bus@1a000000/uart@2000"},
		{"decon0", "/soc@0/decon@19050000"},
		{"decon0/panel", "/soc@0/decon@19050000/panel"},
		{"/soc", nullptr}, // a unit address is part of the name
		{"/soc@0/nothing", nullptr},
		{"nosuchalias", nullptr},
	};
	for (const auto &c : cases) {
		device_node *np = of_find_node_by_path(c.lookup);
		if (!c.path) {
			EXPECT_EQ(np, nullptr) << c.lookup;
			continue;
		}
		ASSERT_NE(np, nullptr) << c.lookup;
		EXPECT_STREQ(vesk_of_node_path(np), c.path);
		// A node that is found comes back holding a reference, which is released here.
		of_node_put(np);
	}
	device_node *decon = node("/soc@0/decon@19050000");
	// name has no unit address, while the full name keeps "@19050000".
	EXPECT_STREQ(decon->name, "decon");
	EXPECT_STREQ(of_node_full_name(decon), "decon@19050000");
}

TEST_F(OfTest, CompatibleSearchWalksTheTreeInOrderAndSeesStatus)
{
	std::vector<std::string> found;
	device_node *np;
	// The compatible walk also visits disabled nodes, in tree order, and availability is checked
	// separately.
	for_each_compatible_node(np, nullptr, "vesk,test-decon") {
		found.push_back(vesk_of_node_path(np));
		found.back() += of_device_is_available(np) ? " okay" : " disabled";
	}
	EXPECT_EQ(found, (std::vector<std::string>{"/soc@0/decon@19050000 okay", "/soc@0/disabled@19200000 disabled"}));
	EXPECT_TRUE(of_machine_is_compatible("samsung,exynos9820"));
	EXPECT_FALSE(of_machine_is_compatible("samsung,exynos9810"));
}

TEST_F(OfTest, ChildIterationKeepsReferencesBalanced)
{
	device_node *soc = node("/soc@0");
	// The loops take and drop references on each child as they pass it, so after both complete
	// walks this count must be unchanged.
	int before = node("/soc@0/disabled@19200000")->refcount;
	std::vector<std::string> all, available;
	device_node *child;
	for_each_child_of_node(soc, child)
		all.push_back(child->name);
	for_each_available_child_of_node(soc, child)
		available.push_back(child->name);
	EXPECT_EQ(all, (std::vector<std::string>{"interrupt-controller", "clock-controller", "sysmmu", "decon",
						 "mirror", "disabled", "bus", "noreg"}));
	// Exactly one child, the disabled node, is skipped by the available-only walk.
	EXPECT_EQ(available.size(), all.size() - 1);
	EXPECT_EQ(node("/soc@0/disabled@19200000")->refcount, before);

	device_node *panel = of_get_child_by_name(node("/soc@0/decon@19050000"), "panel");
	ASSERT_NE(panel, nullptr);
	device_node *parent = of_get_parent(panel);
	EXPECT_STREQ(parent->full_name, "decon@19050000");
	of_node_put(parent);
	of_node_put(panel);
	// Only direct children are searched, and panel is a grandchild of soc.
	EXPECT_EQ(of_get_child_by_name(soc, "panel"), nullptr);
}

TEST_F(OfTest, ReadsPropertiesWithTheKernelsErrors)
{
	device_node *np = node("/soc@0/decon@19050000");
	u32 v = 0, arr[2];
	u64 v64 = 0;
	const char *s = nullptr;
	EXPECT_EQ(of_property_read_u32(np, "vesk,lanes", &v), 0);
	EXPECT_EQ(v, 4u);
	EXPECT_EQ(of_property_read_u64(np, "vesk,pair", &v64), 0);
	EXPECT_EQ(v64, 0x123456789abcdef0ULL);
	EXPECT_EQ(of_property_read_u32_array(np, "reg", arr, 2), 0);
	EXPECT_EQ(arr[0], 0x19050000u);
	EXPECT_EQ(arr[1], 0x8000u);
	// A missing property gives -EINVAL, while one that is present but too short gives -EOVERFLOW.
	EXPECT_EQ(of_property_read_u32(np, "missing", &v), -EINVAL);
	EXPECT_EQ(of_property_read_u32(np, "vesk,flag", &v), -EOVERFLOW); // present, but empty
	// vesk,lanes holds one cell, so asking for two overflows.
	EXPECT_EQ(of_property_read_u32_array(np, "vesk,lanes", arr, 2), -EOVERFLOW);
	EXPECT_TRUE(of_property_read_bool(np, "vesk,flag"));
	EXPECT_FALSE(of_property_present(np, "vesk,other"));
	// reg holds six cells, three address and size pairs, which become the three resources checked
	// below.
	EXPECT_EQ(of_property_count_u32_elems(np, "reg"), 6);
	EXPECT_EQ(of_property_count_strings(np, "vesk,modes"), 3);
	// The match returns the string's index; "burst" is the third entry.
	EXPECT_EQ(of_property_match_string(np, "vesk,modes", "burst"), 2);
	EXPECT_EQ(of_property_match_string(np, "vesk,modes", "none"), -ENODATA);
	EXPECT_EQ(of_property_read_string_index(np, "reg-names", 1, &s), 0);
	EXPECT_STREQ(s, "idma-gf0");
	EXPECT_EQ(of_property_read_string(np, "missing", &s), -EINVAL);
}

TEST_F(OfTest, ResolvesPhandlesWithTheirArguments)
{
	device_node *np = node("/soc@0/decon@19050000");
	of_phandle_args args;
	// Index 1 selects the second clocks entry, whose provider takes one argument cell, here 7.
	ASSERT_EQ(of_parse_phandle_with_args(np, "clocks", "#clock-cells", 1, &args), 0);
	EXPECT_STREQ(args.np->full_name, "clock-controller@19000000");
	EXPECT_EQ(args.args_count, 1);
	EXPECT_EQ(args.args[0], 7u);
	of_node_put(args.np);
	EXPECT_EQ(of_count_phandle_with_args(np, "clocks", "#clock-cells"), 2);
	// There are only two entries, so index 2 gives -ENOENT.
	EXPECT_EQ(of_parse_phandle_with_args(np, "clocks", "#clock-cells", 2, &args), -ENOENT);
	// of_parse_phandle and of_find_node_by_phandle each take a reference on mmu, which is why it
	// is put twice.
	device_node *mmu = of_parse_phandle(np, "iommus", 0);
	ASSERT_NE(mmu, nullptr);
	EXPECT_EQ(of_find_node_by_phandle(mmu->phandle), mmu);
	of_node_put(mmu);
	of_node_put(mmu);
}

struct AddrCase {
	const char *path;
	int index;
	u64 start, end;
	const char *name;
};

TEST_F(OfTest, TranslatesRegThroughEachBusRanges)
{
	// uart's reg of 0x2000 is translated through its bus's ranges to 0x1a002000; end is start plus
	// size minus one, so a size of 0x100 ends at 0x1a0020ff.
	static const AddrCase cases[] = {
		{"/soc@0/decon@19050000", 0, 0x19050000, 0x19057fff, "decon"},
		{"/soc@0/decon@19050000", 2, 0x19080000, 0x19080fff, "dsim"},
		{"/soc@0/bus@1a000000/uart@2000", 0, 0x1a002000, 0x1a0020ff, "uart@2000"},
	};
	for (const auto &c : cases) {
		resource r;
		ASSERT_EQ(of_address_to_resource(node(c.path), c.index, &r), 0) << c.path;
		EXPECT_EQ(r.start, c.start) << c.path;
		EXPECT_EQ(r.end, c.end) << c.path;
		// The name comes from reg-names when the node has it ("decon", "dsim"), and otherwise from
		// the node's full name ("uart@2000").
		EXPECT_STREQ(r.name, c.name);
		EXPECT_EQ(r.flags, (unsigned long)IORESOURCE_MEM);
	}
	resource r;
	// Index 3 is past the three reg entries.
	EXPECT_EQ(of_address_to_resource(node("/soc@0/decon@19050000"), 3, &r), -EINVAL);
}

TEST_F(OfTest, MapsInterruptSpecifiersThroughTheParentController)
{
	device_node *np = node("/soc@0/decon@19050000");
	int frame = of_irq_get(np, 0), extra = of_irq_get_byname(np, "extra");
	ASSERT_GT(frame, 0);
	ASSERT_GT(extra, 0);
	EXPECT_NE(frame, extra);
	// A repeated lookup returns the same mapped number instead of creating a second mapping.
	EXPECT_EQ(of_irq_get(np, 0), frame); // one mapping per line
	EXPECT_EQ(irq_get_trigger_type((unsigned)frame), (unsigned)IRQ_TYPE_LEVEL_HIGH);
	EXPECT_EQ(irq_get_trigger_type((unsigned)extra), (unsigned)IRQ_TYPE_EDGE_RISING);
	// The second specifier maps to SPI 196, and the first to SPI 195.
	EXPECT_EQ(vesk::irq::spi_of_node(np, 1), 196u);
	EXPECT_EQ(vesk::irq::spi_of_irq((unsigned)frame), 195u);
	EXPECT_EQ(of_irq_count(np), 2);
	// Index 2 is past the two interrupts, and an unknown name gives -ENODATA.
	EXPECT_EQ(of_irq_get(np, 2), -EINVAL);
	EXPECT_EQ(of_irq_get_byname(np, "vblank"), -ENODATA);

	// The same line through a hand-built specifier, as a driver maps a fixed line.
	irq_fwspec fw{};
	// The three cells follow the GIC binding: 0 for an SPI, SPI number 195, and a level-high
	// trigger.
	fw.fwnode = of_fwnode_handle(node("/soc@0/interrupt-controller@10101000"));
	fw.param_count = 3;
	fw.param[0] = 0;
	fw.param[1] = 195;
	fw.param[2] = IRQ_TYPE_LEVEL_HIGH;
	// The hand-built specifier finds the existing mapping and returns the same number.
	EXPECT_EQ(irq_create_fwspec_mapping(&fw), (unsigned)frame);
}

TEST_F(OfTest, MatchPrefersTheNodesEarliestCompatible)
{
	// generic-display comes first in the table, yet "decon" is expected, because the match prefers
	// the node's earlier compatible over table order.
	static const of_device_id table[] = {
		{.compatible = "vesk,generic-display", .data = "generic"},
		{.compatible = "vesk,test-decon", .data = "decon"},
		{},
	};
	const of_device_id *m = of_match_node(table, node("/soc@0/decon@19050000"));
	ASSERT_NE(m, nullptr);
	EXPECT_STREQ((const char *)m->data, "decon");
	// mirror matches neither entry, so the search returns nullptr.
	EXPECT_EQ(of_match_node(table, node("/soc@0/mirror@19054000")), nullptr);
}

TEST_F(OfTest, PopulateCreatesDevicesNamedAsTheKernelNamesThem)
{
	// With a nullptr root, populate starts at the tree's root and uses the default match table.
	ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
	std::vector<std::string> names;
	bus_for_each_dev(&platform_bus_type, nullptr, &names, [](struct device *dev, void *data) {
		static_cast<std::vector<std::string> *>(data)->push_back(dev_name(dev));
		return 0;
	});
	// The disabled node gets no device; nodes with a translatable reg are named "address.name",
	// and the others by their path.
	EXPECT_EQ(names, (std::vector<std::string>{"soc@0", "19000000.clock-controller", "19100000.sysmmu",
						   "19050000.decon", "19054000.mirror",
						   "soc@0:bus@1a000000", "1a002000.uart", "soc@0:noreg"}));
	platform_device *decon = of_find_device_by_node(node("/soc@0/decon@19050000"));
	ASSERT_NE(decon, nullptr);
	// One resource is created for each of decon's three reg entries, named from reg-names.
	EXPECT_EQ(decon->num_resources, 3u);
	EXPECT_STREQ(decon->resource[1].name, "idma-gf0");
	// decon is attached to an IOMMU group while uart is not.
	EXPECT_TRUE(device_iommu_mapped(&decon->dev));
	EXPECT_NE(iommu_group_get(&decon->dev), nullptr);
	platform_device *uart = of_find_device_by_node(node("/soc@0/bus@1a000000/uart@2000"));
	ASSERT_NE(uart, nullptr);
	// uart's parent is the device created for its bus node.
	EXPECT_STREQ(dev_name(uart->dev.parent), "soc@0:bus@1a000000");
	EXPECT_FALSE(device_iommu_mapped(&uart->dev));
	put_device(&uart->dev);
	put_device(&decon->dev);
	// A second populate creates nothing new.
	ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
	int count = 0;
	bus_for_each_dev(&platform_bus_type, nullptr, &count, [](struct device *, void *data) {
		++*static_cast<int *>(data);
		return 0;
	});
	EXPECT_EQ(count, 8);
}

TEST_F(OfTest, BoardTreeBootsWithItsInterruptController)
{
	// A different tree is loaded over the variant board, and loading it registers an interrupt
	// domain for its GIC.
	ASSERT_EQ(vesk::of::load_dtb_file(VESK_BOARD_DTB), 0);
	EXPECT_TRUE(of_machine_is_compatible("samsung,ketrel0lte"));
	device_node *gic = of_find_compatible_node(nullptr, nullptr, "arm,gic-400");
	ASSERT_NE(gic, nullptr);
	EXPECT_NE(irq_find_host(gic), nullptr);
	of_node_put(gic);
	// A file that does not exist gives -ENOENT.
	EXPECT_EQ(vesk::of::load_dtb_file("/nonexistent.dtb"), -ENOENT);
}

} // namespace
