// The voice call that tonehall sets up in the DSP firmware: the messages of
// call start and stop as the firmware took them, the converter and routing
// words, the call buffer, the far end on the speaker, the uplink gateway and
// its parameters, the status lines.
#include "audio_rig.h"
#include "kernel_fixture.h"

#include <linux/errno.h>
#include <linux/dma-mapping.h>
#include <linux/delay.h>
#include <linux/iommu.h>
#include <linux/sched.h>

#include "mm/phys_space.h"
#include "module/loader.h"

#include <cstdlib>

namespace {

using vesk::hw::Calliope;
using vesk::programs::AlsaCtl;
using vesk::programs::AlsaPcm;
using vesk::programs::PcmConfig;

constexpr const char *FIRMWARE = "/sys/kernel/debug/exynos9820-abox/firmware";
constexpr const char *SPEAKER = "/dev/snd/pcmC0D1p";
constexpr const char *RECORD = "/dev/snd/pcmC0D0c";
constexpr const char *UPLINK = "/dev/snd/pcmC0D3p";
const PcmConfig speaker_cfg = {SNDRV_PCM_FORMAT_S32_LE, 4, 48000, 480, 4};
const PcmConfig record_cfg = {SNDRV_PCM_FORMAT_S16_LE, 2, 48000, 480, 4};
const snd_pcm_uframes_t NEVER_STOP = 0x40000000;
const PcmConfig uplink_cfg = {SNDRV_PCM_FORMAT_S32_LE, 2, 48000, 480, 4};

struct Msg {
	uint32_t type, cmd, w3, w4, w5, w6, arg0, arg1;
	bool operator==(const Msg &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Msg &m)
{
	return os << "{" << m.type << "/" << m.cmd << " " << m.w3 << " " << m.w4 << " " << m.w5 << " " << m.w6 << " ("
		  << m.arg0 << ", " << m.arg1 << ")}";
}

class TonehallCall : public vesk::test::AudioRig {
protected:
	int cmd(const std::string &text) { return user().write_file(FIRMWARE, text); }
	std::string status() { return user().read_file(FIRMWARE); }
	Calliope &dsp() { return abox().dsp(); }

	// The firmware running and the card's streams open, as the call needs them.
	void ready(const std::vector<vesk::handset::KnobSetting> &knobs = {})
	{
		boot_audio(knobs);
		ASSERT_EQ(cmd("boot"), 0) << dmesg();
		speaker_ = std::make_unique<AlsaPcm>(user(), SPEAKER);
		ASSERT_EQ(speaker_->set_params(speaker_cfg), 0);
		// Nobody feeds these streams during the call: they run on without stopping.
		ASSERT_EQ(speaker_->sw_params(1, NEVER_STOP), 0);
		ASSERT_EQ(speaker_->prepare(), 0);
		std::vector<int32_t> silence(480 * 4 * 4);
		ASSERT_EQ(speaker_->writei(silence.data(), 480 * 4), 480 * 4);
		record_ = std::make_unique<AlsaPcm>(user(), RECORD);
		ASSERT_EQ(record_->set_params(record_cfg), 0);
		ASSERT_EQ(record_->sw_params(1, NEVER_STOP), 0);
		ASSERT_EQ(record_->prepare(), 0);
		ASSERT_EQ(record_->start(), 0);
		run_ms(1);
	}
	// The uplink stream running on a constant level, and the call switched onto it.
	void switch_to_uplink_level(AlsaCtl &ctl)
	{
		uplink_ = std::make_unique<AlsaPcm>(user(), UPLINK);
		ASSERT_EQ(uplink_->set_params(uplink_cfg), 0);
		ASSERT_EQ(uplink_->sw_params(1, NEVER_STOP), 0);
		ASSERT_EQ(uplink_->prepare(), 0);
		std::vector<int32_t> level(480 * 2 * 4, 0x10000000);
		ASSERT_EQ(uplink_->writei(level.data(), 480 * 4), 480 * 4);
		ASSERT_EQ(ctl.set("Call Uplink Switch", 1), 0);
	}
	void TearDown() override
	{
		uplink_.reset();
		speaker_.reset();
		record_.reset();
		AudioRig::TearDown();
	}
	// The messages the firmware took after `from`, without the position replies.
	std::vector<Msg> taken(size_t from = 0)
	{
		std::vector<Msg> out;
		const auto &all = dsp().taken();
		for (size_t i = from; i < all.size(); i++) {
			const auto &m = all[i];
			if (m.type() == 2 && m.cmd() == 22)
				continue;
			out.push_back({m.type(), m.cmd(), m.w[3], m.w[4], m.w[5], m.w[6], m.arg0, m.arg1});
		}
		return out;
	}

