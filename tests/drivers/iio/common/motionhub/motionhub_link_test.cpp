// motionhub's link layers against the hub model: SSI transactions, TL frames
// both ways and SSP commands, driven from the test as the driver's thread
// drives them, with the hub's ROM or firmware on the other end of the bus.
#include <linux/gpio/consumer.h>
#include <linux/pm_wakeup.h>
#include <linux/regulator/consumer.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/timekeeping.h>

#include "bcm4775/bcm4775.h"
#include "core/sched.h"
#include "printk/dyndbg.h"
#include "handset_fixture.h"
#include "module/images.h"
#include "machine.h"
#include "motionhub.h"
#include "wiring/hub.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Sets one of the link layers' module parameters as a load argument would.
void set_param(const char *name, const char *value)
{
	// Finds the module's image to reach its declared parameters.
	vesk::ModuleImage *img = vesk::find_image("motionhub");
	ASSERT_NE(img, nullptr);
	for (vesk_param_decl *p : img->params)
		if (std::string(p->kp.name) == name) {
			// Calls the parameter's own set operation, the path a load argument takes.
			ASSERT_EQ(p->kp.ops->set(value, &p->kp), 0) << name;
			return;
		}
	FAIL() << "no parameter " << name;
}

using vesk::hw::Bcm4775;
using Bytes = std::vector<uint8_t>;

// CRC-8 over [from, to), MSB first, starting at 0, XORing 0x4D whenever the top bit shifts out.
uint8_t crc8(const Bytes &b, size_t from, size_t to)
{
	uint8_t crc = 0;
	for (size_t i = from; i < to; i++) {
		crc ^= b[i];
		for (int k = 0; k < 8; k++)
			crc = (uint8_t)((crc & 0x80) ? (crc << 1) ^ 0x4d : crc << 1);
	}
	return crc;
}

// A frame from the hub as it goes on the wire; swap = false leaves the CRC's
// nibbles as computed.
Bytes hub_frame(uint8_t seq, uint8_t flags, const Bytes &opt, const Bytes &payload, bool swap = true)
{
	// One length byte, so payloads here stay below 256.
	Bytes body{seq, (uint8_t)payload.size(), flags};
	body.insert(body.end(), opt.begin(), opt.end());
	body.insert(body.end(), payload.begin(), payload.end());
	// The CRC starts at index 1, leaving the sequence byte out.
	uint8_t crc = crc8(body, 1, body.size());
	// Swapped nibbles on the wire: 0x3C goes out as 0xC3.
	body.push_back(swap ? (uint8_t)(crc << 4 | crc >> 4) : crc);
	Bytes wire{0xb0, 0x00};
	for (uint8_t b : body) {
		// B0, 11 and 13 in the body go out as B0 followed by 03, 04 or 05, so only B0 00 and B0 01
		// mark a frame's start and end.
		if (b == 0xb0 || b == 0x11 || b == 0x13) {
			wire.push_back(0xb0);
			wire.push_back(b == 0xb0 ? 0x03 : b == 0x11 ? 0x04 : 0x05);
		} else {
			wire.push_back(b);
		}
	}
	wire.push_back(0xb0);
	wire.push_back(0x01);
	return wire;
}

Bytes version_item(uint32_t asic, uint32_t fw)
{
	// Item id 0x03 with length 8: the ASIC version, then the firmware version, four little-endian
	// bytes each.
	Bytes v{0x03, 8};
	for (uint32_t x : {asic, fw})
		for (int i = 0; i < 4; i++)
			v.push_back((uint8_t)(x >> (8 * i)));
	return v;
}

// One item of an id the hub ignores, making a payload of n bytes.
Bytes filler_payload(size_t n)
{
	Bytes p{0x7f};
	// The 0x80 bit marks a two-byte length; n = 255 gives len 252, sent as 0x80 0xFC.
	size_t len = n - 3;
	p.push_back((uint8_t)(0x80 | len >> 8));
	p.push_back((uint8_t)len);
	for (size_t i = 0; i < len; i++)
		p.push_back((uint8_t)(0x40 + i % 64));
	return p;
}

