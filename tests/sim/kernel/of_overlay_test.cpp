// Overlays applied to and removed from the variant board, and the devices of
// an overlay's nodes created under a parent of the caller's choosing.
#include <linux/notifier.h>
#include <linux/of.h>
#include <linux/of_irq.h>
#include <linux/of_platform.h>

#include "irq/gic.h"
#include "kernel_fixture.h"
#include "of/of_tree.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Reads the whole named file from VESK_TEST_DTB_DIR into a byte vector; a file that cannot be
// opened yields an empty vector, which SetUp checks for the main overlay.
std::vector<char> read_blob(const char *name)
{
	std::ifstream in(std::string(VESK_TEST_DTB_DIR "/") + name, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OfOverlayTest : public vesk::test::KernelTest {
protected:
	// The base board is loaded before each test, so every test starts from an unmodified tree that
	// has the labels and targets the overlay refers to.
	void SetUp() override
	{
		KernelTest::SetUp();
		ASSERT_EQ(vesk::of::load_dtb_file(VESK_TEST_DTB_DIR "/variant-board.dtb"), 0);
		blob = read_blob("variant-overlay.dtbo");
		ASSERT_FALSE(blob.empty());
	}
	// Passes no target base, and the whole blob with its size as one buffer.
	int apply(const std::vector<char> &b, int *id)
	{
		return of_overlay_fdt_apply(b.data(), (u32)b.size(), id, nullptr);
	}
	// The read's error is ignored, so when the property is missing or unreadable the preset value
	// comes back unchanged and cannot be mistaken for a real 0.
	u32 u32_of(const char *path, const char *prop)
	{
		u32 v = 0xdeadbeef;
		of_property_read_u32(node(path), prop, &v);
		return v;
	}
	std::vector<char> blob;
};

// Two nodes the overlay adds, and one existing board node whose properties the overlay changes.
constexpr const char *kDma = "/soc@0/extra/dma-controller@1a2e0000";
constexpr const char *kUser = "/soc@0/extra/user";
constexpr const char *kDecon = "/soc@0/decon@19050000";

TEST_F(OfOverlayTest, ApplyAddsNodesWithRenumberedPhandlesAndResolvedReferences)
{
	// The board's highest phandle is recorded first, because the overlay's local phandles must be
	// renumbered above it.
	phandle base_max = vesk::of::tree().max_phandle;
	int id = -1;
	ASSERT_EQ(apply(blob, &id), 0);
	EXPECT_GT(id, 0);

	device_node *dma = node(kDma), *user = node(kUser);
	ASSERT_NE(dma, nullptr);
	ASSERT_NE(user, nullptr);
	// The bus node added by the overlay carries OF_OVERLAY, and the nodes created from it are
	// OF_DYNAMIC.
	EXPECT_TRUE(of_node_check_flag(node("/soc@0/extra"), OF_OVERLAY));
	EXPECT_TRUE(of_node_check_flag(dma, OF_DYNAMIC));
	EXPECT_FALSE(of_device_is_available(node("/soc@0/extra")));
	// The local phandle moved above the board's, and the reference with it.
	EXPECT_GT(dma->phandle, base_max);
	of_phandle_args args{};
	// The target's #dma-cells gives one argument cell, here 0x1c.
	ASSERT_EQ(of_parse_phandle_with_args(user, "dmas", "#dma-cells", 0, &args), 0);
	EXPECT_EQ(args.np, dma);
	EXPECT_EQ(args.args_count, 1);
	EXPECT_EQ(args.args[0], 0x1cu);
	// A successful parse holds a reference on args.np, so each one is balanced by of_node_put.
	of_node_put(args.np);
	// A label of the board resolves to the board's node.
	ASSERT_EQ(of_parse_phandle_with_args(dma, "clocks", "#clock-cells", 0, &args), 0);
	EXPECT_EQ(args.np, node("/soc@0/clock-controller@19000000"));
	EXPECT_EQ(args.args[0], 0x43u);
	of_node_put(args.np);
	// Interrupts go through the board's controller like its own nodes'.
	int irq = of_irq_get(dma, 0);
	ASSERT_GT(irq, 0);
	// The specifier maps to SPI 64 on the board's GIC.
	EXPECT_EQ(vesk::irq::spi_of_irq((unsigned)irq), 64u);
	// A fragment targeting an existing node merges its properties.
	EXPECT_EQ(u32_of(kDecon, "vesk,lanes"), 2u);
	EXPECT_EQ(u32_of(kDecon, "vesk,added"), 7u);
}

TEST_F(OfOverlayTest, RemoveRestoresTheBoardAndForgetsTheId)
{
	int id = -1;
	ASSERT_EQ(apply(blob, &id), 0);
	// The first application's phandle is kept to show that a second application gets a higher one.
	phandle first = node(kDma)->phandle;
	// A copy of the id is needed because a successful remove clears id to 0.
	int stale = id;
	ASSERT_EQ(of_overlay_remove(&id), 0);
	EXPECT_EQ(id, 0);
	EXPECT_EQ(node("/soc@0/extra"), nullptr);
	EXPECT_EQ(node(kDma), nullptr);
	EXPECT_EQ(u32_of(kDecon, "vesk,lanes"), 4u);
	EXPECT_FALSE(of_property_present(node(kDecon), "vesk,added"));
	// Removing with an id that is no longer applied fails with -ENODEV.
	EXPECT_EQ(of_overlay_remove(&stale), -ENODEV);

	// Applied again: a new id, and phandles that never reuse the removed ones.
	ASSERT_EQ(apply(blob, &id), 0);
	EXPECT_GT(id, stale);
	EXPECT_GT(node(kDma)->phandle, first);
	// remove_all takes off every applied overlay and restores the board's lanes value of 4.
	EXPECT_EQ(of_overlay_remove_all(), 0);
	EXPECT_EQ(node("/soc@0/extra"), nullptr);
	EXPECT_EQ(u32_of(kDecon, "vesk,lanes"), 4u);
}

TEST_F(OfOverlayTest, PopulateUnderAParentAndDestroyBeforeRemoval)
{
	int id = -1;
	ASSERT_EQ(apply(blob, &id), 0);
	// A plain platform device serves as the parent for the devices made from the overlay's nodes.
	platform_device *root = platform_device_register_simple("overlay-root", PLATFORM_DEVID_NONE, nullptr, 0);
	ASSERT_FALSE(IS_ERR(root));
	device_node *bus = of_find_node_by_path("/soc@0/extra");
	// Passing the overlay's bus node as the root and &root->dev as the parent places the created
	// devices under root rather than at the top of the platform bus.
	ASSERT_EQ(of_platform_populate(bus, nullptr, nullptr, &root->dev), 0);
	EXPECT_TRUE(of_node_check_flag(bus, OF_POPULATED_BUS));

	platform_device *user = of_find_device_by_node(node(kUser));
	ASSERT_NE(user, nullptr);
	EXPECT_EQ(user->dev.parent, &root->dev);
	// A node without reg is named by its path with ':' separators, while a node with reg is named
	// "address.name", as the dma name shows.
	EXPECT_STREQ(dev_name(&user->dev), "soc@0:extra:user");
	// of_find_device_by_node takes a device reference, and put_device drops it.
	put_device(&user->dev);
	platform_device *dma = of_find_device_by_node(node(kDma));
	ASSERT_NE(dma, nullptr);
	EXPECT_STREQ(dev_name(&dma->dev), "1a2e0000.dma-controller");
	put_device(&dma->dev);

	// Nodes with devices on them cannot go.
	EXPECT_EQ(of_overlay_remove(&id), -EBUSY);
	EXPECT_NE(node(kUser), nullptr);

	// The children are destroyed in reverse order of creation, and the flag that populate set on
	// the bus is cleared afterwards.
	device_for_each_child_reverse(&root->dev, nullptr, of_platform_device_destroy);
	of_node_clear_flag(bus, OF_POPULATED_BUS);
	EXPECT_EQ(of_find_device_by_node(node(kUser)), nullptr);
	platform_device_unregister(root);
	// This drops the reference taken by of_find_node_by_path; only once the devices and this
	// reference are gone does the removal succeed.
	of_node_put(bus);
	EXPECT_EQ(of_overlay_remove(&id), 0);
	EXPECT_EQ(node(kUser), nullptr);
}

TEST_F(OfOverlayTest, BadOverlaysLeaveTheTreeUntouched)
{
	// Zeroing the first byte breaks the blob's magic number, and the truncated copy keeps only the
	// first half of the blob.
	std::vector<char> garbage(blob.begin(), blob.end());
	garbage[0] = 0;
	std::vector<char> truncated(blob.begin(), blob.begin() + (long)blob.size() / 2);
	struct Case {
		const char *what;
		std::vector<char> b;
	};
	const Case cases[] = {
		{"bad magic", garbage},
		{"truncated", truncated},
		{"missing target", read_blob("variant-overlay-bad.dtbo")},
		{"unknown label", read_blob("variant-overlay-label.dtbo")},
	};
	// Each bad blob must fail with -EINVAL and leave id at its preset -1.
	for (const auto &c : cases) {
		int id = -1;
		EXPECT_EQ(apply(c.b, &id), -EINVAL) << c.what;
		EXPECT_EQ(id, -1) << c.what;
	}
	// No partial node from a failed apply survives, and no overlay is left recorded.
	EXPECT_EQ(node("/soc@0/early"), nullptr);
	EXPECT_EQ(node("/soc@0/orphan"), nullptr);
	EXPECT_TRUE(vesk::of::tree().overlays.empty());
}

// A notifier sees each fragment's target before and after every change; an
// error before an apply refuses the whole overlay.
struct OverlayWatch {
	// nb must stay the first member, because call casts the notifier_block pointer back to
	// OverlayWatch.
	struct notifier_block nb = {};
	// Each entry holds the action and the path of the fragment's target.
	std::vector<std::pair<unsigned long, std::string>> seen;
	// This errno is returned from PRE_APPLY; 0 lets the apply go ahead.
	int refuse_apply = 0;

	static int call(struct notifier_block *nb, unsigned long action, void *data)
	{
		auto *w = reinterpret_cast<OverlayWatch *>(nb);
		auto *nd = static_cast<struct of_overlay_notify_data *>(data);
		w->seen.emplace_back(action, vesk_of_node_path(nd->target));
		// notifier_from_errno(0) gives NOTIFY_OK, and a nonzero errno gives a stopping value;
		// every other action always answers NOTIFY_OK, so only an apply can be refused.
		return action == OF_OVERLAY_PRE_APPLY ? notifier_from_errno(w->refuse_apply) : NOTIFY_OK;
	}
};

TEST_F(OfOverlayTest, NotifiersSeeEachTargetAndCanRefuseAnApply)
{
	OverlayWatch w;
	w.nb.notifier_call = OverlayWatch::call;
	ASSERT_EQ(of_overlay_notifier_register(&w.nb), 0);

	w.refuse_apply = -EBUSY;
	int id = -1;
	EXPECT_EQ(apply(blob, &id), -EBUSY);
	EXPECT_EQ(id, -1);
	EXPECT_EQ(node("/soc@0/extra"), nullptr);
	EXPECT_EQ(u32_of(kDecon, "vesk,lanes"), 4u);
	EXPECT_TRUE(vesk::of::tree().overlays.empty());
	using Seen = std::vector<std::pair<unsigned long, std::string>>;
	// The refusal comes at the first fragment's PRE_APPLY on "/soc@0", so the second target is
	// never notified and nothing changes.
	EXPECT_EQ(w.seen, (Seen{{OF_OVERLAY_PRE_APPLY, "/soc@0"}}));

	w.refuse_apply = 0;
	w.seen.clear();
	ASSERT_EQ(apply(blob, &id), 0);
	ASSERT_EQ(of_overlay_remove(&id), 0);
	// Each phase visits every target, "/soc@0" and then kDecon, before the next phase starts.
	EXPECT_EQ(w.seen, (Seen{{OF_OVERLAY_PRE_APPLY, "/soc@0"},
				{OF_OVERLAY_PRE_APPLY, kDecon},
				{OF_OVERLAY_POST_APPLY, "/soc@0"},
				{OF_OVERLAY_POST_APPLY, kDecon},
				{OF_OVERLAY_PRE_REMOVE, "/soc@0"},
				{OF_OVERLAY_PRE_REMOVE, kDecon},
				{OF_OVERLAY_POST_REMOVE, "/soc@0"},
				{OF_OVERLAY_POST_REMOVE, kDecon}}));
	// w lives on the stack, so it must be unregistered before the test returns.
	EXPECT_EQ(of_overlay_notifier_unregister(&w.nb), 0);
}

} // namespace