	std::unique_ptr<AlsaPcm> speaker_, record_, uplink_;
};

// What call start sends, in order.
std::vector<Msg> call_start_messages()
{
	std::vector<Msg> m;
	for (uint32_t c = 1; c <= 14; c++)
		m.push_back({10, c, 48000, 0, 0, 0, 48000, 0});
	const uint32_t widths[14] = {24, 32, 24, 16, 16, 24, 24, 32, 16, 16, 24, 16, 16, 16};
	for (uint32_t j = 0; j < 14; j++)
		m.push_back({10, 16 + j, widths[j], j == 1 ? 4u : 2u, 0, 0, widths[j], j == 1 ? 4u : 2u});
	m.push_back({10, 0x30, 0x9000, 0, 0, 0, 0x9000, 0});
	m.push_back({1, 0x50, 2, 0, 0, 0, 2, 0});
	m.push_back({1, 0x60, 0, 0, 0, 0, 0, 0});
	const uint32_t controls[14][2] = {{218, 1}, {100, 1}, {101, 41}, {139, 1}, {197, 1}, {198, 14}, {145, 1},
					  {206, 1}, {207, 16}, {121, 1}, {122, 37}, {148, 1}, {212, 1}, {213, 17}};
	for (const auto &c : controls)
		m.push_back({1, 0xC1, 0xAB0C, c[0], 0, c[1], 0xAB0C, c[0]});
	m.push_back({1, 0xA0, 0, 0, 0, 0, 0, 0});
	struct {
		uint32_t type, index, ch, bits, rate, iova;
	} dmas[6] = {{2, 4, 2, 16, 32000, 0x91400000}, {3, 2, 4, 16, 32000, 0x92200000},
		     {3, 3, 2, 32, 48000, 0x92300000}, {3, 4, 4, 32, 48000, 0x92400000},
		     {3, 7, 4, 16, 48000, 0x92700000}, {2, 7, 4, 32, 48000, 0x91700000}};
	for (const auto &d : dmas) {
		m.push_back({d.type, 11, d.index, 0, 0, 0, d.index, 0});
		m.push_back({d.type, 20, d.index, d.iova, 60 * d.ch * d.bits, 4, d.index, 0});
		m.push_back({d.type, 14, d.index, d.rate, d.bits, d.ch, d.index, 0});
		m.push_back({d.type, 16, d.index, 0, 0, 0, d.index, 0});
		m.push_back({d.type, 17, d.index, 1, 0, 0, d.index, 0});
	}
	return m;
}

TEST_F(TonehallCall, CallStartSendsTheSetUpTheFirmwareExpects)
{
	ready();
	size_t from = dsp().taken().size();
	AlsaCtl ctl(user(), "/dev/snd/controlC0");
	EXPECT_EQ(ctl.get("Call Active"), 0);
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	EXPECT_TRUE(log_has(std::string(DEV) + "call audio up"));
	EXPECT_EQ(ctl.get("Call Active"), 1);
	EXPECT_EQ(ctl.set("Call Active", 0), -EPERM);
	EXPECT_TRUE(dsp().call_set_up());
	std::vector<Msg> seen;
	// Position requests come in as soon as the first DMA runs; only the start's own messages here.
	run_ms(1);
	seen = taken(from);
	seen.resize(std::min(seen.size(), call_start_messages().size()));
	EXPECT_EQ(seen, call_start_messages());
	for (unsigned i : {4u, 7u})
		EXPECT_TRUE(log_has(std::string(DEV) + "RDMA" + std::to_string(i) + " ack on"));
	EXPECT_EQ(cmu(0x182C), 31u);

	// The firmware's position requests are answered half a buffer ahead (it checks each).
	run_ms(100);
	EXPECT_NE(status().find("ack 0x90/"), std::string::npos) << status();

	size_t before_hangup = dsp().taken().size();
	ASSERT_EQ(cmd("hangup"), 0);
	run_ms(1);
	EXPECT_TRUE(log_has(std::string(DEV) + "call audio down"));
	EXPECT_EQ(ctl.get("Call Active"), 0);
	EXPECT_EQ(cmu(0x182C), 47u);
	std::vector<Msg> stop;
	for (const auto &m : taken(before_hangup))
		if (!(m.cmd == 18 && (m.type == 2 || m.type == 3)))
			stop.push_back(m);
	std::vector<Msg> want;
	struct {
		uint32_t type, index;
	} rev[6] = {{2, 7}, {3, 7}, {3, 4}, {3, 3}, {3, 2}, {2, 4}};
	for (const auto &d : rev)
		for (uint32_t c : {17u, 15u, 12u})
			want.push_back({d.type, c, d.index, 0, 0, 0, d.index, 0});
	want.push_back({1, 0x50, 0, 0, 0, 0, 0, 0});
	EXPECT_EQ(stop, want);
	EXPECT_TRUE(log_has(std::string(DEV) + "RDMA4 ack off"));
}

TEST_F(TonehallCall, ConvertersAndRoutingTakeTheCallsWords)
{
	ready();
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	struct {
		uint32_t block, w00, w10, w14, w18, w1c, w2c;
	} asrc[8] = {
		{0x2A00, 0x009000BC, 0x18000, 4915, 0x10000, 3276, 0x40}, {0x2300, 0x009000BC, 0x18000, 4915, 0x18000, 4915, 0},
		{0x2200, 0x009000FC, 0x18000, 4915, 0x18000, 4915, 0},    {0x4600, 0x009000BC, 0x10000, 3276, 0x18000, 4915, 0},
		{0x4500, 0x009000BC, 0x18000, 4915, 0x18000, 4915, 0},    {0x4400, 0x009000FC, 0x18000, 4915, 0x18000, 4915, 0},
		{0x4300, 0x009000BC, 0x18000, 4915, 0x18000, 4915, 0},    {0x4100, 0x009000BC, 0x18000, 4915, 0x18000, 4915, 0},
	};
	for (const auto &a : asrc) {
		SCOPED_TRACE(a.block);
		EXPECT_EQ(sfr(a.block + 0x00), a.w00);
		EXPECT_EQ(sfr(a.block + 0x10), a.w10);
		EXPECT_EQ(sfr(a.block + 0x14), a.w14);
		EXPECT_EQ(sfr(a.block + 0x18), a.w18);
		EXPECT_EQ(sfr(a.block + 0x1C), a.w1c);
		EXPECT_EQ(sfr(a.block + 0x2C), a.w2c);
	}
	EXPECT_EQ(sfr(0x0044), 0x08009188u);
	EXPECT_EQ(sfr(0x0048), 0x00300000u);
	EXPECT_EQ(sfr(0x0504), 0x11857000u);
	EXPECT_EQ(sfr(0x0514), 0x1B4DF7DFu);
	EXPECT_EQ(sfr(0x0510), 0x01000017u);
	// UAIF0 clocks 2 x 24 bits at 2.304 MHz: 48 kHz.
	EXPECT_EQ(abox().port_format(0).bclk_hz, 2304000u);
	EXPECT_EQ(abox().port_format(0).frame_hz(), 48000u);
}

TEST_F(TonehallCall, TheSpeakerPlaysTheFarEnd)
{
	ready();
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	size_t from = amp(0).played().size();
	run_ms(200);
	const auto &played = amp(0).played();
	ASSERT_GT(played.size(), from + 9000);
	// Find where the tone starts, then every frame is the next one of the far end's.
	size_t at = from;
	while (at < played.size() && played[at] == 0)
		at++;
	ASSERT_LT(at + 4800, played.size());
	uint64_t phase = 0;
	while (phase < 48000 && (played[at] >> 16) != Calliope::far_end(phase, 48000, 440))
		phase++;
	size_t bad = 0;
	for (size_t i = 0; i < 4800; i++)
		bad += (played[at + i] >> 16) != Calliope::far_end(phase + i, 48000, 440);
	EXPECT_EQ(bad, 0u);
}

TEST_F(TonehallCall, ToneReplacesTheFarEndWithASquareWave)
{
	ready();
	EXPECT_EQ(cmd("tone"), -EINVAL);
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	run_ms(20);
	ASSERT_EQ(cmd("tone"), 0);
	run_ms(1);
	EXPECT_EQ(dsp().controls().at(122), 0u);
	size_t from = amp(1).played().size();
	run_ms(100);
	const auto &played = amp(1).played();
	std::map<int32_t, size_t> values;
	for (size_t i = from; i < played.size(); i++)
		values[played[i]]++;
	EXPECT_EQ(values.size(), 2u);
	EXPECT_GT(values[0x08000000], 2000u);
	EXPECT_GT(values[(int32_t)0xF8000000], 2000u);
}

struct StartCase {
	const char *name;
	int err;
};

TEST_F(TonehallCall, CallBootsTheFirmwareFirstAndRefusesASecondCall)
{
	boot_audio();
	ASSERT_EQ(cmd("hangup"), 0);
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	EXPECT_TRUE(log_has(std::string(DEV) + "Calliope is ready to sing (version:C107)"));
	EXPECT_EQ(cmd("call"), -EALREADY);
	ASSERT_EQ(cmd("stop"), 0);
	EXPECT_TRUE(log_has(std::string(DEV) + "call audio down"));
	EXPECT_FALSE(dsp().running());
	// Without the card's streams nobody set the chips up for the ports the call enables.
	for (const auto &v : machine().checker().take())
		EXPECT_TRUE(v.text.find("SYSCLK") != std::string::npos || v.text.find("BCLK 0 Hz") != std::string::npos)
			<< v.text;
}

TEST_F(TonehallCall, CallBeforeAnyPcmIsRefused)
{
	boot_audio({}, false);
	EXPECT_EQ(cmd("call"), -ENODEV);
	EXPECT_TRUE(status().starts_with("running 1 in_call 0 "));
}

TEST_F(TonehallCall, ACallThatCannotBeQueuedFailsWithBusy)
{
	ready();
	ASSERT_EQ(machine().set_knob({"abox", "queue_stalls", "1"}), "");
	EXPECT_EQ(cmd("call"), -EBUSY);
	EXPECT_TRUE(status().starts_with("running 1 in_call 0 "));
}

TEST_F(TonehallCall, AFailedMapReleasesTheCallBuffer)
{
	ready();
	struct iommu_domain *domain = iommu_get_domain_for_dev(abox_dev());
	ASSERT_NE(domain, nullptr);
	// Something else holds WDMA3's call address: the start cannot map its piece there.
	void *blocker = nullptr;
	dma_addr_t blocker_dma = 0;
	blocker = dma_alloc_coherent(abox_dev(), 0x10000, &blocker_dma, GFP_KERNEL);
	ASSERT_NE(blocker, nullptr);
	ASSERT_EQ(iommu_map(domain, 0x92300000, blocker_dma, 0x10000, IOMMU_READ | IOMMU_WRITE, GFP_KERNEL), 0);
	EXPECT_EQ(cmd("call"), -EEXIST);
	EXPECT_EQ(iommu_iova_to_phys(domain, 0x91400000), 0u);
	EXPECT_EQ(iommu_iova_to_phys(domain, 0x92200000), 0u);
	iommu_unmap(domain, 0x92300000, 0x10000);
	dma_free_coherent(abox_dev(), 0x10000, blocker, blocker_dma);
	// The next start allocates and maps the whole buffer.
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	EXPECT_NE(iommu_iova_to_phys(domain, 0x92300000), 0u);
}

struct GatewayCase {
	const char *name;
	const char *bridge;
	const char *asrc_is;
	uint32_t before; // ctrl2 as the call left it
	uint32_t ctrl2;
	uint32_t is, is_frac;
};

class Gateway : public TonehallCall, public ::testing::WithParamInterface<GatewayCase> {};

TEST_P(Gateway, FollowsTheSwitchTheCallAndTheUplinkStream)
{
	const GatewayCase &c = GetParam();
	ready();
	ASSERT_EQ(user().write_file("/sys/module/tonehall/parameters/gw_bridge", c.bridge), 0);
	ASSERT_EQ(user().write_file("/sys/module/tonehall/parameters/gw_asrc_is", c.asrc_is), 0);
	AlsaCtl ctl(user(), "/dev/snd/controlC0");
	// Stored only while no call is up.
	ASSERT_EQ(ctl.set("Call Uplink Switch", 1), 0);
	EXPECT_EQ(ctl.get("Call Uplink Switch"), 1);
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	EXPECT_TRUE(log_matching("NSRC1 on SIFS2").empty());
	uint32_t call_4610 = sfr(0x4610), call_4614 = sfr(0x4614);
	ASSERT_EQ(cmd("sfr 0x48 " + std::to_string(c.before)), 0);

	uplink_ = std::make_unique<AlsaPcm>(user(), UPLINK);
	ASSERT_EQ(uplink_->set_params(uplink_cfg), 0);
	ASSERT_EQ(uplink_->prepare(), 0);
	std::vector<int32_t> frames(480 * 2 * 4);
	ASSERT_EQ(uplink_->writei(frames.data(), 480 * 4), 480 * 4);
	EXPECT_TRUE(log_has(std::string(DEV) + "call uplink: NSRC1 on SIFS2 (ctrl1 08009188 ctrl2 " + c.name + ")"))
		<< dmesg();
	EXPECT_EQ(sfr(0x0044), 0x08009138u);
	EXPECT_EQ(sfr(0x0048), c.ctrl2);
	EXPECT_EQ(sfr(0x0298), 127u);
	EXPECT_EQ(sfr(0x4610), c.is ? c.is : call_4610);
	EXPECT_EQ(sfr(0x4614), c.is ? c.is_frac : call_4614);

	ASSERT_EQ(uplink_->drop(), 0);
	EXPECT_TRUE(log_has(std::string(DEV) + "call uplink: NSRC1 back on the mics"));
	EXPECT_EQ(sfr(0x0044), 0x08009188u);
	EXPECT_EQ(sfr(0x0048), c.before);
	EXPECT_EQ(sfr(0x4610), call_4610);
	EXPECT_EQ(sfr(0x4614), call_4614);

	// The same value again changes nothing.
	ASSERT_EQ(ctl.set("Call Uplink Switch", 1), 0);
	ASSERT_EQ(uplink_->prepare(), 0);
	ASSERT_EQ(uplink_->writei(frames.data(), 480 * 4), 480 * 4);
	ASSERT_EQ(ctl.set("Call Uplink Switch", 0), 0);
	EXPECT_EQ(log_matching("NSRC1 back on the mics").size(), 2u);
	EXPECT_EQ(log_matching("NSRC1 on SIFS2").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Tonehall, Gateway,
			 ::testing::Values(GatewayCase{"00100000", "0", "16384", 0x00300000, 0x00100000, 16384, 819},
					   GatewayCase{"00300000", "1", "0", 0x00100000, 0x00300000, 0, 0},
					   GatewayCase{"00100000", "2", "4000", 0x00100000, 0x00100000, 4000, 200}),
			 [](const auto &info) { return std::string("bridge_") + info.param.bridge; });

TEST_F(TonehallCall, TheUplinkFollowsTheSwitch)
{
	ready({{"codec@1a", "main_mic_hz", "1000"}});
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	run_ms(100);
	size_t mics_end = dsp().uplink().size();
	AlsaCtl ctl(user(), "/dev/snd/controlC0");
	// A constant level on the uplink stream, where the microphones give a tone.
	ASSERT_NO_FATAL_FAILURE(switch_to_uplink_level(ctl));
	run_ms(30);
	size_t switched = dsp().uplink().size();
	run_ms(30);
	const auto &ul = dsp().uplink();
	size_t nonzero = 0;
	for (size_t i = mics_end / 2; i < mics_end; i++)
		nonzero += ul[i] != 0;
	EXPECT_GT(nonzero, (mics_end / 2) * 9 / 10) << "the microphones' tone";
	// From the next engine tick on, the stream's level and nothing else.
	size_t wrong = 0;
	for (size_t i = switched + 160; i < ul.size(); i++)
		wrong += ul[i] != 0x1000;
	EXPECT_EQ(wrong, 0u);
	EXPECT_GT(ul.size(), switched + 800);
}

TEST_F(TonehallCall, UnbindDuringACallStopsTheDspFirstAndFreesTheCallBuffer)
{
	ready();
	auto spans = [] { return vesk::phys().dma_pool().used; };
	auto before = spans();
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	// The call buffer: the one new allocation of 384 KiB (the others are page tables).
	uint64_t call_buf = UINT64_MAX;
	for (const auto &[off, span] : spans())
		if (span == 0x60000 && !before.count(off))
			call_buf = off;
	ASSERT_NE(call_buf, UINT64_MAX);
	// The uplink gateway applied and the downlink recorded while the device goes.
	AlsaCtl ctl(user(), "/dev/snd/controlC0");
	ASSERT_NO_FATAL_FAILURE(switch_to_uplink_level(ctl));
	AlsaPcm downlink(user(), "/dev/snd/pcmC0D2c");
	ASSERT_EQ(downlink.set_params({SNDRV_PCM_FORMAT_S16_LE, 2, 32000, 320, 16}), 0);
	ASSERT_EQ(downlink.prepare(), 0);
	ASSERT_EQ(downlink.start(), 0);
	run_ms(50);
	ASSERT_TRUE(log_has(std::string(DEV) + "call uplink: NSRC1 on SIFS2 (ctrl1 08009188 ctrl2 00100000)"))
		<< dmesg();

	struct device *dev = abox_dev();
	ASSERT_NE(dev, nullptr);
	device_release_driver(dev);
	put_device(dev);
	// The DSP stopped its DMAs and was powered down before the buffer went: the
	// model reports any access of the DSP or an engine to memory no longer mapped.
	EXPECT_FALSE(dsp().powered());
	for (auto [write, index] : {std::pair{false, 4u}, {true, 2u}, {true, 3u}, {true, 4u}, {true, 7u}, {false, 7u}})
		EXPECT_FALSE(abox().dma_running(write, index)) << (write ? "WDMA" : "RDMA") << index;
	EXPECT_TRUE(log_has(std::string(DEV) + "call audio down"));
	EXPECT_EQ(spans().count(call_buf), 0u);
	std::vector<int16_t> frames(320 * 2);
	EXPECT_EQ(downlink.readi(frames.data(), 320), -ENODEV);
	run_ms(4000);
	EXPECT_EQ(downlink.close(), 0);
}

TEST_F(TonehallCall, StatusShowsEachCallDma)
{
	ready({{"abox", "rings_in_sram", "1"}});
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	run_ms(50);
	std::string st = status();
	EXPECT_NE(st.find("\nRDMA4 status 8"), std::string::npos) << st;
	EXPECT_NE(st.find(" buf 18d3a000 vol 00800000 peak  8192  pos "), std::string::npos) << st;
	EXPECT_NE(st.find("/7680:"), std::string::npos) << st;
	EXPECT_NE(st.find("\nWDMA2 status 8"), std::string::npos) << st;
	EXPECT_NE(st.find("\nRDMA7 status 8"), std::string::npos) << st;
	EXPECT_NE(st.find(" buf 91700000 vol 00800000 peak  8192\n"), std::string::npos) << st;
	EXPECT_NE(st.find("\nRDMA0 status "), std::string::npos) << st;
	EXPECT_NE(st.find("\nWDMA1 status "), std::string::npos) << st;
}

} // namespace

// --- the call-downlink tap and the uplink trace ---

namespace {

constexpr const char *DOWNLINK = "/dev/snd/pcmC0D2c";
constexpr const char *TAP = "/sys/kernel/debug/exynos9820-abox/tap";
constexpr const char *UL = "/sys/kernel/debug/exynos9820-abox/ul";
const PcmConfig downlink_cfg = {SNDRV_PCM_FORMAT_S16_LE, 2, 32000, 320, 16}; // twice RDMA4's ring
constexpr uint32_t RDMA4_SRAM = 0x3A000; // where the DSP puts RDMA4's ring when asked to use SRAM
constexpr uint32_t RING = 7680;

class Tap : public TonehallCall {
protected:
	void param(const std::string &name, const std::string &value)
	{
		ASSERT_EQ(user().write_file("/sys/module/tonehall/parameters/" + name, value), 0);
	}
	void start_downlink()
	{
		downlink_ = std::make_unique<AlsaPcm>(user(), DOWNLINK);
		ASSERT_EQ(downlink_->set_params(downlink_cfg), 0);
		ASSERT_EQ(downlink_->sw_params(1, NEVER_STOP), 0);
		ASSERT_EQ(downlink_->prepare(), 0);
		ASSERT_EQ(downlink_->start(), 0);
	}
	// Reads what the stream has for ms of virtual time, in periods.
	std::vector<int16_t> record(unsigned ms)
	{
		std::vector<int16_t> out;
		std::vector<int16_t> buf(320 * 2);
		for (unsigned t = 0; t < ms; t += 10) {
			long got = downlink_->readi(buf.data(), 320);
			EXPECT_EQ(got, 320);
			if (got <= 0)
				break;
			out.insert(out.end(), buf.begin(), buf.begin() + got * 2);
		}
		return out;
	}
	void TearDown() override
	{
		downlink_.reset();
		TonehallCall::TearDown();
	}
	// Event names of the "tap" file, in order.
	std::vector<std::string> events()
	{
		std::vector<std::string> out;
		std::string text = user().read_file(TAP);
		size_t nl = text.find('\n');
		while (nl != std::string::npos && nl + 1 < text.size()) {
			size_t next = text.find('\n', nl + 1);
			std::string line = text.substr(nl + 1, next - nl - 1);
			size_t sp = line.find(' ');
			out.push_back(line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1));
			nl = next;
		}
		return out;
	}
	void write_ring(uint16_t base)
	{
		auto &sram = abox().sram();
		for (uint32_t i = 0; i < RING / 2; i++) {
			uint16_t v = (uint16_t)(base + i);
			sram[RDMA4_SRAM + 2 * i] = (uint8_t)v;
			sram[RDMA4_SRAM + 2 * i + 1] = (uint8_t)(v >> 8);
		}
	}