// The IIO devices are the module's: here the boot only asks for the compass.
int compass_requests;
// Runs in place of the compass work: it only counts how often the boot queued it.
void compass_queued(struct work_struct *)
{
	compass_requests++;
}

class MotionhubLink : public vesk::test::HandsetTest {
protected:
	Bcm4775 *hub = nullptr;
	struct shub *sh = nullptr;

	void SetUp() override
	{
		HandsetTest::SetUp();
		boot({{"decon0", "te_stops", "1"}});
		hub = vesk::handset::hub_chip(machine());
		ASSERT_NE(hub, nullptr);
		struct device *dev = bus_find_device_by_name(&spi_bus_type, nullptr, "spi3.0");
		ASSERT_NE(dev, nullptr);
		put_device(dev);
		// Zeroed, so every flag and counter starts false or 0.
		sh = static_cast<struct shub *>(kzalloc(sizeof(*sh), GFP_KERNEL));
		sh->spi = to_spi_device(dev);
		sh->spi->mode = SPI_MODE_3;
		sh->spi->bits_per_word = 8;
		ASSERT_EQ(spi_setup(sh->spi), 0);
		mutex_init(&sh->io_lock);
		mutex_init(&sh->state_lock);
		INIT_LIST_HEAD(&sh->pending);
		INIT_DELAYED_WORK(&sh->idle_work, shub_idle_work);
		INIT_WORK(&sh->compass_work, compass_queued);
		init_waitqueue_head(&sh->kick);
		// Each buffer gets SHUB_FRAME_BUF bytes.
		for (u8 **b : {&sh->spi_tx, &sh->spi_rx, &sh->frame_buf, &sh->rpc_buf, &sh->ssp_buf, &sh->patch_buf,
			       &sh->rx_backlog, &sh->rx_work, &sh->ssp_rx})
			*b = static_cast<u8 *>(kzalloc(SHUB_FRAME_BUF, GFP_KERNEL));
		// The CRC table must be set up before any frame is sent or checked.
		tl_crc_init();
		ssp_rx_reset(sh);
		hub->set_supply(true);
		hub->set_pwr_en(true);
		// 10 ms after power-up the hub is in its ROM.
		machine().run_for(10000000);
		ASSERT_EQ(hub->mode(), Bcm4775::Mode::rom);
	}
	void TearDown() override
	{
		if (sh) {
			// Both works refer to sh, so they are cancelled before it is freed.
			cancel_work_sync(&sh->compass_work);
			cancel_delayed_work_sync(&sh->idle_work);
			for (u8 *b : {sh->spi_tx, sh->spi_rx, sh->frame_buf, sh->rpc_buf, sh->ssp_buf, sh->patch_buf,
				      sh->rx_backlog, sh->rx_work, sh->ssp_rx})
				kfree(b);
			kfree(sh);
		}
		HandsetTest::TearDown();
	}
	// The ROM's link up: autobaud and sync, as a boot does.
	void link_up()
	{
		// Sixteen 0x80 bytes of autobaud precede the sync.
		Bytes autobaud(16, 0x80);
		ASSERT_EQ(shub_ssi_write(sh, autobaud.data(), autobaud.size()), 0);
		ASSERT_EQ(shub_sync(sh), 0);
	}
	const Bcm4775::HostFrame &last_frame() { return hub->host_frames().back(); }
	void read_all()
	{
		// Reads until shub_ssi_read returns 0 or an error, draining everything the hub queued.
		while (shub_ssi_read(sh) > 0) {
		}
	}
};

TEST_F(MotionhubLink, TheSyncFrameAtSequenceZeroIsAcknowledged)
{
	link_up();
	ASSERT_FALSE(hub->host_frames().empty());
	// Compared byte for byte, so any change to the sync frame's header, options or CRC shows here.
	EXPECT_EQ(hub->host_frames().front().wire,
		  (Bytes{0xb0, 0x00, 0x00, 0x02, 0x80, 0x03, 0x00, 0x00, 0x00, 0x01, 0xb1, 0xb0, 0x01}));
	EXPECT_TRUE(sh->sync_acked);
}

