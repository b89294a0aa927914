// dmaengine on PDMA0 and an ASoC card on it: the kernel image's PL330 driver binds to the PrimeCell
// an overlay adds, hands out the channel of a peripheral request through the
// tree's "dmas", runs cyclic transfers paced by the peripheral with period
// callbacks from a bottom half, reports the residue and stops on terminate.
#include <linux/amba/bus.h>
#include <linux/dma-mapping.h>
#include <linux/dmaengine.h>
#include <linux/of.h>
#include <linux/of_platform.h>
#include <linux/platform_device.h>
#include <linux/poll.h>
#include <linux/sched.h>

#include <sound/dmaengine_pcm.h>
#include <sound/soc.h>

#include "alsa_pcm.h"
#include "fs/user.h"
#include "handset_fixture.h"
#include "wiring/pdma.h"

#include "cmu/cmu_cam.h"
#include "pl330/pl330.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace vesk::test {
namespace {

// Peripheral request line that SetUp connects to the fake peripheral and that give() raises. The
// tests expect the client's "tx" channel to be paced by it.
constexpr unsigned REQ = 0x1c;
// Destination address for every transfer: channel() and fifo_dma both name it, and the
// peripheral's write handler expects each write to land here.
constexpr uint32_t FIFO = 0x130b5818;

// Counts period callbacks, and how many of them ran outside interrupt context, so the test can
// check that every callback came from a bottom half.
struct Periods {
	int count = 0;
	int outside_bh = 0;
};

// Period callback for the cyclic descriptor, with arg pointing at a Periods. in_interrupt() is
// true in softirq or tasklet context, so outside_bh only grows if the callback ran in process
// context.
void period_done(void *arg)
{
	auto *p = static_cast<Periods *>(arg);
	p->count++;
	if (!in_interrupt())
		p->outside_bh++;
}

// Boots the handset, finds the PL330 model and the CMU, and wires a fake peripheral to REQ. It
// then applies the client overlay and populates its nodes under a private root device. Tests reach
// the client through `client`.
class PdmaTest : public HandsetTest {
protected:
	hw::Pl330 *pdma = nullptr;
	hw::CmuCam *cmu = nullptr;
	platform_device *root = nullptr, *client = nullptr;
	device_node *container = nullptr;
	int ovcs = -1;
	// Every byte the peripheral accepted, in arrival order. The tests compare it with the source
	// buffer.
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
		// Each write uses up d.size()/4 words of room. std::min keeps room from wrapping below
		// zero when a burst is larger than what is left. When room reaches zero the request is
		// dropped, so the controller stalls until the next give(). Example: room 40 with 8-byte
		// bursts takes 20 bursts, or 160 bytes.
		pdma->connect(REQ, {.write =
					    [this](uint64_t addr, std::span<const uint8_t> d) {
						    EXPECT_EQ(addr, FIFO);
						    taken.insert(taken.end(), d.begin(), d.end());
						    room -= std::min(room, d.size() / 4);
						    if (!room)
							    pdma->set_request(REQ, false);
					    },
				    .read = {}});
		// Reads the compiled overlay whole. of_overlay_fdt_apply stores the changeset id in ovcs,
		// which TearDown uses to remove it; ovcs stays -1 if the apply never succeeded.
		std::ifstream in(VESK_TEST_DTB_DIR "/pdma-client.dtbo", std::ios::binary);
		std::vector<char> blob{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
		ASSERT_EQ(of_overlay_fdt_apply(blob.data(), (u32)blob.size(), &ovcs, nullptr), 0);
		container = of_find_node_by_path("/soc@0/dma-test");
		// A bare parent for the populated children, so TearDown can destroy exactly those devices
		// and nothing else.
		root = platform_device_register_simple("dma-test-root", PLATFORM_DEVID_NONE, nullptr, 0);
		ASSERT_EQ(of_platform_populate(container, nullptr, nullptr, &root->dev), 0);
		device_node *np = of_get_child_by_name(container, "client");
		// of_find_device_by_node takes a reference that the put_device below drops. The pointer
		// stays usable because the device stays registered until TearDown destroys it.
		client = of_find_device_by_node(np);
		of_node_put(np);
		ASSERT_NE(client, nullptr);
		put_device(&client->dev);
	}
	void TearDown() override
	{
		// The order matters: children are destroyed in reverse, OF_POPULATED_BUS is cleared so the
		// node can be populated again, and only then is the root unregistered. The gate the first
		// test sees on must be off by now. The overlay is removed last because its nodes back the
		// devices just destroyed.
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
	// Lets the peripheral take `words` more 4-byte words and runs the machine. The write handler
	// drops the request once they are used up, so a larger number only means the machine runs idle
	// for longer.
	void give(size_t words)
	{
		room = words;
		pdma->set_request(REQ, true);
		machine().run_for(1'000'000);
	}
	// Requests the client's "tx" channel and sets it up for memory-to-device transfers of 4-byte
	// words in bursts of 2. That makes each burst 8 bytes, which is why period lengths must be
	// multiples of 8.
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
	// Checks that the controller's bus clock gate is on while the driver is bound; TearDown
	// expects the same gate off after unbinding.
	EXPECT_TRUE(cmu->gate_on(0x43));
	EXPECT_TRUE(log_has("dma-pl330 1a2e0000.dma-controller: Loaded driver for PL330 DMAC-241330"));

	struct dma_chan *chan = channel();
	dma_addr_t buf_dma;
	// The pattern i*7 uses an odd multiplier, so all 256 bytes differ. Any dropped, repeated or
	// reordered burst then shows up in the byte-by-byte comparison below.
	auto *buf = static_cast<uint8_t *>(dma_alloc_coherent(&client->dev, 256, &buf_dma, GFP_KERNEL));
	for (int i = 0; i < 256; i++)
		buf[i] = (uint8_t)(i * 7);
	Periods periods;
	// A 256-byte buffer in 64-byte periods gives 4 periods per lap, each 16 words.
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

	// 40 words are 160 bytes, which is 2.5 periods: two callbacks, and a residue of 256 - 160 = 96
	// bytes.
	give(40); // two and a half periods
	EXPECT_EQ(periods.count, 2);
	EXPECT_EQ(periods.outside_bh, 0);
	struct dma_tx_state state;
	EXPECT_EQ(dmaengine_tx_status(chan, cookie, &state), DMA_IN_PROGRESS);
	EXPECT_EQ(state.residue, 256u - 160u);

	// 200 more words bring the total to 240 words, or 960 bytes: 15 periods of 64 bytes, and 3.75
	// laps of the buffer.
	give(200); // round the buffer again and again
	EXPECT_EQ(periods.count, 15);
	ASSERT_EQ(taken.size(), 960u);
	// The transfer wraps, so byte i of what the peripheral took must equal buf[i % 256].
	for (size_t i = 0; i < taken.size(); i++)
		ASSERT_EQ(taken[i], buf[i % 256]) << i;

	// After terminate_sync the request is raised again, yet no byte moves and no callback runs.
	// The cookie then reads as complete.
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
	// The channel has one user: a second "tx" request gets -EBUSY while the first is held. The
	// client has no "rx" channel, so that request gets -ENODEV.
	EXPECT_EQ(PTR_ERR(dma_request_chan(&client->dev, "tx")), -EBUSY);
	EXPECT_EQ(PTR_ERR(dma_request_chan(&client->dev, "rx")), -ENODEV);
	// Periods must hold whole bursts (8 bytes here) and the buffer whole periods.
	EXPECT_EQ(dmaengine_prep_dma_cyclic(chan, 0x90000000, 256, 60, DMA_MEM_TO_DEV, 0), nullptr);
	// 250 is 5 periods of 50 bytes, but 50 is not a multiple of the 8-byte burst, so this is
	// refused too. The next call is refused for its direction alone.
	EXPECT_EQ(dmaengine_prep_dma_cyclic(chan, 0x90000000, 250, 50, DMA_MEM_TO_DEV, 0), nullptr);
	EXPECT_EQ(dmaengine_prep_dma_cyclic(chan, 0x90000000, 256, 64, DMA_MEM_TO_MEM, 0), nullptr);
	dma_release_channel(chan);
	// Once released, the channel can be requested again.
	chan = dma_request_chan(&client->dev, "tx");
	ASSERT_FALSE(IS_ERR(chan));
	dma_release_channel(chan);
}

} // namespace
} // namespace vesk::test

