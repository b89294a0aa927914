// The board wiring: a model attached by compatible answers the kernel's MMIO
// at the node's address, drives its interrupt line, takes knobs and reaches
// DMA memory.
#include <linux/dma-mapping.h>
#include <linux/io.h>

#include "fs/user.h"
#include "machine.h"
#include "model_registry.h"
#include "options.h"

#include "support/register_block.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using namespace vesk;
using namespace vesk::handset;

// A tiny controller: writing START fetches a word by DMA from ADDR, stores
// it in DATA and raises its interrupt 1 us later; STATUS bit 0 is W1C.
class Fetcher : public hw::Model {
public:
	// The model's name is the node name up to '@', so "fetcher@12340000" becomes "fetcher", the
	// name that set_knob addresses below; the "stuck" knob writes straight into stuck_.
	Fetcher(const BoardNode &node, hw::ModelContext &ctx)
		: Model(node.name.substr(0, node.name.find('@'))), ctx_(ctx)
	{
		knobs().define("stuck", &stuck_);
	}
	// Only index 0 exists: the node has a single register block and a single interrupt.
	hw::MmioDevice *mmio(size_t i) override { return i == 0 ? &regs_ : nullptr; }
	hw::IrqLine *irq(size_t i) override { return i == 0 ? &irq_ : nullptr; }

private:
	// When stuck_ is set, START does nothing, so no interrupt follows. A failed DMA read is
	// reported to the checker, and the completion is still scheduled with word 0.
	void start()
	{
		if (stuck_)
			return;
		uint32_t word = 0;
		if (!ctx_.memory.read32(regs_.value(0x8), word))
			regs_.report("fetch from unmapped address");
		// The word is captured by value because the completion runs later. DATA is filled and
		// STATUS bit 0 is set before the line rises, so a handler reading on the interrupt sees
		// both.
		ctx_.clock.schedule_in(1000, [this, word] {
			regs_.value(0xc) = word;
			regs_.value(0x4) |= 1;
			irq_.raise();
		});
	}

	hw::ModelContext &ctx_;
	bool stuck_ = false;
	hw::IrqLine irq_;
	// The block spans 0x100 bytes, the same size as the node's register window. DATA is read-only
	// in every bit, and violations go to the machine's checker.
	hw::RegisterBlock regs_{
		"fetcher",
		0x100,
		{
			{.name = "START", .offset = 0x0, .post_write = [this](hw::Register &, uint32_t v) {
				 // Only bit 0 of START starts a fetch.
				 if (v & 1)
					 start();
			 }},
			{.name = "STATUS", .offset = 0x4, .w1c = 1, .post_write = [this](hw::Register &r, uint32_t) {
				 // This runs after the W1C update: writing 1 to STATUS clears bit 0 and lowers the
				 // line.
				 if (!(r.value & 1))
					 irq_.lower();
			 }},
			{.name = "ADDR", .offset = 0x8},
			{.name = "DATA", .offset = 0xc, .ro = ~0u},
		},
		&ctx_.checker};
};

// The node lists a "-v2" compatible first, and this registration matches its second entry.
const RegisterModel fetcher_model("vesk,test-fetcher", [](const BoardNode &n, hw::ModelContext &ctx) {
	return std::make_unique<Fetcher>(n, ctx);
});

BoardNode fetcher_node()
{
	// The fields are the compatible list, the node name, one 0x100-byte block named "regs" at
	// 0x12340000, and interrupt 77.
	return {{"vesk,test-fetcher-v2", "vesk,test-fetcher"}, "fetcher@12340000", {{0x12340000, 0x100, "regs"}}, {77}, {}};
}

