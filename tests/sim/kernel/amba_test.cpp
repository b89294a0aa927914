// The AMBA bus: PrimeCells of an overlay created under a parent, their ID
// registers read with the bus clock on, drivers bound by ID, and the bus
// clock held while bound and released when the device is destroyed.
#include <linux/amba/bus.h>
#include <linux/clk-provider.h>
#include <linux/of.h>
#include <linux/of_platform.h>
#include <linux/platform_device.h>

#include "irq/gic.h"
#include "kernel_fixture.h"
#include "mm/phys_space.h"
#include "of/of_tree.h"

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

struct Gate {
	struct clk_hw hw;
	struct clk_init_data init;
	int on = 0;
};

int gate_enable(struct clk_hw *hw)
{
	// on is the net count of enables minus disables, so it can show whether a clock is left
	// running.
	container_of(hw, Gate, hw)->on++;
	return 0;
}
void gate_disable(struct clk_hw *hw)
{
	container_of(hw, Gate, hw)->on--;
}
const struct clk_ops gate_ops = {.enable = gate_enable, .disable = gate_disable};

// A PrimeCell's ID registers; reads with its bus clock off see nothing.
struct Cell {
	u32 pid, cid;
	Gate *pclk;
	int id_reads = 0;
	int reads_unclocked = 0;
	// The ID bytes sit in the words at 0xfe0..0xffc. A read anywhere below is 0 and is not
	// counted.
	vesk::MmioOps ops()
	{
		return {[this](uint64_t off, unsigned) -> uint64_t {
				if (off < 0xfe0)
					return 0;
				id_reads++;
				// With the gate off, an ID read still counts but yields 0, the same as a missing
				// cell.
				if (pclk->on <= 0) {
					reads_unclocked++;
					return 0;
				}
				// 0xfe0..0xfec give periph ID bytes 0..3 and 0xff0..0xffc give cell ID bytes 0..3.
				// For example, 0xfe4 is byte 1 of 0x00241330, which is 0x13. A full ID is eight
				// reads.
				u32 word = off >= 0xff0 ? cid : pid;
				return (word >> (8 * ((off & 0xf) / 4))) & 0xff;
			},
			[](uint64_t, uint64_t, unsigned) {}};
	}
};

// pclk_on is probe_gate's count when probe ran, or -1 with no gate set.
struct Bound {
	std::string name;
	const amba_id *id;
	unsigned int irq;
	int pclk_on;
};
// Globals, because the probe and remove callbacks get no fixture pointer; SetUp clears them.
std::vector<Bound> bound;
std::vector<std::string> removed;
Gate *probe_gate = nullptr;

// The mask drops bits 20..23, so 0x00241330 matches, revision and all. The PL011's 0x00341011
// masks to 0x00041011, which does not match.
const amba_id pl330_ids[] = {{0x00041330, 0x000fffff, nullptr}, {0, 0, nullptr}};

int cell_probe(struct amba_device *adev, const struct amba_id *id)
{
	bound.push_back({dev_name(&adev->dev), id, adev->irq[0], probe_gate ? probe_gate->on : -1});
	return 0;
}
void cell_remove(struct amba_device *adev)
{
	removed.push_back(dev_name(&adev->dev));
}

struct amba_driver cell_driver = {
	.drv = {.name = "test-pl330"},
	.probe = cell_probe,
	.remove = cell_remove,
	.id_table = pl330_ids,
};

class AmbaTest : public vesk::test::KernelTest {
protected:
	Gate g43{}, g45{};
	// Room for a clk_hw_onecell_data with 0x60 slots; add_provider fills only 0x43 and 0x45.
	std::vector<char> cells_mem = std::vector<char>(sizeof(clk_hw_onecell_data) + 0x60 * sizeof(clk_hw *));
	Cell pl330{0x00241330, AMBA_CID, &g43};
	Cell pl011{0x00341011, AMBA_CID, &g45};
	platform_device *root = nullptr;
	device_node *container = nullptr;
	int ovcs = -1;

