// SPI: controllers and devices from the tree, driver matching, spi_setup's
// checks, messages as the chip sees them on the wire (chip select, bytes,
// clock rate, word size), runtime PM around each message, and the faults of
// the controller a driver sees. Also the clock tree the controller runs on.
#include <linux/clk.h>
#include <linux/delay.h>
#include <linux/of.h>
#include <linux/pm_runtime.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/timekeeping.h>

#include "handset_fixture.h"
#include "model_registry.h"
#include "spi/exynos_spi.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using vesk::handset::BoardNode;

// A chip that records each selection's bytes and answers from a script.
struct EchoChip : vesk::hw::Model, vesk::hw::SpiPeer {
	explicit EchoChip(std::string name) : vesk::hw::Model(std::move(name)) {}
	// Each selection records its mode, starts a new frame and restarts the reply script.
	void spi_select(unsigned mode, unsigned) override
	{
		modes.push_back(mode);
		frames.emplace_back();
		pos = 0;
	}
	void spi_deselect() override { selected = false; }
	uint8_t spi_exchange(uint8_t mosi) override
	{
		// Bytes clocked with no selection yet go into a frame of their own.
		if (frames.empty())
			frames.emplace_back();
		frames.back().push_back(mosi);
		// Answers from the script, then 0xa5 once it runs out; the message test checks that filler
		// at rx[6].
		return pos < reply.size() ? reply[pos++] : 0xa5;
	}
	std::vector<std::vector<uint8_t>> frames;
	std::vector<uint8_t> reply;
	std::vector<unsigned> modes;
	size_t pos = 0;
	bool selected = false;
};

// Board nodes with this compatible become EchoChip models named after the node.
const vesk::handset::RegisterModel echo("vesk,test-spi-echo", [](const BoardNode &node, vesk::hw::ModelContext &) {
	return std::make_unique<EchoChip>(node.name);
});

// Names of every device on the SPI bus, sorted so comparisons do not depend on registration order.
std::vector<std::string> spi_devices()
{
	std::vector<std::string> names;
	bus_for_each_dev(&spi_bus_type, nullptr, &names, [](struct device *dev, void *data) {
		static_cast<std::vector<std::string> *>(data)->push_back(dev_name(dev));
		return 0;
	});
	std::sort(names.begin(), names.end());
	return names;
}

class SpiBoard : public vesk::test::HandsetTest {
protected:
	std::string board_dtb() const override { return VESK_TEST_DTB_DIR "/spi-board.dtb"; }
	void SetUp() override
	{
		HandsetTest::SetUp();
		boot();
		// Heap buffers for transfers: a buffer on the stack gets reported, as the last tests show.
		tx = static_cast<uint8_t *>(kzalloc(64, GFP_KERNEL));
		rx = static_cast<uint8_t *>(kzalloc(64, GFP_KERNEL));
	}
	void TearDown() override
	{
		kfree(tx);
		kfree(rx);
		HandsetTest::TearDown();
	}
	vesk::hw::ExynosSpi &ctlr_model() { return dynamic_cast<vesk::hw::ExynosSpi &>(*machine().model("spi")); }
	EchoChip &chip() { return dynamic_cast<EchoChip &>(*machine().model("echo@0")); }
	// Drops the lookup's reference at once. The pointer stays valid while spi3.0 stays registered.
	struct spi_device *device()
	{
		struct device *dev = bus_find_device_by_name(&spi_bus_type, nullptr, "spi3.0");
		if (dev)
			put_device(dev);
		return dev ? to_spi_device(dev) : nullptr;
	}
	// The controller's parent device, which owns the runtime PM state and the clocks.
	struct device *ctlr_parent() { return device()->controller->dev.parent; }
	uint8_t *tx = nullptr, *rx = nullptr;
};

TEST_F(SpiBoard, ControllersGiveBusesAndTheirChildrenDevices)
{
	// Bus 3 by its alias; the child past the chip selects gets no device.
	EXPECT_EQ(spi_devices(), (std::vector<std::string>{"spi3.0"}));
	// The tree's second child asks for chip select 1, but the controller has only one, so it gets
	// no device.
	EXPECT_FALSE(log_matching("spi3: cs1 >= max 1").empty());
	struct spi_device *spi = device();
	ASSERT_NE(spi, nullptr);
	EXPECT_STREQ(spi->modalias, "test-spi-echo");
	EXPECT_EQ(spi->mode, (u32)SPI_MODE_3);
	EXPECT_EQ(spi->max_speed_hz, 1000000u);
	EXPECT_EQ(spi->bits_per_word, 8);
	EXPECT_STREQ(dev_name(spi->dev.parent), "spi3");
}