TEST(Machine, ModelAnswersMmioRaisesItsLineAndFetchesByDma)
{
	Machine m;
	std::vector<std::pair<unsigned, bool>> lines;
	// This records every level change as (line, level), so the test sees the raise and the lower
	// in order.
	m.irq_hook = [&](unsigned spi, bool level) { lines.emplace_back(spi, level); };
	std::string err;
	ASSERT_TRUE(m.attach(fetcher_node(), err)) << err;
	// A node with no matching model still attaches.
	ASSERT_TRUE(m.attach({{"vesk,no-model"}, "other@0", {}, {}, {}}, err));

	dma_addr_t bus;
	struct device *dev = nullptr;
	// The bus address is cast to 32 bits below because ADDR is a 32-bit register.
	auto *buf = static_cast<u32 *>(dma_alloc_coherent(dev, 64, &bus, GFP_KERNEL));
	buf[0] = 0x5eed1234;
	void __iomem *regs = ioremap(0x12340000, 0x100);
	writel((u32)bus, (char __iomem *)regs + 0x8);
	writel(1, regs);
	// Nothing is raised yet, because the completion waits 1000 clock units and the clock has not
	// moved.
	EXPECT_TRUE(lines.empty());
	m.run_for(1000);
	EXPECT_EQ(lines, (std::vector<std::pair<unsigned, bool>>{{77, true}}));
	EXPECT_EQ(readl((char __iomem *)regs + 0xc), 0x5eed1234u);
	writel(1, (char __iomem *)regs + 0x4);
	EXPECT_EQ(lines.back(), std::make_pair(77u, false));
	// Both the raise and the lower are counted.
	EXPECT_EQ(m.irq_changes(), 2u);

	EXPECT_EQ(m.set_knob({"fetcher", "stuck", "1"}), "");
	writel(1, regs);
	// With stuck set, even ten times the fetch delay adds no line change, so the list keeps its
	// two entries.
	m.run_for(10000);
	EXPECT_EQ(lines.size(), 2u);
	EXPECT_EQ(m.set_knob({"fetcher", "stuck", "often"}), "fetcher: bad value for stuck: often");
	// Only fetcher is listed, because the model-less node has no knobs.
	EXPECT_EQ(m.set_knob({"decon", "te_stops", "1"}), "no model decon; the models with knobs: fetcher");

	(void)readl((char __iomem *)regs + 0x20);
	// Offset 0x20 is not in the register table.
	EXPECT_EQ(m.checker().take(), (std::vector<hw::ProtocolViolation>{{"fetcher", "read of unknown register 0x020"}}));
	iounmap(regs);
	dma_free_coherent(dev, 64, buf, bus);
	EXPECT_TRUE(m.kernel().bugs().empty());
}

TEST(Machine, OverlappingBlocksAreRefusedWithTheNodeName)
{
	Machine m;
	std::string err;
	ASSERT_TRUE(m.attach(fetcher_node(), err));
	BoardNode twin = fetcher_node();
	twin.name = "fetcher@12340080";
	twin.regs[0].phys = 0x12340080;
	// 0x12340080 falls inside 0x12340000..0x123400ff, the first block's window.
	EXPECT_FALSE(m.attach(twin, err));
	EXPECT_EQ(err, "fetcher@12340080: registers at 0x12340080 overlap another block (-16)");
}

TEST(Machine, BootPictureIsPlacedInReservedMemory)
{
	Machine m;
	// 1080 × 2280 × 4 = 9,849,600 bytes. A byte written through the returned buffer must show up
	// through memremap of the same physical address.
	auto fb = m.place_reserved_ram("boot fb", 0xf1000000, 1080 * 2280 * 4);
	ASSERT_EQ(fb.size(), 1080u * 2280 * 4);
	fb[4] = 0x7f;
	auto *p = static_cast<u8 *>(memremap(0xf1000000, fb.size(), MEMREMAP_WC));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p[4], 0x7f);
	memunmap(p);
	// Placing memory at an address already placed returns an empty buffer.
	EXPECT_TRUE(m.place_reserved_ram("again", 0xf1000000, 4096).empty());
}

