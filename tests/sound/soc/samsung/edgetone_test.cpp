// edgetone on the handset: edgelink's stream on the DisplayPort controller
// model, PDMA0 feeding the audio FIFO, the monitor's sink taking the audio.
#include <drm/drm_modes.h>
#include <linux/amba/bus.h>
#include <linux/of.h>
#include <linux/platform_device.h>

#include "../../../drivers/gpu/drm/tiny/edgelink_rig.h"
#include "alsa_pcm.h"
#include "fs/user.h"
#include "module/loader.h"
#include "of/of_tree.h"
#include "wiring/pdma.h"

#include "cmu/cmu_cam.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace vesk::test {
namespace {

constexpr const char *PCM = "/dev/snd/pcmC0D0p";
constexpr const char *CTL = "/dev/snd/controlC0";
constexpr const char *REGS = "/sys/module/edgetone/parameters/regs";
constexpr const char *LINK_KHZ = "/sys/module/edgetone/parameters/link_khz";

struct drm_display_mode mode_1080p60()
{
	struct drm_display_mode m = {};
	m.clock = 148500;
	m.hdisplay = 1920;
	m.hsync_start = 2008;
	m.hsync_end = 2052;
	m.htotal = 2200;
	m.vdisplay = 1080;
	m.vsync_start = 1084;
	m.vsync_end = 1089;
	m.vtotal = 1125;
	m.flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
	strcpy(m.name, "1920x1080");
	return m;
}

class Edgetone : public EdgelinkRig {
protected:
	const struct drm_display_mode p1080 = mode_1080p60();
	hw::CmuCam *cmu = nullptr;