struct SendCase {
	const char *what;
	Bytes payload;
	// Everything after the sequence byte up to the payload.
	Bytes header; // bytes 1 to the end of the header, as the hub received them
};

class MotionhubSend : public MotionhubLink, public ::testing::WithParamInterface<SendCase> {};

TEST_P(MotionhubSend, FramesCarryTheirLengthFlagsAndStuffedBytes)
{
	const SendCase &c = GetParam();
	link_up();
	ASSERT_EQ(tl_send(sh, c.payload.data(), c.payload.size(), false, 0), 0);
	const auto &f = last_frame();
	// The body is the sequence byte, the header, the payload and the CRC.
	ASSERT_EQ(f.body.size(), 1 + c.header.size() + c.payload.size() + 1);
	EXPECT_EQ(Bytes(f.body.begin() + 1, f.body.begin() + 1 + (long)c.header.size()), c.header);
	EXPECT_EQ(Bytes(f.body.begin() + 1 + (long)c.header.size(), f.body.end() - 1), c.payload);
	// Every B0, 11 and 13 of the body went out as B0 and its code.
	size_t specials = 0;
	for (uint8_t b : f.body)
		specials += b == 0xb0 || b == 0x11 || b == 0x13;
	// Two start bytes, the body, one more byte per escaped byte, two end bytes.
	EXPECT_EQ(f.wire.size(), 2 + f.body.size() + specials + 2);
	for (size_t i = 2; i + 2 < f.wire.size(); i++)
		if (f.wire[i] == 0xb0) {
			EXPECT_TRUE(f.wire[i + 1] >= 0x03 && f.wire[i + 1] <= 0x05) << i;
		}
}

// A 255-byte payload fits one length byte; at 256 the header grows to three bytes.
INSTANTIATE_TEST_SUITE_P(
	Frames, MotionhubSend,
	::testing::Values(SendCase{"payload_255", filler_payload(255), {0xff, 0x00}},
			  SendCase{"payload_256", filler_payload(256), {0x00, 0x40, 0x01}},
			  SendCase{"stuffed", {0x7f, 0x03, 0xb0, 0x11, 0x13}, {0x05, 0x00}}),
	[](const auto &info) { return std::string(info.param.what); });

TEST_F(MotionhubLink, StuffedBytesFromTheHubAreTakenBack)
{
	link_up();
	// Both versions hold B0, 11 and 13, so they are stuffed on the wire and must be unstuffed on
	// receipt.
	hub->queue_frame(version_item(0x11b013, 0x13b011));
	read_all();
	EXPECT_TRUE(sh->version_received);
	EXPECT_EQ(sh->asic_version, 0x11b013u);
	EXPECT_EQ(sh->fw_version, 0x13b011u);
}

TEST_F(MotionhubLink, StrayBytesAreCountedAndReportedInTheNextPlainFrame)
{
	link_up();
	// Three bytes outside any frame.
	hub->queue_raw({0x01, 0x02, 0x03});
	hub->queue_frame({0x7f, 0x00});
	read_all();
	Bytes payload{0x7f, 0x00};
	ASSERT_EQ(tl_send(sh, payload.data(), payload.size(), false, 0), 0);
	ASSERT_FALSE(hub->stray_reports().empty());
	// The first plain frame after the stray bytes reports their count, 3.
	EXPECT_EQ(hub->stray_reports().back(), 3u);
	// Reported once.
	ASSERT_EQ(tl_send(sh, payload.data(), payload.size(), false, 0), 0);
	EXPECT_EQ(hub->stray_reports().size(), 1u);
}