// A card on the DMA client: one CPU DAI whose FIFO the DMA feeds, the
// generic dmaengine PCM, the dummy codec and a jack made at late probe.
namespace vesk::test {
namespace {

// Filled in by card_late_probe; the jack test reports through it directly.
struct snd_soc_jack card_jack;
// Playback DMA data for the CPU DAI. The generic dmaengine PCM builds its slave config from this,
// so data reaches the same FIFO address that the peripheral checks.
struct snd_dmaengine_dai_dma_data fifo_dma = {.addr = FIFO, .addr_width = DMA_SLAVE_BUSWIDTH_4_BYTES, .maxburst = 1};

// Registers fifo_dma for playback, with no capture data, so that
// snd_dmaengine_pcm_prepare_slave_config finds the address, width and burst when a stream opens.
int test_dai_probe(struct snd_soc_dai *dai)
{
	snd_soc_dai_init_dma_data(dai, &fifo_dma, nullptr);
	return 0;
}

const struct snd_soc_dai_ops test_dai_ops = {.probe = test_dai_probe};

struct snd_soc_dai_driver test_dai = {
	.name = "test-dai",
	.ops = &test_dai_ops,
	.playback = {.stream_name = "Playback", .formats = SNDRV_PCM_FMTBIT_S16_LE, .rates = SNDRV_PCM_RATE_48000,
		     .channels_min = 2, .channels_max = 2},
};

const struct snd_soc_component_driver test_component = {.name = "test-fifo", .legacy_dai_naming = 1};

// period_bytes_min of 256 is exactly one period in the playback test: 64 frames × 2 channels × 2
// bytes.
const struct snd_pcm_hardware test_hw = {
	.info = SNDRV_PCM_INFO_MMAP | SNDRV_PCM_INFO_MMAP_VALID | SNDRV_PCM_INFO_INTERLEAVED,
	.formats = SNDRV_PCM_FMTBIT_S16_LE,
	.channels_min = 2,
	.channels_max = 2,
	.buffer_bytes_max = 64 * 1024,
	.period_bytes_min = 256,
	.period_bytes_max = 16 * 1024,
	.periods_min = 2,
	.periods_max = 16,
};

const struct snd_dmaengine_pcm_config test_pcm_config = {
	.prepare_slave_config = snd_dmaengine_pcm_prepare_slave_config,
	.pcm_hardware = &test_hw,
	.prealloc_buffer_size = 64 * 1024,
};

// The jack is made only after every component has probed. Its name "Test" yields the card control
// "Test Jack" that the jack test reads.
int card_late_probe(struct snd_soc_card *card)
{
	return snd_soc_card_jack_new(card, "Test", SND_JACK_LINEOUT | SND_JACK_VIDEOOUT, &card_jack);
}

// The CPU DAI is matched by name, the codec is the dummy, and the platform entry is left empty.
// client_probe fills in of_node for both CPU and platform before the card registers.
SND_SOC_DAILINK_DEFS(test_link_defs, DAILINK_COMP_ARRAY(COMP_CPU("test-dai")), DAILINK_COMP_ARRAY(COMP_DUMMY()),
		     DAILINK_COMP_ARRAY(COMP_EMPTY()));

struct snd_soc_dai_link test_link = {
	.name = "Test",
	.stream_name = "Test",
	SND_SOC_DAILINK_REG(test_link_defs),
	.playback_only = 1,
};

struct snd_soc_card test_card = {
	.name = "VeskTest",
	.late_probe = card_late_probe,
	.dai_link = &test_link,
	.num_links = 1,
};

// The component and the dmaengine PCM are registered on the client device before the link's
// entries are pointed at its node, so the card finds them when it binds. All three are
// device-managed, so unbinding the driver tears the card down.
int client_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	if (int ret = devm_snd_soc_register_component(dev, &test_component, &test_dai, 1))
		return ret;
	if (int ret = devm_snd_dmaengine_pcm_register(dev, &test_pcm_config, 0))
		return ret;
	test_link_defs_cpus[0].of_node = dev->of_node;
	test_link_defs_platforms[0].of_node = dev->of_node;
	test_card.dev = dev;
	return devm_snd_soc_register_card(dev, &test_card);
}

const struct of_device_id client_ids[] = {{.compatible = "vesk,test-dma-client"}, {}};
struct platform_driver client_driver = {
	.probe = client_probe,
	.driver = {.name = "test-dma-client", .of_match_table = client_ids},
};

// The driver is registered after the overlay has been populated, so it binds to the existing
// client at once. It is unregistered before the base TearDown destroys that device.
class PdmaCardTest : public PdmaTest {
protected:
	void SetUp() override
	{
		PdmaTest::SetUp();
		ASSERT_EQ(platform_driver_register(&client_driver), 0);
		ASSERT_NE(client->dev.driver, nullptr) << dmesg();
	}
	void TearDown() override
	{
		platform_driver_unregister(&client_driver);
		PdmaTest::TearDown();
	}
};

TEST_F(PdmaCardTest, PlaybackReachesThePeripheralThroughTheDmaenginePcm)
{
	User user;
	programs::AlsaPcm pcm(user, "/dev/snd/pcmC0D0p");
	ASSERT_TRUE(pcm.ok());
	programs::PcmConfig c;
	c.format = SNDRV_PCM_FORMAT_S16_LE;
	c.channels = 2;
	c.rate = 48000;
	// 64 frames of 4 bytes make 256-byte periods; 4 periods make a 1024-byte buffer.
	c.period_frames = 64;
	c.periods = 4;
	ASSERT_EQ(pcm.set_params(c), 0);
	ASSERT_EQ(pcm.sw_params(256), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	// 512 samples are 256 stereo frames, 1024 bytes: exactly one full buffer.
	std::vector<int16_t> frames(512);
	for (size_t i = 0; i < frames.size(); i++)
		frames[i] = (int16_t)(i * 37 - 9000);
	// 128 words are 512 bytes: two of the four periods, half the buffer.
	room = 128;
	pdma->set_request(REQ, true);
	ASSERT_EQ(pcm.writei(frames.data(), 256), 256);
	machine().run_for(2'000'000);
	// Half the buffer went out; the position follows the transfer's residue.
	ASSERT_EQ(taken.size(), 512u);
	EXPECT_EQ(std::memcmp(taken.data(), frames.data(), 512), 0);
	snd_pcm_status st = {};
	ASSERT_EQ(pcm.status(st), 0);
	EXPECT_EQ(st.hw_ptr, 128u) << pdma->bytes_moved() << " events " << pdma->events_raised();
	EXPECT_EQ(st.state, SNDRV_PCM_STATE_RUNNING);
	// 1000 words is more than the rest of the buffer, so every written frame goes out. Only the
	// first 1024 bytes are compared.
	give(1000);
	ASSERT_EQ(pcm.status(st), 0);
	ASSERT_GE(taken.size(), 1024u) << dmesg() << " state " << st.state << " hw " << st.hw_ptr << " moved " << pdma->bytes_moved() << " events " << pdma->events_raised();
	EXPECT_EQ(std::memcmp(taken.data(), frames.data(), 1024), 0);
	EXPECT_EQ(pcm.drop(), 0);
	EXPECT_EQ(pcm.close(), 0);
}

TEST_F(PdmaCardTest, TheJackIsAControlWhoseChangesReachSubscribers)
{
	User user;
	int fd = user.open("/dev/snd/controlC0", O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	int on = 1;
	ASSERT_EQ(user.ioctl(fd, SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS, &on), 0);
	snd_ctl_elem_value v = {};
	v.id.iface = SNDRV_CTL_ELEM_IFACE_CARD;
	// The control's name is the jack name "Test" from card_late_probe, with " Jack" added.
	std::strcpy((char *)v.id.name, "Test Jack");
	ASSERT_EQ(user.ioctl(fd, SNDRV_CTL_IOCTL_ELEM_READ, &v), 0);
	EXPECT_EQ(v.value.integer.value[0], 0);
	snd_ctl_event ev = {};
	// Non-blocking read with no event queued returns -EAGAIN.
	EXPECT_EQ(user.read(fd, &ev, sizeof(ev)), -EAGAIN);

	// Setting both bits of the jack's mask turns its control to 1 and queues one value-change
	// event for the subscriber.
	snd_soc_jack_report(&card_jack, SND_JACK_LINEOUT | SND_JACK_VIDEOOUT, SND_JACK_LINEOUT | SND_JACK_VIDEOOUT);
	ASSERT_EQ(user.ioctl(fd, SNDRV_CTL_IOCTL_ELEM_READ, &v), 0);
	EXPECT_EQ(v.value.integer.value[0], 1);
	EXPECT_EQ(user.poll(fd, EPOLLIN, 0), 1);
	ASSERT_EQ(user.read(fd, &ev, sizeof(ev)), (ssize_t)sizeof(ev));
	EXPECT_EQ(ev.type, SNDRV_CTL_EVENT_ELEM);
	EXPECT_EQ(ev.data.elem.mask, (unsigned)SNDRV_CTL_EVENT_MASK_VALUE);
	EXPECT_STREQ((const char *)ev.data.elem.id.name, "Test Jack");
	// The same status again changes nothing and tells nobody.
	snd_soc_jack_report(&card_jack, SND_JACK_LINEOUT, SND_JACK_LINEOUT);
	EXPECT_EQ(user.read(fd, &ev, sizeof(ev)), -EAGAIN);
	// Clearing both bits is a change, so the control goes back to 0 and another event is queued.
	snd_soc_jack_report(&card_jack, 0, SND_JACK_LINEOUT | SND_JACK_VIDEOOUT);
	ASSERT_EQ(user.ioctl(fd, SNDRV_CTL_IOCTL_ELEM_READ, &v), 0);
	EXPECT_EQ(v.value.integer.value[0], 0);
	EXPECT_EQ(user.read(fd, &ev, sizeof(ev)), (ssize_t)sizeof(ev));
	user.close(fd);
}

} // namespace
} // namespace vesk::test