// A mistyped knob names what the model offers, each with what it does; so
// every knob of the board's models carries its help.
TEST(Machine, AMistypedKnobListsTheModelsKnobsWithTheirHelp)
{
	Machine m;
	std::string err;
	ASSERT_TRUE(m.load_board(VESK_BOARD_DTB, err)) << err;
	// The knob is misspelled (fw_boot_fail against fw_boot_fails), so the reply lists each knob of
	// the codec with its help text.
	EXPECT_EQ(m.set_knob({"codec@12c30000", "fw_boot_fail", "1"}),
		  "codec@12c30000: no knob fw_boot_fail; its knobs:\n"
		  "  fw_boot_fails      the firmware never reports that it booted\n"
		  "  hw_version         what the hardware-version register (0xF028) reads\n"
		  "  no_irq             the interrupt line never rises\n"
		  "  seq_header_error   sequence-header commands end with an error status\n"
		  "  window_start_only  the firmware refuses to boot from a base other than the window start\n");
	for (const auto &model : m.models())
		for (const auto &knob : model->knobs().names())
			EXPECT_NE(model->knobs().help(knob), "") << model->name() << "." << knob;
	// "codec" is not a model name: this model keeps the "@address" part, unlike fetcher.
	std::string unknown = m.set_knob({"codec", "no_irq", "1"});
	// rfind(prefix, 0) == 0 checks that the reply starts with the prefix.
	EXPECT_EQ(unknown.rfind("no model codec; the models with knobs: ", 0), 0u) << unknown;
	EXPECT_NE(unknown.find("codec@12c30000"), std::string::npos) << unknown;
}

TEST(Options, CommandLineTable)
{
	struct Case {
		std::vector<std::string> args;
		const char *error;
	};
	// The first case is a full valid command line. Each other case fails with its own message;
	// "--shake" alone is accepted, but "--shake=1" is refused.
	const Case cases[] = {
		{{"--dtb", "b.dtb", "--seed=7", "--for", "0.5", "--set", "decon0.te_stops=1", "--set",
		  "dp.aux_nack=3", "--scenario", "idle", "--firmware", "/fw", "--shake"},
		 ""},
		{{"--shake=1"}, "unknown option --shake=1"},
		{{"--for", "-1"}, "bad duration -1"},
		{{"--seed", "x"}, "bad seed x"},
		{{"--set", "te_stops=1"}, "--set wants MODEL.KNOB=VALUE, not te_stops=1"},
		{{"--scenario", "nap"}, "no scenario nap"},
		{{"--dtb"}, "--dtb needs a value"},
		{{"--fast"}, "unknown option --fast"},
	};
	for (const auto &c : cases) {
		Options o;
		EXPECT_EQ(parse_options(c.args, o), c.error) << c.args[0];
	}
	Options o;
	ASSERT_EQ(parse_options(cases[0].args, o), "");
	EXPECT_EQ(o.dtb, "b.dtb");
	EXPECT_EQ(o.seed, 7u);
	EXPECT_TRUE(o.shake);
	EXPECT_FALSE(Options{}.shake);
	// The value "0.5" is seconds: 0.5 × 10⁹ = 500,000,000 ns.
	EXPECT_EQ(o.for_ns, 500'000'000u);
	// The two --set options are kept in order, and "dp.aux_nack=3" splits at the dot and the '='.
	ASSERT_EQ(o.knobs.size(), 2u);
	EXPECT_EQ(o.knobs[1].model, "dp");
	EXPECT_EQ(o.knobs[1].knob, "aux_nack");
	EXPECT_EQ(o.knobs[1].value, "3");
	EXPECT_EQ(o.firmware_dir, "/fw");
}

} // namespace

namespace {
TEST(Machine, TheCommandLineIsProcCmdline)
{
	vesk::KernelConfig config;
	config.cmdline = "console=ttySAC0,115200 vesk.nosleep";
	vesk::handset::Machine m(config);
	// The configured command line reads back with a trailing newline.
	EXPECT_EQ(vesk::User().read_file("/proc/cmdline"), "console=ttySAC0,115200 vesk.nosleep\n");
}
} // namespace