// Driver matching, by compatible, id table or the device's name.
std::vector<std::string> probed;
// Only its address is used, as the OF table's match data.
const int of_data = 1;

int test_probe(struct spi_device *spi)
{
	probed.push_back(dev_name(&spi->dev));
	return 0;
}

struct MatchCase {
	const char *what;
	const char *compatible;
	const char *id;
	const char *driver_name;
	const void *data;
	bool binds;
};

class SpiMatch : public SpiBoard, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(SpiMatch, BindsAsTheKernelMatches)
{
	const MatchCase &c = GetParam();
	probed.clear();
	// The tables live on the stack for one case. Registering binds spi3.0 synchronously, and
	// spi_unregister_driver unbinds it before they go out of scope.
	struct of_device_id of_table[2] = {};
	struct spi_device_id id_table[2] = {};
	struct spi_driver drv = {};
	drv.probe = test_probe;
	drv.driver.name = c.driver_name;
	if (c.compatible) {
		snprintf(of_table[0].compatible, sizeof(of_table[0].compatible), "%s", c.compatible);
		of_table[0].data = &of_data;
		drv.driver.of_match_table = of_table;
	}
	if (c.id) {
		snprintf(id_table[0].name, sizeof(id_table[0].name), "%s", c.id);
		// This value comes back from spi_get_device_match_data as the pointer (const void *)7 when
		// the id table matches.
		id_table[0].driver_data = 7;
		drv.id_table = id_table;
	}
	ASSERT_EQ(__spi_register_driver(nullptr, &drv), 0);
	EXPECT_EQ(probed, c.binds ? std::vector<std::string>{"spi3.0"} : std::vector<std::string>{});
	if (c.binds) {
		EXPECT_EQ(spi_get_device_match_data(device()), c.data);
	}
	spi_unregister_driver(&drv);
	EXPECT_EQ(device()->dev.driver, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
	Tables, SpiMatch,
	::testing::Values(MatchCase{"of_table", "vesk,test-spi-echo", nullptr, "drv", &of_data, true},
			  MatchCase{"id_table", nullptr, "test-spi-echo", "drv", (const void *)7, true},
			  MatchCase{"driver_name", nullptr, nullptr, "test-spi-echo", nullptr, true},
			  MatchCase{"id_table_wins_over_name", nullptr, "other", "test-spi-echo", nullptr, false},
			  MatchCase{"no_match", "vesk,other", "other", "drv", nullptr, false}),
	[](const auto &info) { return std::string(info.param.what); });

TEST_F(SpiBoard, SetupRefusesModesAndWordSizesTheControllerLacks)
{
	struct spi_device *spi = device();
	struct Case {
		u32 mode;
		u8 bits;
		int expect;
	};
	// 8, 16 and 32 bits pass; 12 and 33 do not. LSB-first and 3-wire are refused.
	for (const Case &c : {Case{SPI_MODE_3, 8, 0}, Case{SPI_MODE_0 | SPI_CS_HIGH, 16, 0},
			      Case{SPI_MODE_3, 32, 0}, Case{SPI_MODE_3 | SPI_LSB_FIRST, 8, -EINVAL},
			      Case{SPI_MODE_3 | SPI_3WIRE, 8, -EINVAL}, Case{SPI_MODE_3, 12, -EINVAL},
			      Case{SPI_MODE_3, 33, -EINVAL}}) {
		spi->mode = c.mode;
		spi->bits_per_word = c.bits;
		EXPECT_EQ(spi_setup(spi), c.expect) << c.mode << " " << (int)c.bits;
	}
	// The core logs refused mode bits in hex: 8 is SPI_LSB_FIRST and 10 is SPI_3WIRE.
	EXPECT_FALSE(log_matching("spi3.0: setup: unsupported mode bits 8").empty());
	EXPECT_FALSE(log_matching("setup: unsupported mode bits 10").empty());
}

TEST_F(SpiBoard, AMessageHoldsChipSelectAndShiftsFullDuplexAtEachTransfersRate)
{
	struct spi_device *spi = device();
	// Six scripted reply bytes against 20 sent, so rx[6] onward gets the 0xa5 filler.
	chip().reply = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
	for (int i = 0; i < 20; i++)
		tx[i] = (uint8_t)(0x80 + i);
	struct spi_transfer x[2] = {};
	x[0].tx_buf = tx;
	x[0].rx_buf = rx;
	x[0].len = 4;
	x[1].tx_buf = tx + 4;
	x[1].rx_buf = rx + 4;
	x[1].len = 16;
	x[1].speed_hz = 500000;
	// 4 bytes × 8 bits at 1 MHz take 32 us, and 16 × 8 at 500 kHz take 256 us: at least 288 us.
	// The upper bound allows for overhead.
	u64 t0 = ktime_get_ns();
	ASSERT_EQ(spi_sync_transfer(spi, x, 2), 0);
	u64 took = ktime_get_ns() - t0;
	// One selection for the whole message, every byte out and back.
	ASSERT_EQ(chip().frames.size(), 1u);
	EXPECT_EQ(chip().frames[0], std::vector<uint8_t>(tx, tx + 20));
	EXPECT_EQ(chip().modes, std::vector<unsigned>{3});
	EXPECT_EQ(std::vector<uint8_t>(rx, rx + 6), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
	EXPECT_EQ(rx[6], 0xa5);
	EXPECT_FALSE(ctlr_model().selected());
	// 4 bytes at 1 MHz and 16 at 500 kHz: 32 + 256 us on the wire.
	EXPECT_EQ(x[0].effective_speed_hz, 1000000u);
	EXPECT_EQ(x[1].effective_speed_hz, 500000u);
	EXPECT_GE(took, 288000u);
	EXPECT_LT(took, 400000u);
	// The controller is left at the rate of the last transfer.
	EXPECT_EQ(ctlr_model().sclk_hz(), 500000u);

	// The device's rate is only its default: a faster transfer keeps its
	// own, and the controller's top rate holds one beyond it.
	x[0].speed_hz = 5000000;
	x[0].len = 2;
	ASSERT_EQ(spi_sync_transfer(spi, x, 1), 0);
	EXPECT_EQ(x[0].effective_speed_hz, 5000000u);
	EXPECT_EQ(ctlr_model().sclk_hz(), 5000000u);
	// Above the controller's maximum, so the rate is clamped to that maximum.
	x[0].speed_hz = 4000000000u;
	ASSERT_EQ(spi_sync_transfer(spi, x, 1), 0);
	EXPECT_EQ(x[0].effective_speed_hz, spi->controller->max_speed_hz);
}

TEST_F(SpiBoard, WideWordsGoMostSignificantByteFirst)
{
	struct spi_device *spi = device();
	spi->bits_per_word = 16;
	ASSERT_EQ(spi_setup(spi), 0);
	chip().reply = {0xab, 0xcd};
	u16 *words = reinterpret_cast<u16 *>(tx);
	// These u16 values sit little-endian in memory, yet the wire must carry 0x12 0x34 0x56 0x78.
	words[0] = 0x1234;
	words[1] = 0x5678;
	struct spi_transfer x = {};
	x.tx_buf = tx;
	x.rx_buf = rx;
	x.len = 4;
	ASSERT_EQ(spi_sync_transfer(spi, &x, 1), 0);
	EXPECT_EQ(chip().frames.back(), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
	EXPECT_EQ(reinterpret_cast<u16 *>(rx)[0], 0xabcd);
	// A length that is not whole words is refused before anything moves.
	x.len = 3;
	EXPECT_EQ(spi_sync_transfer(spi, &x, 1), -EINVAL);
	EXPECT_EQ(chip().frames.size(), 1u);
	x.len = 2;
	x.bits_per_word = 12;
	EXPECT_EQ(spi_sync_transfer(spi, &x, 1), -EINVAL);
}

TEST_F(SpiBoard, TheCoreResumesTheControllerForEachMessageAndItAutosuspends)
{
	struct spi_device *spi = device();
	struct device *parent = ctlr_parent();
	// Idle since probe: suspended after 2 s, clocks off.
	msleep(2100);
	EXPECT_TRUE(pm_runtime_status_suspended(parent));
	EXPECT_FALSE(ctlr_model().powered());
	unsigned ups = ctlr_model().power_ups();
	struct spi_transfer x = {};
	x.tx_buf = tx;
	x.len = 2;
	ASSERT_EQ(spi_sync_transfer(spi, &x, 1), 0);
	EXPECT_EQ(ctlr_model().power_ups(), ups + 1);
	EXPECT_TRUE(pm_runtime_active(parent));
	// The idle timer restarts with each message: still active at 1.9 s, suspended by 2.1 s.
	msleep(1900);
	EXPECT_TRUE(pm_runtime_active(parent));
	msleep(200);
	EXPECT_TRUE(pm_runtime_status_suspended(parent));

	// A controller that cannot be resumed fails the message without touching the bus.
	pm_runtime_disable(parent);
	size_t frames = chip().frames.size();
	EXPECT_EQ(spi_sync_transfer(spi, &x, 1), -EACCES);
	EXPECT_FALSE(log_matching("spi3: Failed to power device: -13").empty());
	EXPECT_EQ(chip().frames.size(), frames);
	pm_runtime_enable(parent);
	EXPECT_EQ(spi_sync_transfer(spi, &x, 1), 0);
}

TEST_F(SpiBoard, AStalledControllerFailsTheTransfer)
{
	struct spi_device *spi = device();
	ASSERT_EQ(machine().set_knob({"spi", "stalls", "1"}), "");
	struct spi_transfer x = {};
	x.tx_buf = tx;
	x.len = 20;
	EXPECT_EQ(spi_sync_transfer(spi, &x, 1), -EIO);
	// The stall is reported at word 0 of 20, and chip select is still released.
	EXPECT_FALSE(log_matching("transfer stalled after 0 of 20 words").empty());
	EXPECT_FALSE(log_matching("spi3.0: SPI transfer failed: -5").empty());
	EXPECT_FALSE(ctlr_model().selected());
	ASSERT_EQ(machine().set_knob({"spi", "stalls", "0"}), "");
	EXPECT_EQ(spi_sync_transfer(spi, &x, 1), 0);
}

TEST_F(SpiBoard, AfterASleepTheControllerStallsForAWhile)
{
	struct spi_device *spi = device();
	ASSERT_EQ(machine().set_knob({"spi", "stalls_after_resume_ms", "500"}), "");
	struct spi_transfer x = {};
	x.tx_buf = tx;
	x.len = 4;
	ASSERT_EQ(spi_sync_transfer(spi, &x, 1), 0); // active when the system sleeps
	unsigned ups = ctlr_model().power_ups();
	// The controller was active when the system slept, so resume powers it up once more. For 500
	// ms after that, transfers fail.
	ASSERT_EQ(sleep(100), 0);
	EXPECT_EQ(ctlr_model().power_ups(), ups + 1);
	EXPECT_EQ(spi_sync_transfer(spi, &x, 1), -EIO);
	msleep(500);
	EXPECT_EQ(spi_sync_transfer(spi, &x, 1), 0);
}

TEST_F(SpiBoard, ABufferOnTheCallersStackIsReported)
{
	uint8_t on_stack[4] = {1, 2, 3, 4};
	struct spi_transfer x = {};
	x.tx_buf = on_stack;
	x.len = 4;
	EXPECT_EQ(spi_sync_transfer(device(), &x, 1), 0);
	// Exactly one report comes from the on-stack buffer, yet the transfer itself still succeeds.
	auto bugs = take_bugs("spi");
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_NE(bugs[0].text.find("spi3.0: transfer buffer on the stack of"), std::string::npos);
}

TEST_F(SpiBoard, ControllerClocksEnableTheirAncestors)
{
	struct device *parent = ctlr_parent();
	struct clk *pclk = devm_clk_get(parent, "spi");
	struct clk *sclk = devm_clk_get(parent, "spi_busclk0");
	ASSERT_FALSE(IS_ERR(pclk));
	ASSERT_FALSE(IS_ERR(sclk));
	std::vector<std::string> chain;
	for (struct clk *c = sclk; c; c = clk_get_parent(c))
		chain.push_back(std::string(__clk_get_name(c)) + " " + std::to_string(clk_get_rate(c)));
	// 400 MHz from the PLL, halved to 200 MHz, halved again to 100 MHz, then passed on by the
	// gate.
	EXPECT_EQ(chain, (std::vector<std::string>{"gout_peric0_spi_sclk 100000000", "dout_peric0_ip 100000000",
						   "dout_shared0_div2 200000000", "pll_shared0 400000000"}));
	EXPECT_STREQ(__clk_get_name(pclk), "gout_peric0_spi_pclk");
	msleep(2100); // both controllers idle: every clock off
	// Three parents up from sclk is pll_shared0, the top of the chain above.
	struct clk *root = clk_get_parent(clk_get_parent(clk_get_parent(sclk)));
	EXPECT_FALSE(__clk_is_enabled(sclk));
	EXPECT_FALSE(__clk_is_enabled(root));
	// Enabling the gate enables every clock above it. The separate pclk gate stays off, and
	// disabling sclk turns the PLL off again.
	ASSERT_EQ(clk_prepare_enable(sclk), 0);
	EXPECT_TRUE(__clk_is_enabled(root));
	EXPECT_FALSE(__clk_is_enabled(pclk));
	clk_disable_unprepare(sclk);
	EXPECT_FALSE(__clk_is_enabled(root));
}

} // namespace
