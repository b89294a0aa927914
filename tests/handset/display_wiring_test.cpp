// DECON0 and its panel on the handset: attached by compatible, answering the
// kernel's MMIO, raising the frame interrupt and showing the boot picture.
#include <linux/io.h>

#include "machine.h"
#include "wiring/display.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using namespace vesk;
using namespace vesk::handset;

BoardNode decon0_node()
{
	// This is the DECON0 node alone: compatible, node name, three named register windows, SPI 193
	// and an empty final list.
	return {{"samsung,exynos9820-decon-handover"},
		"decon@19030000",
		{{0x19030000, 0x10000, "decon"},
		 {0x19070000, 0x1000, "idma-gf0"},
		 {0x19080000, 0x100, "dsim"}},
		{193},
		{}};
}

TEST(DisplayWiring, Decon0RunsTheBootPictureOnTheKernelClock)
{
	Machine m;
	std::vector<std::pair<unsigned, bool>> lines;
	// The hook records every level change of every SPI the models drive, in order.
	m.irq_hook = [&](unsigned spi, bool level) { lines.emplace_back(spi, level); };
	std::string err;
	ASSERT_TRUE(m.attach(decon0_node(), err)) << err;
	auto *out = dynamic_cast<DisplayOutput *>(m.model("decon0"));
	ASSERT_NE(out, nullptr);
	uint32_t corner = out->panel().shown_picture().pixel(0, 0);
	EXPECT_EQ(corner, 0xffffffu) << "the panel already shows the boot picture";

	void __iomem *decon = ioremap(0x19030000, 0x10000);
	void __iomem *idma = ioremap(0x19070000, 0x1000);
	EXPECT_EQ(readl(decon), 0x133u);
	EXPECT_EQ(readl((char __iomem *)idma + 0x40), 0xf1000000u);
	// After 17 ms exactly one frame has started, and its interrupt has been raised once.
	m.run_for(17'000'000);
	EXPECT_EQ(out->frames_started(), 1u);
	EXPECT_EQ(lines, (std::vector<std::pair<unsigned, bool>>{{193, true}}));
	writel(0x1000, (char __iomem *)decon + 0x4c);
	EXPECT_EQ(lines.back(), std::make_pair(193u, false));

	// With te_stops set, no further frame starts over 100 ms and the panel keeps the same corner
	// pixel.
	EXPECT_EQ(m.set_knob({"decon0", "te_stops", "1"}), "");
	m.run_for(100'000'000);
	EXPECT_EQ(out->frames_started(), 1u);
	EXPECT_EQ(out->panel().shown_picture().pixel(0, 0), corner);
	iounmap(idma);
	iounmap(decon);
	EXPECT_EQ(m.problems(), 0u);
}

} // namespace
