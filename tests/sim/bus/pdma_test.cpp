// dmaengine on PDMA0: the kernel image's PL330 driver binds to the PrimeCell
// an overlay adds, hands out the channel of a peripheral request through the
// tree's "dmas", runs cyclic transfers paced by the peripheral with period
// callbacks from a bottom half, reports the residue and stops on terminate.
#include <linux/amba/bus.h>
#include <linux/dma-mapping.h>
#include <linux/dmaengine.h>
#include <linux/of.h>
#include <linux/of_platform.h>
#include <linux/platform_device.h>
#include <linux/sched.h>

#include "handset_fixture.h"
#include "wiring/pdma.h"

#include "cmu/cmu_cam.h"
#include "pl330/pl330.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace vesk::test {
namespace {

constexpr unsigned REQ = 0x1c;
constexpr uint32_t FIFO = 0x130b5818;

struct Periods {
	int count = 0;
	int outside_bh = 0;
};

void period_done(void *arg)
{
	auto *p = static_cast<Periods *>(arg);
	p->count++;
	if (!in_interrupt())
		p->outside_bh++;
}

class PdmaTest : public HandsetTest {
protected:
	hw::Pl330 *pdma = nullptr;
	hw::CmuCam *cmu = nullptr;
	platform_device *root = nullptr, *client = nullptr;
	device_node *container = nullptr;
	int ovcs = -1;
	std::vector<uint8_t> taken;
	size_t room = 0; // words the peripheral still takes