	std::unique_ptr<AlsaPcm> downlink_;
};

// The recording, from its first sound on, is the far end frame after frame.
size_t gaps(const std::vector<int16_t> &rec, size_t *checked)
{
	size_t at = 0;
	while (at < rec.size() && rec[at] == 0)
		at += 2;
	// A sample value comes twice in each cycle, rising and falling: match a run of frames.
	auto matches = [&](uint64_t phase) {
		for (size_t k = 0; k < 8; k++)
			if (at + 2 * k < rec.size() && rec[at + 2 * k] != Calliope::far_end(phase + k, 32000, 440))
				return false;
		return true;
	};
	uint64_t phase = 0;
	while (phase < 32000 && at < rec.size() && !matches(phase))
		phase++;
	size_t bad = 0;
	*checked = 0;
	for (size_t i = at; i + 1 < rec.size(); i += 2, phase++, ++*checked)
		bad += rec[i] != Calliope::far_end(phase, 32000, 440) || rec[i + 1] != rec[i];
	return bad;
}

} // namespace

TEST_F(Tap, WithoutACallTheTapGivesSilenceAtTheStreamsRate)
{
	boot_audio();
	start_downlink();
	uint64_t t0 = now_ns();
	auto rec = record(500);
	EXPECT_EQ(rec.size(), 16000u * 2);
	EXPECT_NEAR((double)(now_ns() - t0), 500e6, 11e6);
	for (int16_t s : rec)
		ASSERT_EQ(s, 0);
}

TEST_F(Tap, SilenceDoesNotCatchUpAStallOfMoreThanASecond)
{
	boot_audio();
	start_downlink();
	record(100);
	auto hw_ptr = [&] {
		snd_pcm_status st = {};
		EXPECT_EQ(downlink_->status(st), 0);
		return (uint64_t)st.hw_ptr;
	};
	// Interrupts held off for 1.5 s: the late tick gives half a buffer (2560 frames),
	// then the silence restarts from that tick at the stream's rate.
	uint64_t before = hw_ptr();
	local_irq_disable();
	udelay(1500000);
	local_irq_enable();
	EXPECT_EQ(hw_ptr() - before, 2560u);
	run_ms(20);
	EXPECT_NEAR((double)(hw_ptr() - before), 2560 + 640, 32);
}

struct DownlinkCase {
	const char *name;
	const char *tap_mode;
	bool bursts;
	bool sram;
};

class Downlink : public Tap, public ::testing::WithParamInterface<DownlinkCase> {};

TEST_P(Downlink, TheRecordingIsTheFarEndWithoutGaps)
{
	const DownlinkCase &c = GetParam();
	ready({{"abox", "downlink_bursts", c.bursts ? "1" : "0"}, {"abox", "rings_in_sram", c.sram ? "1" : "0"}});
	param("gw_tap_mode", c.tap_mode);
	param("gw_tap_trace", "1");
	start_downlink();
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	auto rec = record(1000);
	size_t checked = 0;
	EXPECT_EQ(gaps(rec, &checked), 0u);
	EXPECT_GT(checked, 28000u);
	if (std::string(c.tap_mode) == "1") {
		auto ev = events();
		EXPECT_EQ(std::count(ev.begin(), ev.end(), "repeat"), 0);
		EXPECT_EQ(std::count(ev.begin(), ev.end(), "drop"), 0);
		EXPECT_GT(std::count(ev.begin(), ev.end(), "frame"), 14);
	}
}

INSTANTIATE_TEST_SUITE_P(Tonehall, Downlink,
			 ::testing::Values(DownlinkCase{"RingModeCallBuffer", "1", true, false},
					   DownlinkCase{"RingModeSram", "1", true, true},
					   DownlinkCase{"PositionModeCallBuffer", "0", false, false},
					   DownlinkCase{"PositionModeSram", "2", false, true}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tap, AHangUpFallsBackToSilenceAndTheNextCallIsRecordedAfresh)
{
	ready({{"abox", "downlink_bursts", "1"}});
	start_downlink();
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	record(300);
	ASSERT_EQ(cmd("hangup"), 0);
	auto quiet = record(300);
	// What was in the buffer at the hang-up comes first; then silence at the stream's rate.
	ASSERT_EQ(quiet.size(), 9600u * 2);
	for (size_t i = quiet.size() / 2; i < quiet.size(); i++)
		ASSERT_EQ(quiet[i], 0) << i;
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	auto rec = record(1000);
	size_t checked = 0;
	EXPECT_EQ(gaps(rec, &checked), 0u);
	EXPECT_GT(checked, 28000u);
}

TEST_F(Tap, RingModeEmitsAChangedRingOnceItHoldsStill)
{
	ready({{"abox", "rings_in_sram", "1"}, {"abox", "downlink_held", "1"}});
	param("gw_tap_trace", "1");
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	write_ring(0);
	start_downlink(); // the first tick takes the ring as it is, without emitting it
	run_ms(5);
	// A new ring: "change" at the tick that sees it, "frame" at the next.
	write_ring(1000);
	run_ms(3);
	EXPECT_EQ(events(), (std::vector<std::string>{"change", "frame"}));
	// The stream got the ring whole, and nothing before it.
	std::vector<int16_t> ring(RING / 2);
	ASSERT_EQ(downlink_->readi(ring.data(), RING / 4), (long)RING / 4);
	for (uint32_t i = 0; i < RING / 2; i++)
		ASSERT_EQ(ring[i], (int16_t)(1000 + i)) << i;
	// Left alone, it is played again only once the stream is more than the ring plus 2 ms
	// behind: the account started at the first tick and one ring (60 ms) went out, so the
	// repeat comes at the first tick more than 122 ms after it.
	run_ms(113);
	EXPECT_EQ(events().size(), 2u);
	run_ms(4);
	auto ev = events();
	ASSERT_EQ(ev.size(), 3u) << user().read_file(TAP);
	std::string text = user().read_file(TAP);
	EXPECT_NE(text.find("\n123000 repeat 8064 "), std::string::npos) << text;
	ASSERT_EQ(downlink_->readi(ring.data(), RING / 4), (long)RING / 4);
	EXPECT_EQ(ring[0], 1000);
	EXPECT_EQ(ring[RING / 2 - 1], (int16_t)(1000 + RING / 2 - 1));
	// Rings faster than real time: once the stream is two rings ahead the next is dropped.
	for (uint16_t k = 2; k < 6; k++) {
		write_ring((uint16_t)(1000 * k));
		run_ms(2);
	}
	ev = events();
	EXPECT_EQ(std::vector<std::string>(ev.begin() + 3, ev.end()),
		  (std::vector<std::string>{"change", "frame", "change", "frame", "change", "frame", "change", "drop"}))
		<< user().read_file(TAP);
	// Writing the file empties it.
	ASSERT_EQ(user().write_file(TAP, "x"), 0);
	EXPECT_TRUE(user().read_file(TAP).starts_with("mode 1 trace 1 events 0 (us ev behind status sig)\n"));
}

TEST_F(Tap, TheEventTraceHoldsFourThousandNinetySixEvents)
{
	ready();
	param("gw_tap_trace", "1");
	start_downlink();
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	// A streaming far end changes the ring at nearly every tick.
	for (int i = 0; i < 12 && user().read_file(TAP).find("events 4096 ") == std::string::npos; i++)
		record(1000);
	std::string text = user().read_file(TAP);
	EXPECT_TRUE(text.starts_with("mode 1 trace 1 events 4096 (us ev behind status sig)\n")) << text.substr(0, 80);
	EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4097);
	record(100);
	EXPECT_EQ(user().read_file(TAP).substr(0, 40), text.substr(0, 40));
}

// Where a recording of write_ring(0) skips: (sample index, frames skipped) for each step
// between frames other than the next frame of the ring; a frame whose two channels disagree
// counts as a skip of -1.
std::vector<std::pair<size_t, int>> skips(const std::vector<int16_t> &rec)
{
	std::vector<std::pair<size_t, int>> out;
	const int frames = RING / 4;
	for (size_t i = 0; i + 1 < rec.size(); i += 2) {
		if (rec[i + 1] != rec[i] + 1) {
			out.push_back({i, -1});
			continue;
		}
		if (i == 0)
			continue;
		int step = ((rec[i] - rec[i - 2]) / 2 + frames) % frames;
		if (step != 1)
			out.push_back({i, step - 1});
	}
	return out;
}

TEST_F(Tap, PositionModeFollowsTheEngineWithItsLead)
{
	ready({{"abox", "rings_in_sram", "1"}, {"abox", "downlink_held", "1"}});
	param("gw_tap_mode", "0");
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	write_ring(0);
	start_downlink();
	// Frame after frame of the ring, the first tick having given nothing to be behind.
	auto rec = record(200);
	EXPECT_EQ(skips(rec), (std::vector<std::pair<size_t, int>>{}));
	// A lead past the ring's end is taken modulo the ring and in whole frames: 6 bytes are one frame.
	param("gw_tap_lead", std::to_string(RING + 6));
	auto more = record(100);
	rec.insert(rec.end(), more.begin(), more.end());
	auto skipped = skips(rec);
	ASSERT_EQ(skipped.size(), 1u);
	EXPECT_EQ(skipped[0].second, 1);
	// Interrupts held off past three quarters of the ring: the tap starts again where the engine
	// reads, skipping what it missed (50 ms, 1600 frames) instead of copying a stale ring.
	local_irq_disable();
	udelay(50000);
	local_irq_enable();
	more = record(100);
	rec.insert(rec.end(), more.begin(), more.end());
	skipped = skips(rec);
	ASSERT_EQ(skipped.size(), 2u);
	EXPECT_NEAR(skipped[1].second, 1600, 64);
}

TEST_F(Tap, TheUplinkTraceCopiesWdma2UntilFourMiB)
{
	ready({{"abox", "rings_in_sram", "1"}, {"codec@1a", "main_mic_hz", "1000"}});
	param("gw_ul_trace", "1");
	param("gw_tap_mode", "0"); // the recording keeps time with the call
	start_downlink();
	ASSERT_EQ(cmd("call"), 0) << dmesg();
	record(100);
	EXPECT_EQ(log_matching("ul trace: WDMA2 ring 18d3c000+3c00 ctrl0 0040").size(), 1u) << dmesg();
	std::string ul = user().read_file(UL);
	EXPECT_GT(ul.size(), 15000u);
	EXPECT_LT(ul.size(), 30000u);
	// What the far end hears: the DSP's uplink, four channels of 16 bits.
	const auto &heard = dsp().uplink();
	auto *s = reinterpret_cast<const int16_t *>(ul.data());
	size_t frames = ul.size() / 8, off = 0;
	auto lines_up = [&](size_t at) {
		for (size_t i = 0; i < 32 && i < frames; i++)
			if (at + i >= heard.size() || heard[at + i] != s[i * 4])
				return false;
		return true;
	};
	while (off < heard.size() && !lines_up(off))
		off++;
	ASSERT_LT(off, heard.size());
	EXPECT_GT(*std::max_element(s, s + ul.size() / 2), 1000); // the microphone's tone, not silence
	size_t bad = 0;
	for (size_t i = 0; i < frames && off + i < heard.size(); i++)
		bad += s[i * 4] != heard[off + i] || s[i * 4 + 3] != heard[off + i];
	EXPECT_EQ(bad, 0u);
	// Written, it starts again from its first byte, logging the ring again.
	ASSERT_EQ(user().write_file(UL, "0"), 0);
	record(20);
	EXPECT_EQ(log_matching("ul trace: WDMA2 ring").size(), 2u);
	EXPECT_LT(user().read_file(UL).size(), 8000u);
	// 256 KB/s: full after about sixteen seconds, and not a byte more.
	for (int i = 0; i < 18; i++)
		record(1000);
	EXPECT_EQ(user().read_file(UL).size(), 4u * 1024 * 1024);
}