TEST_F(MotionhubLink, AFrameWhoseCrcIsNotNibbleSwappedIsDropped)
{
	link_up();
	// Same payload with the CRC left unswapped: dropped, and no version is taken.
	hub->queue_raw(hub_frame(0x40, 0, {}, version_item(1, 2), false));
	read_all();
	EXPECT_FALSE(sh->version_received);
	hub->queue_raw(hub_frame(0x41, 0, {}, version_item(1, 2), true));
	read_all();
	EXPECT_TRUE(sh->version_received);
}

TEST_F(MotionhubLink, ReliableAcknowledgementsCountFromTheSyncAndIgnoreOldOnes)
{
	link_up();
	// From the sync at sequence zero, an acknowledgement of 2 gives acked 3; 1 is older and
	// changes nothing; 4 gives 5.
	hub->queue_raw(hub_frame(0x50, 0x04, {0x02}, {}));
	read_all();
	EXPECT_EQ(sh->acked, 3u);
	hub->queue_raw(hub_frame(0x51, 0x04, {0x01}, {}));
	read_all();
	EXPECT_EQ(sh->acked, 3u);
	hub->queue_raw(hub_frame(0x52, 0x04, {0x04}, {}));
	read_all();
	EXPECT_EQ(sh->acked, 5u);
}

TEST_F(MotionhubLink, AWriteTheHubTakesInPartsIsSentAgainUpToThreeTimes)
{
	Bytes data(20, 0x80);
	ASSERT_EQ(machine().set_knob({"hub", "rx_space", "10"}), "");
	// With room for 10, 20 bytes take two writes: 20 offered and 10 taken, then the last 10.
	EXPECT_EQ(shub_ssi_write(sh, data.data(), data.size()), 0);
	ASSERT_EQ(hub->ssi_writes().size(), 2u);
	EXPECT_EQ(hub->ssi_writes()[0], (Bcm4775::SsiWrite{20, 10}));
	EXPECT_EQ(hub->ssi_writes()[1], (Bcm4775::SsiWrite{10, 10}));

	ASSERT_EQ(machine().set_knob({"hub", "rx_space", "5"}), "");
	// With room for 5, three tries (20, 15, 10 offered) leave 5 unsent, and the write fails with
	// -EIO.
	EXPECT_EQ(shub_ssi_write(sh, data.data(), data.size()), -EIO);
	ASSERT_EQ(hub->ssi_writes().size(), 5u);
	EXPECT_EQ(hub->ssi_writes()[2], (Bcm4775::SsiWrite{20, 5}));
	EXPECT_EQ(hub->ssi_writes()[3], (Bcm4775::SsiWrite{15, 5}));
	EXPECT_EQ(hub->ssi_writes()[4], (Bcm4775::SsiWrite{10, 5}));
}

TEST_F(MotionhubLink, AOneBytePayloadIsAcknowledgedButCarriesNoItem)
{
	link_up();
	hub->queue_raw(hub_frame(0x66, 0, {}, {0x03}));
	read_all();
	Bytes payload{0x7f, 0x00};
	ASSERT_EQ(tl_send(sh, payload.data(), payload.size(), false, 0), 0);
	const auto &f = last_frame();
	// Bit 0 of the flags marks an acknowledgement, and byte 3 holds the acknowledged sequence,
	// 0x66.
	EXPECT_EQ(f.body[2] & 0x01, 0x01);
	EXPECT_EQ(f.body[3], 0x66);
	EXPECT_FALSE(sh->version_received);
	// Acknowledged once: the next frame carries no acknowledgement.
	ASSERT_EQ(tl_send(sh, payload.data(), payload.size(), false, 0), 0);
	EXPECT_EQ(last_frame().body[2] & 0x01, 0x00);
	// Sequence, length, flags, payload and CRC: no acknowledgement byte.
	EXPECT_EQ(last_frame().body.size(), 3u + payload.size() + 1);
}


// The hub booted into its sensor firmware, as the thread boots it.
class MotionhubSsp : public MotionhubLink {
protected:
	struct regulator *vdd = nullptr;

