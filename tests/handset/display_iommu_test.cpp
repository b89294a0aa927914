// DECON0 fetches through its System MMU on the handset: the boot picture
// stays at its address, mapped one to one before the kernel turns the MMU on.
#include <linux/iommu.h>
#include <linux/of.h>
#include <linux/of_platform.h>
#include <linux/platform_device.h>

#include "machine.h"
#include "sysmmu/sysmmu.h"
#include "wiring/display.h"

#include <gtest/gtest.h>

namespace {

using namespace vesk;
using namespace vesk::handset;

TEST(DisplayIommu, BootPictureKeepsItsAddressBehindTheSysMmu)
{
	Machine m;
	std::string err;
	// The board is loaded but not booted, so the models run as the bootloader leaves them.
	ASSERT_TRUE(m.load_board(VESK_BOARD_DTB, err)) << err;
	auto *mmu = dynamic_cast<hw::SysMmu *>(m.model("sysmmu@19090000"));
	auto *out = dynamic_cast<DisplayOutput *>(m.model("decon0"));
	ASSERT_TRUE(mmu && out);
	EXPECT_FALSE(mmu->enabled()) << "the bootloader scans out untranslated";
	// This runs 17 ms of machine time (run_for counts ns) with the MMU off, and the picture must
	// already be fetched.
	m.run_for(17'000'000);
	uint64_t fetched = out->buffer_fetches();
	EXPECT_GT(fetched, 0u);

	ASSERT_EQ(m.boot(), 0);
	EXPECT_TRUE(mmu->enabled());
	device_node *np = of_find_node_by_path("/soc@0/decon@19030000");
	struct platform_device *pdev = of_find_device_by_node(np);
	of_node_put(np);
	ASSERT_NE(pdev, nullptr);
	struct iommu_domain *domain = iommu_get_domain_for_dev(&pdev->dev);
	ASSERT_NE(domain, nullptr);
	// This checks the first and last 4-byte word of the boot picture; each IOVA must translate to
	// the same physical address.
	for (uint64_t off : {uint64_t(0), BOOT_PICTURE_BYTES - 4})
		EXPECT_EQ(iommu_iova_to_phys(domain, BOOT_PICTURE_ADDR + off), BOOT_PICTURE_ADDR + off);
	put_device(&pdev->dev);

	m.run_for(34'000'000);
	EXPECT_GT(out->buffer_fetches(), fetched);
	// Fetches continued after the MMU was enabled, and none of them faulted.
	EXPECT_EQ(mmu->faults(), 0u);
	EXPECT_TRUE(m.checker().take().empty());
	EXPECT_EQ(m.problems(), 0u);
}

} // namespace