	void SetUp() override
	{
		HandsetTest::SetUp();
		boot();
		pdma = handset::pdma0(machine());
		ASSERT_NE(pdma, nullptr);
		cmu = dynamic_cast<hw::CmuCam *>(machine().model("clock-controller@1a000000"));
		ASSERT_NE(cmu, nullptr);
		pdma->connect(REQ, {.write =
					    [this](uint64_t addr, std::span<const uint8_t> d) {
						    EXPECT_EQ(addr, FIFO);
						    taken.insert(taken.end(), d.begin(), d.end());
						    room -= std::min(room, d.size() / 4);
						    if (!room)
							    pdma->set_request(REQ, false);
					    },
				    .read = {}});
		std::ifstream in(VESK_TEST_DTB_DIR "/pdma-client.dtbo", std::ios::binary);
		std::vector<char> blob{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
		ASSERT_EQ(of_overlay_fdt_apply(blob.data(), (u32)blob.size(), &ovcs, nullptr), 0);
		container = of_find_node_by_path("/soc@0/dma-test");
		root = platform_device_register_simple("dma-test-root", PLATFORM_DEVID_NONE, nullptr, 0);
		ASSERT_EQ(of_platform_populate(container, nullptr, nullptr, &root->dev), 0);
		device_node *np = of_get_child_by_name(container, "client");
		client = of_find_device_by_node(np);
		of_node_put(np);
		ASSERT_NE(client, nullptr);
		put_device(&client->dev);
	}
	void TearDown() override
	{
		if (root) {
			device_for_each_child_reverse(&root->dev, nullptr, of_platform_device_destroy);
			of_node_clear_flag(container, OF_POPULATED_BUS);
			platform_device_unregister(root);
			EXPECT_FALSE(cmu->gate_on(0x43));
		}
		of_node_put(container);
		if (ovcs >= 0) {
			EXPECT_EQ(of_overlay_remove(&ovcs), 0);
		}
		HandsetTest::TearDown();
	}
	void give(size_t words)
	{
		room = words;
		pdma->set_request(REQ, true);
		machine().run_for(1'000'000);
	}
	struct dma_chan *channel()
	{
		struct dma_chan *chan = dma_request_chan(&client->dev, "tx");
		EXPECT_FALSE(IS_ERR(chan)) << PTR_ERR(chan);
		struct dma_slave_config cfg = {};
		cfg.direction = DMA_MEM_TO_DEV;
		cfg.dst_addr = FIFO;
		cfg.dst_addr_width = DMA_SLAVE_BUSWIDTH_4_BYTES;
		cfg.dst_maxburst = 2;
		EXPECT_EQ(dmaengine_slave_config(chan, &cfg), 0);
		return chan;
	}
};

TEST_F(PdmaTest, ACyclicTransferFollowsThePeripheralAndReportsEachPeriod)
{
	// Bound as a PrimeCell with its bus clock on.
	device *dev = bus_find_device_by_name(&amba_bustype, nullptr, "1a2e0000.dma-controller");
	ASSERT_NE(dev, nullptr);
	EXPECT_NE(dev->driver, nullptr);
	put_device(dev);
	EXPECT_TRUE(cmu->gate_on(0x43));
	EXPECT_TRUE(log_has("dma-pl330 1a2e0000.dma-controller: Loaded driver for PL330 DMAC-241330"));

	struct dma_chan *chan = channel();
	dma_addr_t buf_dma;
	auto *buf = static_cast<uint8_t *>(dma_alloc_coherent(&client->dev, 256, &buf_dma, GFP_KERNEL));
	for (int i = 0; i < 256; i++)
		buf[i] = (uint8_t)(i * 7);
	Periods periods;
	struct dma_async_tx_descriptor *desc =
		dmaengine_prep_dma_cyclic(chan, buf_dma, 256, 64, DMA_MEM_TO_DEV, DMA_PREP_INTERRUPT);
	ASSERT_NE(desc, nullptr);
	desc->callback = period_done;
	desc->callback_param = &periods;
	dma_cookie_t cookie = dmaengine_submit(desc);
	EXPECT_GT(cookie, 0);
	dma_async_issue_pending(chan);
	machine().run_for(1'000'000);
	// Nothing moves until the peripheral asks.
	EXPECT_TRUE(taken.empty());

	give(40); // two and a half periods
	EXPECT_EQ(periods.count, 2);
	EXPECT_EQ(periods.outside_bh, 0);
	struct dma_tx_state state;
	EXPECT_EQ(dmaengine_tx_status(chan, cookie, &state), DMA_IN_PROGRESS);
	EXPECT_EQ(state.residue, 256u - 160u);

	give(200); // round the buffer again and again
	EXPECT_EQ(periods.count, 15);
	ASSERT_EQ(taken.size(), 960u);
	for (size_t i = 0; i < taken.size(); i++)
		ASSERT_EQ(taken[i], buf[i % 256]) << i;

	EXPECT_EQ(dmaengine_terminate_sync(chan), 0);
	give(100);
	EXPECT_EQ(taken.size(), 960u);
	EXPECT_EQ(periods.count, 15);
	EXPECT_EQ(dmaengine_tx_status(chan, cookie, &state), DMA_COMPLETE);
	dma_release_channel(chan);
	dma_free_coherent(&client->dev, 256, buf, buf_dma);
	EXPECT_TRUE(machine().checker().empty());
}

TEST_F(PdmaTest, TheChannelHasOneUserAndRefusesABufferItCannotSplit)
{
	struct dma_chan *chan = channel();
	EXPECT_EQ(PTR_ERR(dma_request_chan(&client->dev, "tx")), -EBUSY);
	EXPECT_EQ(PTR_ERR(dma_request_chan(&client->dev, "rx")), -ENODEV);
	// Periods must hold whole bursts (8 bytes here) and the buffer whole periods.
	EXPECT_EQ(dmaengine_prep_dma_cyclic(chan, 0x90000000, 256, 60, DMA_MEM_TO_DEV, 0), nullptr);
	EXPECT_EQ(dmaengine_prep_dma_cyclic(chan, 0x90000000, 250, 50, DMA_MEM_TO_DEV, 0), nullptr);
	EXPECT_EQ(dmaengine_prep_dma_cyclic(chan, 0x90000000, 256, 64, DMA_MEM_TO_MEM, 0), nullptr);
	dma_release_channel(chan);
	chan = dma_request_chan(&client->dev, "tx");
	ASSERT_FALSE(IS_ERR(chan));
	dma_release_channel(chan);
}

} // namespace
} // namespace vesk::test