	void SetUp() override
	{
		MotionhubLink::SetUp();
		// Stops if the base set-up failed, since sh may be incomplete.
		if (HasFatalFailure())
			return;
		struct device *dev = &sh->spi->dev;
		sh->pwr_en = gpiod_get(dev, "pwr-en", GPIOD_OUT_LOW);
		sh->mcu_req = gpiod_get(dev, "mcu-req", GPIOD_OUT_LOW);
		sh->mcu_resp = gpiod_get(dev, "mcu-resp", GPIOD_IN);
		sh->ap_sleep = gpiod_get(dev, "ap-sleep", GPIOD_OUT_HIGH);
		sh->host_req = gpiod_get(dev, "host-req", GPIOD_IN);
		vdd = regulator_get(dev, "vdd");
		ASSERT_EQ(regulator_enable(vdd), 0);
		sh->ws = wakeup_source_create("motionhub-reset");
		init_completion(&sh->boot_done);
		// A full boot from ROM into the firmware.
		ASSERT_EQ(shub_boot(sh), 0);
		ASSERT_EQ(hub->mode(), Bcm4775::Mode::firmware);
		read_all();
	}
	void TearDown() override
	{
		if (vdd) {
			regulator_disable(vdd);
			regulator_put(vdd);
		}
		if (sh) {
			for (struct gpio_desc *g : {sh->pwr_en, sh->mcu_req, sh->mcu_resp, sh->ap_sleep, sh->host_req})
				if (!IS_ERR_OR_NULL(g))
					gpiod_put(g);
			if (sh->ws)
				wakeup_source_destroy(sh->ws);
		}
		MotionhubLink::TearDown();
	}
	// Something the hub does `ms` from now, while the test waits in a command.
	void at(uint64_t ms, std::function<void()> fn)
	{
		// Runs on the scheduler's clock, so it fires while ssp_cmd waits for an answer.
		vesk::sched().add_event(vesk::sched().now() + ms * 1000000, vesk::EventClass::Hardware, std::move(fn));
	}
	// SSP stream bytes in one item from the hub.
	void ssp_item(const Bytes &stream)
	{
		// Item 0x21 with a one-byte length of stream + 2 and the stream length as two
		// little-endian bytes, so streams here stay short.
		Bytes item{0x21, (uint8_t)(stream.size() + 2), (uint8_t)stream.size(), 0};
		item.insert(item.end(), stream.begin(), stream.end());
		hub->queue_frame(item);
	}
	static Bytes data_message(const Bytes &items)
	{
		// Message 0x02 with its item length as two little-endian bytes.
		Bytes m{0x02, 0x00, (uint8_t)items.size(), (uint8_t)(items.size() >> 8)};
		m.insert(m.end(), items.begin(), items.end());
		return m;
	}
	static Bytes sample(uint8_t type, size_t len, uint8_t first)
	{
		// 0x37, the type, len bytes counting up from first, then an eight-byte zero timestamp.
		Bytes s{0x37, type};
		for (size_t i = 0; i < len; i++)
			s.push_back((uint8_t)(first + i));
		s.insert(s.end(), 8, 0); // its time stamp
		return s;
	}
};