	void start_all(const std::vector<handset::KnobSetting> &knobs = {})
	{
		start(knobs);
		cmu = dynamic_cast<hw::CmuCam *>(machine().model("clock-controller@1a000000"));
		ASSERT_NE(cmu, nullptr);
	}
	// The monitor plugged and edgelink's stream running, as scanhost starts it.
	void stream()
	{
		plug();
		ASSERT_EQ(stream_on(&p1080), 0) << dmesg();
		run_ms(10);
	}
	std::string regs() { return User().read_file(REGS); }
	long jack()
	{
		User u;
		int fd = u.open(CTL, O_RDWR);
		if (fd < 0)
			return fd;
		snd_ctl_elem_value v = {};
		v.id.iface = SNDRV_CTL_ELEM_IFACE_CARD;
		std::strcpy((char *)v.id.name, "HDMI Jack");
		long ret = u.ioctl(fd, SNDRV_CTL_IOCTL_ELEM_READ, &v);
		u.close(fd);
		return ret < 0 ? ret : v.value.integer.value[0];
	}
	bool nothing_left()
	{
		return !of_find_node_by_path("/soc@0/edgetone") && vesk::of::tree().overlays.empty() &&
		       !bus_find_device_by_name(&platform_bus_type, nullptr, "edgetone-root") &&
		       !cmu->gate_on(0x43) && !cmu->gate_on(0x45) && !cmu->gate_on(0x46) && !cmu->gate_on(0x5b);
	}
	programs::PcmConfig config(snd_pcm_format_t format, unsigned rate)
	{
		programs::PcmConfig c;
		c.format = format;
		c.channels = 2;
		c.rate = rate;
		c.period_frames = 256;
		c.periods = 4;
		return c;
	}
};

TEST_F(Edgetone, LoadsItsCardAndFollowsTheStreamWithTheJack)
{
	start_all();
	ASSERT_EQ(modprobe("edgetone"), 0) << dmesg();
	EXPECT_TRUE(log_has("edgetone soc@0:edgetone:audio: card VeskHDMI, link 540000 kHz")) << dmesg();
	EXPECT_TRUE(cmu->gate_on(0x43) && cmu->gate_on(0x45) && cmu->gate_on(0x46) && cmu->gate_on(0x5b));
	device *pl330 = bus_find_device_by_name(&amba_bustype, nullptr, "1a2e0000.dma-controller");
	ASSERT_NE(pl330, nullptr);
	EXPECT_NE(pl330->driver, nullptr);
	put_device(pl330);
	EXPECT_EQ(regs(), "no link (jack out)\n");
	EXPECT_EQ(jack(), 0);

	// Plugged, no picture yet: the clock is held, the jack stays out.
	plug();
	run_ms(600);
	EXPECT_EQ(jack(), 0);
	ASSERT_EQ(stream_on(&p1080), 0);
	run_ms(500);
	EXPECT_EQ(jack(), 1);
	EXPECT_TRUE(log_has("edgetone: jack in"));
	std::string dump = regs();
	EXPECT_EQ(dump.substr(0, 16), "001c: 00000031\n5");
	EXPECT_NE(dump.find("fifo level 0\njack in\n"), std::string::npos) << dump;

	stream_off();
	run_ms(500);
	EXPECT_EQ(jack(), 0);
	EXPECT_TRUE(log_has("edgetone: jack out"));
	unplug();
	run_ms(10);
	EXPECT_EQ(regs(), "no link (jack out)\n");

	EXPECT_EQ(rmmod("edgetone"), 0);
	EXPECT_TRUE(nothing_left());
}

TEST_F(Edgetone, PortStateWordsCountAsPluggedOnlyWithBothBits)
{
	start_all();
	ASSERT_EQ(modprobe("edgetone"), 0);
	struct Case {
		const char *unconfigured;
		bool live;
	};
	for (const Case &c : {Case{"1", false}, Case{"0", true}}) {
		SCOPED_TRACE(std::string("unconfigured ") + c.unconfigured);
		ASSERT_EQ(port->knobs().set("dp_unconfigured", c.unconfigured), "");
		plug();
		run_ms(10);
		EXPECT_EQ(regs() == "no link (jack out)\n", !c.live) << regs();
		unplug();
		run_ms(10);
		EXPECT_EQ(regs(), "no link (jack out)\n");
	}
	EXPECT_EQ(rmmod("edgetone"), 0);
}

TEST_F(Edgetone, OpeningHdmiNeedsASinkAndARunningStream)
{
	start_all();
	ASSERT_EQ(modprobe("edgetone"), 0);
	User user;
	EXPECT_EQ(user.open(PCM, O_RDWR), -ENODEV) << "no sink";
	plug();
	run_ms(10);
	EXPECT_EQ(user.open(PCM, O_RDWR), -ENODEV) << "no stream";
	ASSERT_EQ(stream_on(&p1080), 0);
	int fd = user.open(PCM, O_RDWR);
	EXPECT_GE(fd, 0);
	user.close(fd);
	stream_off();
	EXPECT_EQ(rmmod("edgetone"), 0);
}

TEST_F(Edgetone, HwParamsPicksContainerAndBurstOrRefuses)
{
	start_all();
	ASSERT_EQ(modprobe("edgetone"), 0);
	stream();
	struct Case {
		snd_pcm_format_t format;
		unsigned rate;
		long result;
		uint32_t config; // 0x5800 bits 13-20 after prepare
	};
	const Case cases[] = {
		{SNDRV_PCM_FORMAT_S16_LE, 48000, 0, 2u << 16},
		{SNDRV_PCM_FORMAT_S24_LE, 48000, 0, 2u << 13 | 1u << 18},
		{SNDRV_PCM_FORMAT_S32_LE, 48000, -EINVAL, 0},
		{SNDRV_PCM_FORMAT_S16_LE, 64000, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.rate));
		User user;
		programs::AlsaPcm pcm(user, PCM);
		ASSERT_TRUE(pcm.ok());
		EXPECT_EQ(pcm.set_params(config(c.format, c.rate)), c.result);
		if (c.result == 0) {
			ASSERT_EQ(pcm.prepare(), 0);
			EXPECT_EQ(reg(0x5800) & 0x1fe000, c.config);
		}
	}
	stream_off();
	EXPECT_EQ(rmmod("edgetone"), 0);
}