	void SetUp() override
	{
		KernelTest::SetUp();
		bound.clear();
		removed.clear();
		// Probe records the PL330's bus-clock count.
		probe_gate = &g43;
		ASSERT_EQ(vesk::of::load_dtb_file(VESK_TEST_DTB_DIR "/variant-board.dtb"), 0);
		std::ifstream in(VESK_TEST_DTB_DIR "/variant-amba.dtbo", std::ios::binary);
		std::vector<char> blob{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
		// ovcs keeps the changeset id so TearDown can remove the overlay.
		ASSERT_EQ(of_overlay_fdt_apply(blob.data(), (u32)blob.size(), &ovcs, nullptr), 0);
		container = of_find_node_by_path("/soc@0/cells");
		ASSERT_NE(container, nullptr);
		ASSERT_EQ(vesk::phys().add_mmio(0x1a2e0000, 0x1000, "pdma", pl330.ops()), 0);
		ASSERT_EQ(vesk::phys().add_mmio(0x1a2f0000, 0x1000, "uart", pl011.ops()), 0);
		// The parent device for the cells populated from the container node.
		root = platform_device_register_simple("cells-root", PLATFORM_DEVID_NONE, nullptr, 0);
		ASSERT_FALSE(IS_ERR(root));
	}
	void TearDown() override
	{
		if (root) {
			// Children are destroyed in reverse. The flag is cleared so the container can be
			// populated again.
			device_for_each_child_reverse(&root->dev, nullptr, of_platform_device_destroy);
			of_node_clear_flag(container, OF_POPULATED_BUS);
			platform_device_unregister(root);
		}
		of_node_put(container);
		if (ovcs >= 0) {
			EXPECT_EQ(of_overlay_remove(&ovcs), 0);
		}
		KernelTest::TearDown();
	}
	void add_provider()
	{
		// The gate names are those the provider reports.
		for (auto [g, name] : {std::pair{&g43, "gout_pdma0"}, std::pair{&g45, "gout_uart"}}) {
			g->init = {.name = name, .ops = &gate_ops};
			g->hw.init = &g->init;
			ASSERT_EQ(clk_hw_register(nullptr, &g->hw), 0);
		}
		auto *cells = reinterpret_cast<clk_hw_onecell_data *>(cells_mem.data());
		cells->num = 0x60;
		cells->hws[0x43] = &g43.hw;
		cells->hws[0x45] = &g45.hw;
		device_node *np = of_find_node_by_path("/soc@0/clock-controller@19000000");
		ASSERT_EQ(of_clk_add_hw_provider(np, of_clk_hw_onecell_get, cells), 0);
		of_node_put(np);
	}
	device *child(const char *name)
	{
		device *dev = bus_find_device_by_name(&amba_bustype, nullptr, name);
		if (dev)
			put_device(dev);
		return dev;
	}
};

TEST_F(AmbaTest, CellsBindByIdAndHoldTheirBusClockWhileBound)
{
	add_provider();
	ASSERT_EQ(of_platform_populate(container, nullptr, nullptr, &root->dev), 0);
	device *dma = child("1a2e0000.dma-controller");
	ASSERT_NE(dma, nullptr);
	EXPECT_EQ(dma->parent, &root->dev);
	ASSERT_NE(child("1a2f0000.serial"), nullptr);
	// Nothing looked at the IDs before a driver came.
	EXPECT_EQ(pl330.id_reads, 0);

	ASSERT_EQ(amba_driver_register(&cell_driver), 0);
	// The PL330 by the ID read from its registers, the other by the tree's ID;
	// the PL011 is not this driver's.
	ASSERT_EQ(bound.size(), 2u);
	EXPECT_EQ(bound[0].name, "1a2e0000.dma-controller");
	EXPECT_EQ(bound[0].id, &pl330_ids[0]);
	EXPECT_EQ(vesk::irq::spi_of_irq(bound[0].irq), 64u);
	EXPECT_EQ(bound[0].pclk_on, 1);
	EXPECT_EQ(bound[1].name, "1a300000.fixed");
	// Four periph ID and four cell ID byte reads, all taken with the clock on.
	EXPECT_EQ(pl330.id_reads, 8);
	EXPECT_EQ(pl330.reads_unclocked, 0);
	EXPECT_EQ(pl011.reads_unclocked, 0);
	EXPECT_EQ(to_amba_device(dma)->periphid, 0x00241330u);
	// The revision is bits 20..23 of 0x00241330, which is 2.
	EXPECT_EQ(amba_rev(to_amba_device(dma)), 2u);
	EXPECT_EQ(child("1a2f0000.serial")->driver, nullptr);
	// The bus clock stays on while bound and is off where nothing is bound.
	EXPECT_EQ(g43.on, 1);
	EXPECT_EQ(g45.on, 1);

	device_for_each_child_reverse(&root->dev, nullptr, of_platform_device_destroy);
	of_node_clear_flag(container, OF_POPULATED_BUS);
	// Reverse destruction removes the fixed cell first.
	EXPECT_EQ(removed, (std::vector<std::string>{"1a300000.fixed", "1a2e0000.dma-controller"}));
	EXPECT_EQ(g43.on, 0);
	EXPECT_EQ(g45.on, 0);
	EXPECT_EQ(child("1a2e0000.dma-controller"), nullptr);
	device_node *np = of_find_node_by_path("/soc@0/cells/dma-controller@1a2e0000");
	// Destroying the device clears OF_POPULATED, so the node can be populated again.
	EXPECT_FALSE(of_node_check_flag(np, OF_POPULATED));
	of_node_put(np);
	amba_driver_unregister(&cell_driver);
}

TEST_F(AmbaTest, ACellWithoutItsBusClockWaitsAndAWrongCellIdNeverMatches)
{
	// With a bad cell ID the PL330 never matches, even once its clock can be read.
	pl330.cid = 0x12345678;
	ASSERT_EQ(of_platform_populate(container, nullptr, nullptr, &root->dev), 0);
	ASSERT_EQ(amba_driver_register(&cell_driver), 0);
	// No clock provider yet: no ID could be read, nothing bound.
	EXPECT_TRUE(bound.empty());
	EXPECT_EQ(pl330.id_reads, 0);
	amba_driver_unregister(&cell_driver);

	add_provider();
	ASSERT_EQ(amba_driver_register(&cell_driver), 0);
	ASSERT_EQ(bound.size(), 1u);
	EXPECT_EQ(bound[0].name, "1a300000.fixed");
	// A cell ID that is not AMBA_CID leaves the periph ID at 0.
	EXPECT_EQ(to_amba_device(child("1a2e0000.dma-controller"))->periphid, 0u);
	// The unmatched cell holds no clock.
	EXPECT_EQ(g43.on, 0);
	amba_driver_unregister(&cell_driver);
	// The fixed cell's clock is released when the driver leaves.
	EXPECT_EQ(g45.on, 0);
}

} // namespace