TEST_F(MotionhubSsp, AWriteIsDoneOnlyAfterTheHubAskedForItsData)
{
	const Bytes data{0x09, 0xc8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
	EXPECT_EQ(ssp_cmd(sh, 0xa1, true, data.data(), nullptr, (u16)data.size()), 0);
	EXPECT_EQ(hub->commands().back(), (Bcm4775::SspCommand{0xa1, true, 10, data}));
	// A hub that never asks gets no data, and the command times out.
	ASSERT_EQ(machine().set_knob({"hub", "ssp_ignores_cmd", "0xa1"}), "");
	size_t before = hub->commands().size();
	u64 t0 = ktime_get_ns();
	EXPECT_EQ(ssp_cmd(sh, 0xa1, true, data.data(), nullptr, (u16)data.size()), -ETIMEDOUT);
	// The command waits one second for the hub's request before it times out.
	EXPECT_GE(ktime_get_ns() - t0, 1000000000u);
	// Only the header reached the hub; the data was never sent.
	EXPECT_EQ(hub->commands().size(), before + 1); // the header alone
}

TEST_F(MotionhubSsp, AWriteWhoseDataCannotBeSentReturnsThatError)
{
	Bytes data(200, 0x5a);
	// The header's frame fits in one try; the data's does not fit in three.
	ASSERT_EQ(machine().set_knob({"hub", "rx_space", "60"}), "");
	EXPECT_EQ(ssp_cmd(sh, 0x46, true, data.data(), nullptr, (u16)data.size()), -EIO);
	// Restores the room for the rest of the test.
	ASSERT_EQ(machine().set_knob({"hub", "rx_space", "4096"}), "");
}

TEST_F(MotionhubSsp, AnAnswerSplitOverTwoItemsIsPutTogether)
{
	ASSERT_EQ(machine().set_knob({"hub", "ssp_ignores_cmd", "0xf0"}), "");
	// The answer's first two bytes come in one item at 5 ms and the last two in another at 10 ms;
	// put together they read 0x12345678, little-endian.
	at(5, [this] { ssp_item({0x00, 0x00, 0x04, 0x00, 0x78, 0x56}); });
	at(10, [this] { ssp_item({0x34, 0x12}); });
	u8 answer[4] = {};
	EXPECT_EQ(ssp_cmd(sh, 0xf0, false, nullptr, answer, 4), 0);
	EXPECT_EQ(Bytes(answer, answer + 4), (Bytes{0x78, 0x56, 0x34, 0x12}));
}

TEST_F(MotionhubSsp, ACommandThatTimesOutMidAnswerLeavesTheReceiverReadyForTheNext)
{
	ASSERT_EQ(machine().set_knob({"hub", "ssp_ignores_cmd", "0xf0"}), "");
	at(5, [this] { ssp_item({0x00, 0x00, 0x04, 0x00, 0x78, 0x56}); });
	u8 answer[4] = {};
	// Only half the answer arrives before the timeout.
	EXPECT_EQ(ssp_cmd(sh, 0xf0, false, nullptr, answer, 4), -ETIMEDOUT);
	ASSERT_EQ(machine().set_knob({"hub", "ssp_ignores_cmd", "0"}), "");
	// The half answer left behind does not disturb the next, complete one.
	EXPECT_EQ(ssp_cmd(sh, 0xf0, false, nullptr, answer, 4), 0);
	EXPECT_EQ(Bytes(answer, answer + 4), (Bytes{0xb7, 0x04, 0x00, 0x00})); // 1207
}

TEST_F(MotionhubSsp, ThreeTimeOutsInARowMarkTheHubStuck)
{
	ASSERT_EQ(machine().set_knob({"hub", "ssp_ignores_cmd", "0x0f"}), "");
	u8 who = 0;
	EXPECT_EQ(ssp_cmd(sh, 0x0f, false, nullptr, &who, 1), -ETIMEDOUT);
	EXPECT_EQ(ssp_cmd(sh, 0x0f, false, nullptr, &who, 1), -ETIMEDOUT);
	// One answer starts the count again.
	EXPECT_EQ(ssp_cmd(sh, 0xf0, false, nullptr, &who, 1), 0);
	EXPECT_EQ(ssp_cmd(sh, 0x0f, false, nullptr, &who, 1), -ETIMEDOUT);
	EXPECT_EQ(ssp_cmd(sh, 0x0f, false, nullptr, &who, 1), -ETIMEDOUT);
	EXPECT_FALSE(sh->hub_stuck);
	EXPECT_EQ(ssp_cmd(sh, 0x0f, false, nullptr, &who, 1), -ETIMEDOUT);
	EXPECT_TRUE(sh->hub_stuck);
	// Without the link, commands fail at once.
	sh->link_ready = false;
	EXPECT_EQ(ssp_cmd(sh, 0x0f, false, nullptr, &who, 1), -EAGAIN);
}

TEST_F(MotionhubSsp, TheLastInitialisationEntryIsSentWithoutWaiting)
{
	u64 t0 = ktime_get_ns();
	EXPECT_EQ(ssp_cmd(sh, 0xdb, true, nullptr, nullptr, 0), 0);
	// Returns within 5 ms without waiting for an answer.
	EXPECT_LT(ktime_get_ns() - t0, 5000000u);
	read_all();
	EXPECT_EQ(hub->commands().back(), (Bcm4775::SspCommand{0xdb, true, 0, {}}));
}

TEST_F(MotionhubSsp, EveryThirdDataMessageSendsATimeSync)
{
	size_t before = hub->time_syncs_ns().size();
	// Nine data messages, one time sync after each third: three.
	for (int i = 0; i < 9; i++)
		ssp_item(data_message({0x06}));
	read_all();
	ASSERT_EQ(hub->time_syncs_ns().size(), before + 3);
	// The boot-time clock, which counts suspend.
	EXPECT_LE(hub->time_syncs_ns().back(), (uint64_t)ktime_get_boottime_ns());
	// The sync carries a boot-time stamp from the last 50 ms.
	EXPECT_GT(hub->time_syncs_ns().back(), (uint64_t)ktime_get_boottime_ns() - 50000000);
}

TEST_F(MotionhubSsp, SamplesReachTheirSensorsAndUnknownTypesEndTheMessage)
{
	vesk::dyndbg_enable_module("motionhub", true);
	// One sensor slot, set up by hand as type 9, the light.
	struct shub_sensor *light = &sh->sensors[1];
	light->shub = sh;
	light->type = 9;
	init_waitqueue_head(&light->wq);
	// A type no sensor uses (15, 24 bytes) is stepped over.
	ssp_item(data_message([] {
		Bytes m = sample(15, 24, 0xa0);
		Bytes l = sample(9, 21, 0x10);
		m.insert(m.end(), l.begin(), l.end());
		return m;
	}()));
	read_all();
	EXPECT_TRUE(light->fresh);
	Bytes sent = sample(9, 21, 0x10);
	// The stored sample is the 21 bytes after the 0x37 marker and the type byte.
	EXPECT_EQ(Bytes(light->sample, light->sample + 21), Bytes(sent.begin() + 2, sent.begin() + 23));
	// Type 6 has no length: the rest of its message is dropped.
	light->fresh = false;
	// Type 6 has no known length, so the light's sample after it is dropped with the rest of the
	// message.
	ssp_item(data_message([] {
		Bytes m = sample(6, 0, 0);
		Bytes l = sample(9, 21, 0x40);
		m.insert(m.end(), l.begin(), l.end());
		return m;
	}()));
	read_all();
	EXPECT_FALSE(light->fresh);
	// Still the byte of the first sample.
	EXPECT_EQ(light->sample[0], 0x10);
	// No driver is bound here: the device's messages carry the bus's prefix.
	EXPECT_EQ(log_matching("spi3.0: data for sensor 6").size(), 1u);
}

TEST_F(MotionhubSsp, BytesATimeSyncBringsBackAreDrainedInTheSamePass)
{
	struct shub_sensor *light = &sh->sensors[1];
	light->shub = sh;
	light->type = 9;
	init_waitqueue_head(&light->wq);
	size_t syncs = hub->time_syncs_ns().size();
	// More than one fetch holds: the time sync after the third message takes
	// the next bytes back in its own write, in the middle of the drain.
	for (int i = 0; i < 6; i++) {
		// A text item of 600 bytes (0x0258), so each message needs a two-byte item length.
		Bytes text{0x03, 0x58, 0x02};
		text.insert(text.end(), 600, 'a');
		Bytes stream = data_message(text);
		// Long item length with the 0x80 bit set, then the stream length as two little-endian
		// bytes.
		Bytes item{0x21, (uint8_t)(0x80 | (stream.size() + 2) >> 8), (uint8_t)(stream.size() + 2),
			   (uint8_t)stream.size(), (uint8_t)(stream.size() >> 8)};
		item.insert(item.end(), stream.begin(), stream.end());
		hub->queue_frame(item);
	}
	ssp_item(data_message(sample(9, 21, 0x10)));
	read_all();
	// Six messages give two time syncs, each fetching bytes in the middle of the drain.
	EXPECT_EQ(hub->time_syncs_ns().size(), syncs + 2);
	EXPECT_TRUE(light->fresh);
	EXPECT_EQ(light->sample[0], 0x10);
	// No byte fetched during a time sync is lost or counted as stray.
	EXPECT_EQ(sh->stray, 0u);
}

TEST_F(MotionhubSsp, HubTextIsLoggedUpToItsFirstNul)
{
	set_param("mcu_debug", "1");
	// Text of length 8 with a NUL after "hello"; "xy" lies beyond it.
	Bytes text{0x03, 0x08, 0x00, 'h', 'e', 'l', 'l', 'o', 0x00, 'x', 'y'};
	ssp_item(data_message(text));
	read_all();
	EXPECT_EQ(log_matching("spi3.0: MCU: hello").size(), 1u);
	EXPECT_TRUE(log_matching("MCU: hellox").empty());
	// Off (the default), the text goes unlogged.
	set_param("mcu_debug", "0");
	ssp_item(data_message(text));
	read_all();
	// The count stays at one: nothing was logged with mcu_debug at 0.
	EXPECT_EQ(log_matching("spi3.0: MCU: hello").size(), 1u);
}

// The patch file's parser never reads outside the file, whatever it holds.
struct ParseCase {
	const char *what;
	std::string file;
	int err;
	size_t decoded;
};

class MotionhubPatchFile : public ::testing::TestWithParam<ParseCase> {};

TEST_P(MotionhubPatchFile, ReadsOnlyTheFile)
{
	const ParseCase &c = GetParam();
	// Exactly the file's bytes, without a NUL behind them.
	std::vector<u8> *bytes = new std::vector<u8>(c.file.begin(), c.file.end());
	struct shub_patch p = {};
	EXPECT_EQ(shub_patch_parse(bytes->data(), bytes->size(), &p), c.err);
	if (!c.err) {
		// One spare byte beyond the parsed blob length.
		std::vector<u8> out(p.blob_len + 1);
		EXPECT_EQ(shub_patch_decode(bytes->data(), bytes->size(), &p, out.data()), c.decoded);
	}
	delete bytes;
}

// Numbers may be hex, decimal or octal (02 is 2); tags may come in any order; the blob may span
// lines; parsing stops at the file's end, or with -ERANGE or -EINVAL.
const ParseCase parse_cases[] = {
	{"complete", "<AsicVersion=0x4775b1><PatchAddress=1048576>\n<BlobLength=3><Blob=0a 0B\n0c>", 0, 3},
	{"any_order_octal", "<Blob=0102><BlobLength=02><PatchAddress=0x10><AsicVersion=7>", 0, 2},
	{"blob_at_the_end", "<AsicVersion=1><PatchAddress=2><BlobLength=4><Blob=010203", 0, 3},
	{"tag_at_the_end", "<AsicVersion=1><PatchAddress=2><Blob=01><BlobLength=", -EINVAL, 0},
	{"number_without_end", "<Blob=01><AsicVersion=1><PatchAddress=2><BlobLength=1", 0, 1},
	{"number_too_long", "<Blob=01><AsicVersion=1><PatchAddress=2><BlobLength=1234567890123456>", -ERANGE, 0},
	{"missing_blob", "<AsicVersion=1><PatchAddress=2><BlobLength=1>", -EINVAL, 0},
	{"blob_over_half", "<AsicVersion=1><PatchAddress=2><BlobLength=100><Blob=00>", -EINVAL, 0},
	{"not_a_number", "<AsicVersion=zz><PatchAddress=2><BlobLength=1><Blob=00>", -EINVAL, 0},
};

INSTANTIATE_TEST_SUITE_P(Files, MotionhubPatchFile, ::testing::ValuesIn(parse_cases),
			 [](const auto &info) { return std::string(info.param.what); });

} // namespace