TEST_F(Edgetone, TheAudioClockWordFollowsRateAndLinkRate)
{
	start_all();
	ASSERT_EQ(modprobe("edgetone"), 0);
	stream();
	struct Case {
		unsigned rate, khz;
		uint32_t maud;
	};
	const Case cases[] = {
		{48000, 540000, 1491},
		{44100, 540000, 1370},
		{32000, 270000, 1988},
		{192000, 162000, 19884},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.rate) + " at " + std::to_string(c.khz));
		ASSERT_EQ(User().write_file(LINK_KHZ, std::to_string(c.khz)), 0);
		User user;
		programs::AlsaPcm pcm(user, PCM);
		ASSERT_EQ(pcm.set_params(config(SNDRV_PCM_FORMAT_S16_LE, c.rate)), 0);
		ASSERT_EQ(pcm.prepare(), 0);
		EXPECT_EQ(reg(0x5064), c.maud);
		EXPECT_EQ(reg(0x5060), c.khz * 500);
		EXPECT_EQ(reg(0x505c), c.rate);
	}
	// Above what 0x5060 holds: refused, the old value stays.
	EXPECT_EQ(User().write_file(LINK_KHZ, "8589935"), -EINVAL);
	EXPECT_EQ(User().read_file(LINK_KHZ), "162000\n");
	EXPECT_EQ(User().write_file(LINK_KHZ, "8589934"), 0);
	stream_off();
	EXPECT_EQ(rmmod("edgetone"), 0);
}

TEST_F(Edgetone, PlaybackReachesTheSinkSampleForSample)
{
	start_all();
	ASSERT_EQ(modprobe("edgetone"), 0);
	stream();
	User user;
	programs::AlsaPcm pcm(user, PCM);
	ASSERT_TRUE(pcm.ok());
	ASSERT_EQ(pcm.set_params(config(SNDRV_PCM_FORMAT_S16_LE, 48000)), 0);
	ASSERT_EQ(pcm.sw_params(1024), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	std::vector<int16_t> tone(2 * 1024);
	for (size_t i = 0; i < tone.size(); i++)
		tone[i] = int16_t(std::lround(std::sin(double(i / 2) * 2 * M_PI * 1000 / 48000) * 12000)) + int16_t(i % 2);
	ASSERT_EQ(pcm.writei(tone.data(), 1024), 1024);
	run_ms(15);
	const auto &got = dp->sink().audio_samples();
	ASSERT_GE(got.size(), 2 * 600u);
	EXPECT_NEAR(dp->sink().audio_rate(), 48000, 48) << "540000 kHz link, 0x5064 1491";
	for (size_t i = 0; i < 2 * 600; i++)
		ASSERT_EQ(got[i] >> 16, tone[i]) << i;
	EXPECT_EQ(pcm.drop(), 0);
	EXPECT_EQ(pcm.close(), 0);
	stream_off();
	EXPECT_TRUE(machine().checker().empty());
	EXPECT_EQ(rmmod("edgetone"), 0);
}

TEST_F(Edgetone, BistNeedsARunningStreamAndPutsTheSineIntoTheSink)
{
	start_all();
	EXPECT_EQ(modprobe("edgetone", "bist=1"), -ENODEV);
	EXPECT_TRUE(log_has("edgetone: no DisplayPort stream running"));
	stream();
	ASSERT_EQ(modprobe("edgetone", "bist=1"), 0) << dmesg();
	EXPECT_TRUE(log_has("edgetone: BIST sine on, link 540000 kHz"));
	EXPECT_EQ(reg(0x5830), 0xf1u);
	EXPECT_EQ(regs().substr(0, 15), "001c: 00000037\n");
	run_ms(20);
	const auto &got = dp->sink().audio_samples();
	ASSERT_GT(got.size(), 1000u);
	int32_t peak = 0;
	for (int32_t s : got)
		peak = std::max(peak, s >> 16);
	EXPECT_GT(peak, 0x3f00);
	// A second of the sine is a second of frames at the recovered rate.
	const size_t before = got.size();
	run_ms(1000);
	EXPECT_NEAR(double(got.size() - before) / 2, dp->sink().audio_rate(), 12);
	EXPECT_EQ(rmmod("edgetone"), 0);
	EXPECT_EQ(reg(0x5830) & 1, 0u);
	EXPECT_EQ(reg(0x001c) & 0x4, 0u);
	stream_off();
}

} // namespace
} // namespace vesk::test
