// edgetone on the handset: edgelink's stream on the DisplayPort controller
// model, PDMA0 feeding the audio FIFO, the monitor's sink taking the audio.
#include <drm/drm_modes.h>
#include <linux/amba/bus.h>
#include <linux/clk.h>
#include <linux/mfd/max77705.h>
#include <linux/notifier.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <sound/soc.h>

#include "../../../drivers/gpu/drm/tiny/edgelink_rig.h"
#include "alsa_pcm.h"
#include "fs/user.h"
#include "mm/io_maps.h"
#include "mm/phys_space.h"
#include "module/loader.h"
#include "of/of_tree.h"
#include "printk/log.h"
#include "wiring/pdma.h"

#include "cmu/cmu_cam.h"
#include "pl330/pl330.h"
#include "wav.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vesk::test {
namespace {

constexpr const char *PCM = "/dev/snd/pcmC0D0p";
constexpr const char *CTL = "/dev/snd/controlC0";
// While a link is live this dumps the audio registers and then the FIFO level and jack line.
// Otherwise it reads "no link (jack in)" or "no link (jack out)".
constexpr const char *REGS = "/sys/module/edgetone/parameters/regs";
// This is the link clock the audio clock words are computed for. 0x5060 gets khz × 500, so 8589934
// is the largest value accepted: it gives 4294967000, while 8589935 gives 4294967500, which is
// past 2^32.
constexpr const char *LINK_KHZ = "/sys/module/edgetone/parameters/link_khz";

// Extends EdgelinkRig with the clock-controller model that gates PDMA0, plus helpers that read
// edgetone's state through its parameters, the HDMI Jack control and the DAI.
class Edgetone : public EdgelinkRig {
protected:
	const struct drm_display_mode p1080 = mode_1080p60();
	// This is null until start_all runs. The gate checks and expect_nothing_left dereference it.
	hw::CmuCam *cmu = nullptr;

	void start_all(const std::vector<handset::KnobSetting> &knobs = {})
	{
		start(knobs);
		// Gates 0x43, 0x45, 0x46 and 0x5b on this controller are the ones edgetone's load switches
		// on.
		cmu = dynamic_cast<hw::CmuCam *>(machine().model("clock-controller@1a000000"));
		ASSERT_NE(cmu, nullptr);
	}
	// The monitor plugged and edgelink's stream running, as scanhost starts it.
	void stream()
	{
		plug();
		ASSERT_EQ(stream_on(&p1080), 0) << dmesg();
		// This lets the stream settle. The jack itself needs longer, so tests that read it wait
		// another 500 ms.
		run_ms(10);
	}
	// The handset up, edgetone loaded and a picture on DP-1.
	void loaded_with_stream()
	{
		ASSERT_NO_FATAL_FAILURE(start_all());
		ASSERT_EQ(modprobe("edgetone"), 0);
		ASSERT_NO_FATAL_FAILURE(stream());
	}
	std::string regs() { return User().read_file(REGS); }
	// Returns the negative errno from open or ioctl, otherwise the jack control's value, which is
	// 0 or 1.
	long jack()
	{
		User u;
		int fd = u.open(CTL, O_RDWR);
		if (fd < 0)
			return fd;
		snd_ctl_elem_value v = {};
		v.id.iface = SNDRV_CTL_ELEM_IFACE_CARD;
		// The name fits within the uapi's fixed 44-byte id name field.
		std::strcpy((char *)v.id.name, "HDMI Jack");
		long ret = u.ioctl(fd, SNDRV_CTL_IOCTL_ELEM_READ, &v);
		u.close(fd);
		return ret < 0 ? ret : v.value.integer.value[0];
	}
	// No node, overlay, device, driver, PDMA0 clock or mapping of edgetone's
	// (edgelink keeps its own mapping of the block).
	void expect_nothing_left()
	{
		EXPECT_EQ(of_find_node_by_path("/soc@0/edgetone"), nullptr);
		EXPECT_TRUE(vesk::of::tree().overlays.empty());
		EXPECT_EQ(bus_find_device_by_name(&platform_bus_type, nullptr, "edgetone-root"), nullptr);
		EXPECT_EQ(bus_find_device_by_name(&platform_bus_type, nullptr, "soc@0:edgetone:audio"), nullptr);
		EXPECT_EQ(bus_find_device_by_name(&amba_bustype, nullptr, "1a2e0000.dma-controller"), nullptr);
		EXPECT_EQ(driver_find("edgetone", &platform_bus_type), nullptr);
		for (unsigned gate : {0x43u, 0x45u, 0x46u, 0x5bu})
			EXPECT_FALSE(cmu->gate_on(gate)) << gate;
		// One mapping stays, and it belongs to edgelink. While edgetone is loaded the count is 2.
		EXPECT_EQ(vesk::mm::io_mappings_of(DP), 1u);
		EXPECT_FALSE(User().exists(REGS));
	}
	// Whether anyone holds the controller's "gtc" clock.
	bool gtc_on()
	{
		struct device_node *np = of_find_compatible_node(nullptr, nullptr, "samsung,edgelink");
		// Each call takes a fresh handle. __clk_is_enabled reports the clock's shared enable
		// state, so the result covers every holder and not only this handle.
		struct clk *gtc = of_clk_get_by_name(np, "gtc");
		of_node_put(np);
		bool on = !IS_ERR(gtc) && __clk_is_enabled(gtc);
		clk_put(gtc);
		return on;
	}
	// Accesses to the controller's block, reads and writes, as "r 5800" / "w 5800=00000020".
	std::vector<std::string> dp_accesses(const std::vector<IoTraceEntry> &trace) const
	{
		std::vector<std::string> out;
		for (const auto &e : trace) {
			// Only accesses inside the controller's 64 KiB window are kept, and offsets are
			// printed relative to DP.
			if (e.op == IoOp::Barrier || e.phys < DP || e.phys >= DP + 0x10000)
				continue;
			char text[32];
			if (e.op == IoOp::Read)
				std::snprintf(text, sizeof(text), "r %04x", unsigned(e.phys - DP));
			else
				std::snprintf(text, sizeof(text), "w %04x=%08x", unsigned(e.phys - DP), unsigned(e.value));
			out.emplace_back(text);
		}
		return out;
	}
	// The DAI's trigger, as ALSA calls it.
	int trigger(int cmd)
	{
		struct device_node *audio = of_find_node_by_path("/soc@0/edgetone/audio");
		const struct snd_soc_dai_link_component dlc = {.name = nullptr, .of_node = audio, .dai_name = "edgetone"};
		struct snd_soc_dai *dai = snd_soc_find_dai_with_mutex(&dlc);
		of_node_put(audio);
		if (!dai)
			return -ENOENT;
		// The substream passed is null, so only cmd and the DAI reach the driver's trigger. This
		// is how the tests reach trigger states that the PCM core would not allow.
		return dai->driver->ops->trigger(nullptr, cmd, dai);
	}
	programs::PcmConfig config(snd_pcm_format_t format, unsigned rate)
	{
		programs::PcmConfig c;
		c.format = format;
		c.channels = 2;
		c.rate = rate;
		// 256 frames × 4 periods gives a 1024-frame buffer, which matches the 1024-frame writes in
		// the playback tests.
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
	// The load itself switches on all four PDMA0 gates, before any monitor is plugged.
	EXPECT_TRUE(cmu->gate_on(0x43) && cmu->gate_on(0x45) && cmu->gate_on(0x46) && cmu->gate_on(0x5b));
	device *pl330 = bus_find_device_by_name(&amba_bustype, nullptr, "1a2e0000.dma-controller");
	ASSERT_NE(pl330, nullptr);
	EXPECT_NE(pl330->driver, nullptr);
	put_device(pl330);
	EXPECT_EQ(regs(), "no link (jack out)\n");
	EXPECT_EQ(jack(), 0);

	// Plugged, no picture yet: the clock is held, the jack stays out.
	plug();
	// Plugged with no picture: even after 600 ms the jack stays out, although edgetone holds the
	// gtc clock.
	run_ms(600);
	EXPECT_EQ(jack(), 0);
	ASSERT_EQ(stream_on(&p1080), 0);
	run_ms(500);
	EXPECT_EQ(jack(), 1);
	EXPECT_TRUE(log_has("edgetone: jack in"));
	std::string dump = regs();
	// With the stream running but no audio, 0x001C reads 0x31. A prepare later adds bits 1 and 2,
	// giving 0x37. The dump's second line starts with the 0x5000 block.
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
	expect_nothing_left();
}

TEST_F(Edgetone, PortStateWordsCountAsPluggedOnlyWithBothBits)
{
	start_all();
	ASSERT_EQ(modprobe("edgetone"), 0);
	struct Case {
		const char *unconfigured;
		bool four_lane;
		bool irq_hpd; // the sink pulses IRQ_HPD (bit 2) while plugged
		bool live;
	};
	// Only the port's unconfigured knob decides here. With "0", lane count and IRQ_HPD pulses make
	// no difference and the link is live. With "1" the link never goes live, even with a pulse.
	const Case cases[] = {
		{"1", false, false, false},
		{"0", false, false, true},
		{"0", true, false, true},
		{"0", false, true, true},
		{"1", false, true, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string("unconfigured ") + c.unconfigured + (c.four_lane ? " four-lane" : "") +
			     (c.irq_hpd ? " IRQ_HPD" : ""));
		ASSERT_EQ(port->knobs().set("dp_unconfigured", c.unconfigured), "");
		plug(c.four_lane);
		run_ms(10);
		if (c.irq_hpd) {
			port->irq_hpd();
			run_ms(10);
		}
		// Live means the dump shows registers instead of the "no link" line, and the gtc clock is
		// held.
		EXPECT_EQ(regs() == "no link (jack out)\n", !c.live) << regs();
		EXPECT_EQ(gtc_on(), c.live);
		unplug();
		run_ms(10);
		EXPECT_EQ(regs(), "no link (jack out)\n");
		// However many words came, one release gives the clock back.
		EXPECT_FALSE(gtc_on());
	}
	EXPECT_EQ(rmmod("edgetone"), 0);
}

TEST_F(Edgetone, OpeningHdmiNeedsASinkAndARunningStream)
{
	start_all();
	ASSERT_EQ(modprobe("edgetone"), 0);
	User user;
	// Open fails with ENODEV both with no sink and with a sink but no stream; it succeeds only
	// once both are present.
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

// The picture stopped under an open stream: prepare refuses without writing
// to the controller, and works again once the picture is back.
TEST_F(Edgetone, PrepareAfterThePictureStoppedRefusesUntilItRunsAgain)
{
	ASSERT_NO_FATAL_FAILURE(loaded_with_stream());
	User user;
	programs::AlsaPcm pcm(user, PCM);
	ASSERT_TRUE(pcm.ok());
	ASSERT_EQ(pcm.set_params(config(SNDRV_PCM_FORMAT_S16_LE, 48000)), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	stream_off();
	vesk::phys().enable_trace(true);
	// Turning tracing on and then draining it leaves only the second prepare's accesses in the
	// next take.
	vesk::phys().take_trace();
	EXPECT_EQ(pcm.prepare(), -ENODEV);
	for (const auto &a : dp_accesses(vesk::phys().take_trace()))
		EXPECT_EQ(a[0], 'r') << a;
	vesk::phys().enable_trace(false);
	ASSERT_EQ(stream_on(&p1080), 0);
	run_ms(10);
	EXPECT_EQ(pcm.prepare(), 0) << dmesg();
	EXPECT_EQ(pcm.close(), 0);
	stream_off();
	EXPECT_EQ(rmmod("edgetone"), 0);
}

TEST_F(Edgetone, HwParamsPicksContainerAndBurstOrRefuses)
{
	ASSERT_NO_FATAL_FAILURE(loaded_with_stream());
	struct Case {
		snd_pcm_format_t format;
		unsigned rate;
		long result;
		uint32_t config; // 0x5800 bits 13-20 after prepare
	};
	// Of the formats tried, only S16_LE and S24_LE are accepted. S16_LE sets 2 in bits 16-17;
	// S24_LE sets 2 in bits 13-14 plus bit 18. Rates 8000 and 64000 are refused, while 192000
	// passes.
	const Case cases[] = {
		{SNDRV_PCM_FORMAT_S16_LE, 48000, 0, 2u << 16},
		{SNDRV_PCM_FORMAT_S24_LE, 48000, 0, 2u << 13 | 1u << 18},
		{SNDRV_PCM_FORMAT_S32_LE, 48000, -EINVAL, 0},
		{SNDRV_PCM_FORMAT_S20_LE, 48000, -EINVAL, 0},
		{SNDRV_PCM_FORMAT_S24_3LE, 48000, -EINVAL, 0},
		{SNDRV_PCM_FORMAT_S24_LE, 192000, 0, 2u << 13 | 1u << 18},
		{SNDRV_PCM_FORMAT_S16_LE, 8000, -EINVAL, 0},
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
			// 0x1fe000 masks bits 13-20, so other fields of 0x5800 do not affect the check.
			EXPECT_EQ(reg(0x5800) & 0x1fe000, c.config);
		}
	}
	stream_off();
	EXPECT_EQ(rmmod("edgetone"), 0);
}

TEST_F(Edgetone, TheAudioClockWordFollowsRateAndLinkRate)
{
	ASSERT_NO_FATAL_FAILURE(loaded_with_stream());
	struct Case {
		unsigned rate, khz;
		uint32_t maud;
		uint32_t fs; // channel status sampling-frequency code
	};
	// maud is rate × 2^24 / (link kHz × 1000), rounded to nearest. For example, 48000 × 16777216 /
	// 540000000 = 1491.3 → 1491, and 96000 gives 2982.6 → 2983. fs is the IEC 60958 channel-status
	// sampling-frequency code.
	const Case cases[] = {
		{48000, 540000, 1491, 0x2},
		{44100, 540000, 1370, 0x0},
		{32000, 270000, 1988, 0x3},
		{192000, 162000, 19884, 0xe},
		{88200, 540000, 2740, 0x8},
		{96000, 540000, 2983, 0xa},
		{176400, 270000, 10961, 0xc},
		{48000, 0, 0, 0x2}, // no link rate: no clock words rather than a fault
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.rate) + " at " + std::to_string(c.khz));
		// The parameter is written before each open, so every prepare computes the words from the
		// new link rate.
		ASSERT_EQ(User().write_file(LINK_KHZ, std::to_string(c.khz)), 0);
		User user;
		programs::AlsaPcm pcm(user, PCM);
		ASSERT_EQ(pcm.set_params(config(SNDRV_PCM_FORMAT_S16_LE, c.rate)), 0);
		ASSERT_EQ(pcm.prepare(), 0);
		EXPECT_EQ(reg(0x5064), c.maud);
		// The link clock is stored as khz × 500, so 540000 gives 270000000.
		EXPECT_EQ(reg(0x5060), c.khz * 500);
		EXPECT_EQ(reg(0x505c), c.rate);
		EXPECT_EQ(reg(0x5834) >> 24 & 0xf, c.fs);
		// The second channel-status word mirrors the first.
		EXPECT_EQ(reg(0x5860), reg(0x5834));
	}
	// Above what 0x5060 holds: refused, the old value stays.
	EXPECT_EQ(User().write_file(LINK_KHZ, "8589935"), -EINVAL);
	// It still reads 0 because that is what the last case wrote.
	EXPECT_EQ(User().read_file(LINK_KHZ), "0\n");
	EXPECT_EQ(User().write_file(LINK_KHZ, "8589934"), 0);
	stream_off();
	EXPECT_EQ(rmmod("edgetone"), 0);
}

TEST_F(Edgetone, PlaybackReachesTheSinkSampleForSample)
{
	ASSERT_NO_FATAL_FAILURE(loaded_with_stream());
	hw::Pl330 *pdma = handset::pdma0(machine());
	ASSERT_NE(pdma, nullptr);
	struct Case {
		snd_pcm_format_t format;
		unsigned sample_bytes; // in memory
		unsigned burst_bytes;  // one frame per DMA request
	};
	for (const Case &c : {Case{SNDRV_PCM_FORMAT_S16_LE, 2, 4}, Case{SNDRV_PCM_FORMAT_S24_LE, 4, 8}}) {
		SCOPED_TRACE(c.sample_bytes == 2 ? "S16_LE" : "S24_LE");
		dp->sink().clear_audio();
		User user;
		programs::AlsaPcm pcm(user, PCM);
		ASSERT_TRUE(pcm.ok());
		ASSERT_EQ(pcm.set_params(config(c.format, 48000)), 0);
		ASSERT_EQ(pcm.sw_params(1024), 0);
		ASSERT_EQ(pcm.prepare(), 0);
		// The buffer holds 1024 interleaved stereo frames in the format's memory width: 2 bytes
		// per S16_LE sample and 4 per S24_LE sample.
		std::vector<uint8_t> buf(2 * 1024 * c.sample_bytes);
		std::vector<int32_t> want(2 * 1024); // left-aligned, as the sink takes them
		for (size_t i = 0; i < want.size(); i++) {
			// i / 2 is the frame index, so both channels share one 1 kHz phase.
			const double tone = std::sin(double(i / 2) * 2 * M_PI * 1000 / 48000);
			if (c.sample_bytes == 2) {
				// The right channel is one above the left, so a swap of channels would show up as
				// a mismatch.
				const int16_t v = int16_t(std::lround(tone * 12000) + int(i % 2));
				std::memcpy(&buf[2 * i], &v, 2);
				want[i] = int32_t(uint32_t(uint16_t(v)) << 16);
			} else {
				const int32_t v = int32_t(std::lround(tone * 3000000)) + int32_t(i % 2);
				std::memcpy(&buf[4 * i], &v, 4);
				// A 24-bit value sits low in its 32-bit container, and the sink sees it shifted up
				// by 8.
				want[i] = int32_t(uint32_t(v) << 8);
			}
		}
		ASSERT_EQ(pcm.writei(buf.data(), 1024), 1024);
		run_ms(15);
		const auto &got = dp->sink().audio_samples();
		// 15 ms at 48 kHz is 720 frames, so checking 600 frames leaves some margin.
		ASSERT_GE(got.size(), 2 * 600u);
		// The recovered rate is maud × link Hz / 2^24. Here that is 1491 × 540000000 / 16777216 ≈
		// 47990, well within the ±48 allowed.
		EXPECT_NEAR(dp->sink().audio_rate(), 48000, 48) << "540000 kHz link, 0x5064 1491";
		for (size_t i = 0; i < 2 * 600; i++)
			ASSERT_EQ(got[i], want[i]) << i;
		unsigned running = 0;
		for (unsigned t = 0; t < hw::Pl330::CHANNELS; t++)
			if (pdma->state(t) != hw::Pl330::State::Stopped) {
				running++;
				// One frame per request means 2 × 2 = 4 bytes for S16_LE and 2 × 4 = 8 bytes for
				// S24_LE.
				EXPECT_EQ(pdma->dst_burst_bytes(t), c.burst_bytes);
			}
		// Exactly one PL330 thread runs for the stream.
		EXPECT_EQ(running, 1u);
		EXPECT_EQ(pcm.drop(), 0);
		EXPECT_EQ(pcm.close(), 0);
	}
	stream_off();
	EXPECT_TRUE(machine().checker().empty());
	EXPECT_EQ(rmmod("edgetone"), 0);
}

TEST_F(Edgetone, BistNeedsARunningStreamAndPutsTheSineIntoTheSink)
{
	start_all();
	// Without a running stream, the BIST load fails before taking the gtc clock or adding a
	// mapping.
	EXPECT_EQ(modprobe("edgetone", "bist=1"), -ENODEV);
	EXPECT_TRUE(log_has("edgetone: no DisplayPort stream running"));
	EXPECT_FALSE(gtc_on());
	EXPECT_EQ(vesk::mm::io_mappings_of(DP), 1u);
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
	// The sample's top 16 bits peak near 0x4000, which is a quarter of 16-bit full scale.
	EXPECT_GT(peak, 0x3f00);
	// A second of the sine is a second of frames at the recovered rate.
	const size_t before = got.size();
	run_ms(1000);
	// The count is halved because the samples are interleaved stereo; the result is frames per
	// second at the recovered rate.
	EXPECT_NEAR(double(got.size() - before) / 2, dp->sink().audio_rate(), 12);
	EXPECT_EQ(rmmod("edgetone"), 0);
	// Unloading clears bit 0 of 0x5830 and bit 2 of 0x001C, and leaves edgelink's mapping in
	// place.
	EXPECT_EQ(reg(0x5830) & 1, 0u);
	EXPECT_EQ(reg(0x001c) & 0x4, 0u);
	EXPECT_EQ(vesk::mm::io_mappings_of(DP), 1u);
	stream_off();
	EXPECT_FALSE(gtc_on()) << "the sine's hold on the clock ends with the module";
}

// The sine is the controller's table for 1 kHz at the rate its audio words
// give on the link clock it is told of; on a link trained at another rate
// it leaves as fast as the link carries, and is heard at another pitch.
TEST_F(Edgetone, TheBuiltInSineIsHeardAtThePitchTheLinkClockGivesIt)
{
	struct Case {
		const char *args;
		uint32_t recovered_hz;
		double heard_hz;
	};
	// When told 270000 while the link runs at 540000, maud doubles to 2983. That is recovered as
	// 96012 Hz, so the sine is heard at 2000 Hz.
	static const Case cases[] = {
		{"bist=1", 47990, 1000},
		{"bist=1 link_khz=270000", 96012, 2000},
	};
	start_all();
	stream();
	for (const auto &c : cases) {
		dp->sink().clear_audio();
		ASSERT_EQ(modprobe("edgetone", c.args), 0) << c.args;
		run_ms(200);
		const auto &got = dp->sink().audio_samples();
		EXPECT_EQ(dp->sink().audio_rate(), c.recovered_hz) << c.args;
		EXPECT_NEAR(handset::tone_hz(std::span<const int32_t>(got), 2, dp->sink().audio_rate()), c.heard_hz,
			    c.heard_hz * 0.005)
		    << c.args;
		EXPECT_EQ(rmmod("edgetone"), 0);
	}
	// This drains the report so that it cannot show up in a later check.
	machine().checker().take(); // the monitor's complaint about the wrong rate
	stream_off();
}

// The built-in sine leaves for the sink only with every audio enable in
// place: each one undone by hand while it plays is reported once.
TEST_F(Edgetone, AudioWithoutOneOfItsEnablesIsReported)
{
	struct Case {
		uint32_t offset, clear, set;
		const char *report;
	};
	// Each case undoes one enable: bit 2 of 0x001C, bit 10 of 0x5000 set, bit 3 of 0x5004 set, or
	// bit 3 of 0x5C04 or 0x5C08.
	const Case cases[] = {
		{0x001c, 0x4, 0, "audio without its enables: 0x001C bits 1-2 clear"},
		{0x5000, 0, 1u << 10, "audio without its enables: 0x5000 bit 10 set"},
		{0x5004, 0, 1u << 3, "audio without its enables: 0x5004 bit 3 set"},
		{0x5c04, 8, 0, "audio without its enables: 0x5C04/0x5C08 bit 3 clear"},
		{0x5c08, 8, 0, "audio without its enables: 0x5C04/0x5C08 bit 3 clear"},
	};
	start_all();
	stream();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.report);
		ASSERT_EQ(modprobe("edgetone", "bist=1"), 0) << dmesg();
		run_ms(5);
		ASSERT_TRUE(machine().checker().empty());
		// This changes the model's register word directly, bypassing the MMIO path, so the change
		// itself is neither traced nor checked.
		uint32_t &word = dp->regs().value(c.offset);
		const uint32_t was = word;
		word = (was & ~c.clear) | c.set;
		run_ms(5);
		auto said = machine().checker().take();
		ASSERT_EQ(said.size(), 1u);
		EXPECT_EQ(said[0].text, c.report);
		// The word is restored before rmmod, so the unload and the next case start from the
		// driver's own state.
		word = was;
		EXPECT_EQ(rmmod("edgetone"), 0);
	}
	stream_off();
}

// Without its "gtc" clock the controller does not answer: any access but the
// version word is reported.
TEST_F(Edgetone, RegistersTouchedWithTheGtcClockOffAreReported)
{
	start_all();
	ASSERT_FALSE(gtc_on());
	struct Case {
		bool write;
		uint32_t offset;
		const char *report; // nullptr: none
	};
	const Case cases[] = {
		{false, 0x5000, "register 0x5000 read with the gtc clock off"},
		{true, 0x5830, "register 0x5830 written with the gtc clock off"},
		{false, 0x001c, "register 0x001c read with the gtc clock off"},
		{false, 0x0000, nullptr},
	};
	for (const Case &c : cases) {
		// mmio(0) goes through the model's access path, so the gtc check sees these accesses,
		// unlike a direct write to regs().
		if (c.write)
			dp->mmio(0)->write(c.offset, 1, 4);
		else
			dp->mmio(0)->read(c.offset, 4);
		auto said = machine().checker().take();
		ASSERT_EQ(said.size(), c.report ? 1u : 0u) << c.offset;
		if (c.report) {
			EXPECT_EQ(said[0].text, c.report);
		}
	}
	// The write made with the clock off never changed the register.
	EXPECT_EQ(reg(0x5830), 0u) << "the write did not land";
}

// Refuses every overlay, as a platform's overlay manager may.
struct OverlayVeto {
	struct notifier_block nb = {};
	OverlayVeto()
	{
		nb.notifier_call = [](struct notifier_block *, unsigned long action, void *) {
			// Only the pre-apply step is vetoed, and EBUSY shows up as "-16" in edgetone's log.
			return action == OF_OVERLAY_PRE_APPLY ? notifier_from_errno(-EBUSY) : NOTIFY_OK;
		};
	}
};

// With no probe, registering this only claims the driver name "edgetone".
struct platform_driver name_squatter = {.probe = nullptr, .driver = {.name = "edgetone"}};

TEST_F(Edgetone, InitFailuresUndoEverythingAndALaterLoadWorks)
{
	start_all();
	OverlayVeto veto;
	struct device *cmu_dev = bus_find_device_by_name(&platform_bus_type, nullptr, "1a000000.clock-controller");
	ASSERT_NE(cmu_dev, nullptr);
	put_device(cmu_dev);
	struct platform_device *squatter = nullptr;
	struct Case {
		const char *what;
		std::function<void()> inject, undo;
		int err;
		const char *log;
	};
	// Each case pairs a fault with its undo, the expected modprobe error (EBUSY, EPROBE_DEFER,
	// EBUSY, EEXIST), and a log line when the failure prints one.
	const Case cases[] = {
		{"overlay refused", [&] { ASSERT_EQ(of_overlay_notifier_register(&veto.nb), 0); },
		 [&] { of_overlay_notifier_unregister(&veto.nb); }, -EBUSY, "edgetone: overlay: -16"},
		{"PDMA0's clock controller not bound", [&] { device_release_driver(cmu_dev); },
		 [&] { ASSERT_EQ(device_attach(cmu_dev), 1); }, -EPROBE_DEFER, "edgetone: PDMA0 clocks: -517"},
		{"driver name taken", [&] { ASSERT_EQ(platform_driver_register(&name_squatter), 0); },
		 [&] { platform_driver_unregister(&name_squatter); }, -EBUSY,
		 "Error: Driver 'edgetone' is already registered, aborting..."},
		{"root device name taken",
		 [&] {
			 squatter = platform_device_register_simple("edgetone-root", PLATFORM_DEVID_NONE, nullptr, 0);
			 ASSERT_FALSE(IS_ERR(squatter));
		 },
		 [&] { platform_device_unregister(squatter); }, -EEXIST, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		c.inject();
		EXPECT_EQ(modprobe("edgetone"), c.err) << dmesg();
		// a name already taken in sysfs is warned about by the kernel
		EXPECT_EQ(take_bugs("duplicate-name").size(), c.err == -EEXIST ? 1u : 0u);
		if (c.log) {
			EXPECT_TRUE(log_has(c.log)) << dmesg();
		}
		c.undo();
		// After a failed load, nothing of edgetone's is left, so a clean load must follow.
		expect_nothing_left();
		// Nothing stale stands in the way of the next load.
		ASSERT_EQ(modprobe("edgetone"), 0) << dmesg();
		EXPECT_TRUE(cmu->gate_on(0x43) && cmu->gate_on(0x5b));
		// While loaded there are two mappings: edgelink's and edgetone's.
		EXPECT_EQ(vesk::mm::io_mappings_of(DP), 2u);
		ASSERT_EQ(rmmod("edgetone"), 0);
		expect_nothing_left();
	}
}

// The board without the DisplayPort controller's node.
class EdgetoneWithoutEdgelink : public HandsetTest {
protected:
	std::string board_dtb() const override { return std::string(AUDIO_DTB_DIR) + "/no-edgelink.dtb"; }
};

TEST_F(EdgetoneWithoutEdgelink, LoadFailsBeforeMappingAnything)
{
	boot();
	EXPECT_EQ(modprobe("edgetone"), -ENODEV);
	// 0x130b0000 is the DisplayPort controller's address, as used in the displayport@130b0000
	// knobs. No mapping of it is ever made.
	EXPECT_EQ(vesk::mm::io_mappings_of(0x130b0000), 0u);
	EXPECT_EQ(of_find_node_by_path("/soc@0/edgetone"), nullptr);
	EXPECT_TRUE(vesk::of::tree().overlays.empty());
	EXPECT_EQ(modprobe("edgetone", "bist=1"), -ENODEV);
	EXPECT_EQ(vesk::mm::io_mappings_of(0x130b0000), 0u);
}

TEST_F(Edgetone, StartWritesItsSequenceAndStopPausesOnlyWhenAudioWasEnabled)
{
	ASSERT_NO_FATAL_FAILURE(loaded_with_stream());
	// What the controller holds before audio: the start clears these.
	dp->regs().value(0x5000) |= 1u << 10;
	dp->regs().value(0x5004) |= 1u << 3;
	const uint32_t video0 = reg(0x5000) & ~(1u << 10);
	User user;
	programs::AlsaPcm pcm(user, PCM);
	ASSERT_EQ(pcm.set_params(config(SNDRV_PCM_FORMAT_S16_LE, 48000)), 0);

	using W = std::pair<uint32_t, uint32_t>;
	// A stop from idle writes only these five registers. It does not pause, and it does not touch
	// 0x001C or 0x5004.
	const std::vector<W> stop_idle = {{0x5808, 0}, {0x5800, 0}, {0x5830, 0}, {0x5c04, 0}, {0x5c08, 0}};
	// S16_LE stereo at 48 kHz on a 540000 kHz link; `on` is bit 5 of 0x5800,
	// which a stop leaves set.
	auto start_writes = [&](uint32_t on) {
		// Key steps: 0x5064 gets maud 1491. 0x001C goes to 0x33 and then 0x37. 0x5060 gets 540000
		// × 500. 0x5834/0x5860 take fs code 2 in bits 24-27. 0x5800 ends with bit 5 set, and bit 3
		// of 0x5C04/0x5C08 enables the output.
		return std::vector<W>{
			{0x5000, video0}, {0x5064, 1491}, {0x5068, 0x8000}, {0x001c, 0x33}, {0x5800, on | 2u << 16},
			{0x583c, 1u << 12}, {0x5004, 0}, {0x001c, 0x37}, {0x505c, 48000}, {0x5060, 270000000},
			{0x5840, 0x03040201}, {0x5844, 0x08070605}, {0x5804, 1}, {0x5834, 0x32220000},
			{0x5860, 0x32220000}, {0x5838, 0x2}, {0x5864, 0x2}, {0x5800, 2u << 16 | 1u << 5},
			{0x5808, 1}, {0x5c50, 1}, {0x5c54, 0}, {0x5c58, 0}, {0x5c04, 8}, {0x5c08, 8}};
	};
	// Audio was on: the stop waits, then switches it off and gives back bit 2 of 0x001C.
	const std::vector<W> stop_on = {{0x5808, 0}, {0x5800, 2u << 16 | 1u << 5}, {0x5830, 0}, {0x5804, 0},
					{0x001c, 0x33}, {0x5004, 8}, {0x5c04, 0}, {0x5c08, 0}};
	auto joined = [](std::vector<W> a, const std::vector<W> &b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	// From the first write to `from` to the next write to `to`.
	auto span_ns = [this](const std::vector<IoTraceEntry> &t, uint32_t from, uint32_t to) -> uint64_t {
		const IoTraceEntry *a = nullptr;
		for (const auto &e : t) {
			if (e.op != IoOp::Write)
				continue;
			if (!a && e.phys == DP + from)
				a = &e;
			else if (a && e.phys == DP + to)
				return e.ns - a->ns;
		}
		ADD_FAILURE() << "no write to " << from << " then " << to;
		return 0;
	};

	// First prepare: audio was never enabled, so the stop neither waits nor touches 0x001C or 0x5004.
	auto first = traced([&] { ASSERT_EQ(pcm.prepare(), 0); });
	EXPECT_EQ(dp_writes(first), joined(stop_idle, start_writes(0)));
	// The whole first prepare finishes in under a millisecond, because a stop with audio never
	// enabled does not pause.
	EXPECT_LT(span_ns(first, 0x5808, 0x5c08), 1 * MS);

	// A second prepare without hw_free: one stop with its pause, then the start again.
	dp->regs().value(0x5004) |= 1u << 3;
	auto second = traced([&] { ASSERT_EQ(pcm.prepare(), 0); });
	// This time the stop runs with bit 5 of 0x5800 already set, so it pauses before the start is
	// written again with that bit.
	EXPECT_EQ(dp_writes(second), joined(stop_on, start_writes(1u << 5)));
	const uint64_t pause = span_ns(second, 0x5830, 0x5804);
	EXPECT_GE(pause, 1 * MS);
	// The pause between 0x5830 and 0x5804 is 1 to 2.1 ms.
	EXPECT_LE(pause, 2 * MS + MS / 10);

	// hw_free stops once more; bit 1 of 0x001C and bit 10 of 0x5000 stay as they are.
	auto freed = traced([&] { ASSERT_EQ(pcm.close(), 0); });
	EXPECT_EQ(dp_writes(freed), stop_on);
	// After hw_free, 0x001C is back at 0x33 with bit 1 still set, and 0x5000 keeps the video value
	// without bit 10.
	EXPECT_EQ(reg(0x001c), 0x33u);
	EXPECT_EQ(reg(0x5000), video0);
	stream_off();
	EXPECT_EQ(rmmod("edgetone"), 0);
}

TEST_F(Edgetone, TriggerCommandsStartAndStopTheFifoOnlyWhileLive)
{
	ASSERT_NO_FATAL_FAILURE(loaded_with_stream());
	User user;
	programs::AlsaPcm pcm(user, PCM);
	ASSERT_EQ(pcm.set_params(config(SNDRV_PCM_FORMAT_S16_LE, 48000)), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	using W = std::pair<uint32_t, uint32_t>;
	// Bit 30 of 0x5800 is the FIFO's run bit. A start sets it together with 0x5808 = 1, and a stop
	// clears both.
	const uint32_t idle = reg(0x5800) & ~(1u << 30);
	const std::vector<W> run = {{0x5808, 1}, {0x5800, idle | 1u << 30}};
	const std::vector<W> halt = {{0x5808, 0}, {0x5800, idle}};
	struct Case {
		const char *what;
		int cmd;
		bool from_running;
		int result;
		std::vector<W> writes;
	};
	const Case cases[] = {
		{"START", SNDRV_PCM_TRIGGER_START, false, 0, run},
		{"PAUSE_RELEASE", SNDRV_PCM_TRIGGER_PAUSE_RELEASE, false, 0, run},
		{"STOP", SNDRV_PCM_TRIGGER_STOP, true, 0, halt},
		{"PAUSE_PUSH", SNDRV_PCM_TRIGGER_PAUSE_PUSH, true, 0, halt},
		{"SUSPEND", SNDRV_PCM_TRIGGER_SUSPEND, true, 0, halt},
		{"RESUME", SNDRV_PCM_TRIGGER_RESUME, false, -EINVAL, {}},
		{"DRAIN", SNDRV_PCM_TRIGGER_DRAIN, true, -EINVAL, {}},
		{"unknown", 42, true, -EINVAL, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.what) + " while live");
		// The FIFO is first put in the opposite state, so each command's writes show up in the
		// trace.
		ASSERT_EQ(trigger(c.from_running ? SNDRV_PCM_TRIGGER_START : SNDRV_PCM_TRIGGER_STOP), 0);
		int ret = 1;
		auto t = traced([&] { ret = trigger(c.cmd); });
		EXPECT_EQ(ret, c.result);
		EXPECT_EQ(dp_writes(t), c.writes);
	}
	ASSERT_EQ(trigger(SNDRV_PCM_TRIGGER_STOP), 0);
	// Unplugged: starts fail with EIO, stops succeed, and nothing touches the block.
	unplug();
	run_ms(10);
	// Unplugged, starts fail with EIO, stops succeed, and RESUME and DRAIN are still EINVAL. None
	// of them reads or writes the block.
	const std::pair<int, int> gone[] = {
		{SNDRV_PCM_TRIGGER_START, -EIO},	  {SNDRV_PCM_TRIGGER_PAUSE_RELEASE, -EIO},
		{SNDRV_PCM_TRIGGER_STOP, 0},	  {SNDRV_PCM_TRIGGER_PAUSE_PUSH, 0},
		{SNDRV_PCM_TRIGGER_SUSPEND, 0},	  {SNDRV_PCM_TRIGGER_RESUME, -EINVAL},
		{SNDRV_PCM_TRIGGER_DRAIN, -EINVAL},
	};
	for (auto [cmd, result] : gone) {
		SCOPED_TRACE("command " + std::to_string(cmd) + " unplugged");
		int ret = 1;
		auto t = traced([&] { ret = trigger(cmd); });
		EXPECT_EQ(ret, result);
		EXPECT_EQ(dp_accesses(t), std::vector<std::string>{});
	}
	EXPECT_EQ(pcm.close(), 0);
	stream_off();
	EXPECT_EQ(rmmod("edgetone"), 0);
}

TEST_F(Edgetone, UnplugDuringPlaybackLeavesTheBlockAloneOnceTheClockIsGiven)
{
	ASSERT_NO_FATAL_FAILURE(loaded_with_stream());
	run_ms(500);
	ASSERT_EQ(jack(), 1);
	User user;
	programs::AlsaPcm pcm(user, PCM);
	ASSERT_EQ(pcm.set_params(config(SNDRV_PCM_FORMAT_S16_LE, 48000)), 0);
	ASSERT_EQ(pcm.sw_params(1024), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	std::vector<int16_t> silence(2 * 1024);
	ASSERT_EQ(pcm.writei(silence.data(), 1024), 1024);
	run_ms(5);
	ASSERT_EQ(pcm.state(), SNDRV_PCM_STATE_RUNNING);

	// The cable goes: edgetone hears first and gives its clock back; the
	// poll, the trigger and hw_free leave the block alone from then on.
	auto pulled = traced([&] {
		unplug();
		run_ms(600);
	});
	// The 600-ms window includes the port work and the PCM's own polling, and neither touches the
	// controller.
	EXPECT_EQ(dp_accesses(pulled), std::vector<std::string>{});
	EXPECT_EQ(jack(), 0);
	EXPECT_EQ(log_matching("edgetone: jack out").size(), 1u);
	// edgetone has released its hold on the gtc clock, but edgelink's stream still has one.
	EXPECT_TRUE(gtc_on()) << "edgelink's stream still holds it";
	// The display side stops the stream: now nobody holds the clock.
	stream_off();
	EXPECT_FALSE(gtc_on());
	auto after = traced([&] {
		EXPECT_EQ(pcm.drop(), 0);
		EXPECT_EQ(pcm.close(), 0);
		run_ms(600);
		EXPECT_EQ(regs(), "no link (jack out)\n");
	});
	EXPECT_EQ(dp_accesses(after), std::vector<std::string>{});
	EXPECT_EQ(rmmod("edgetone"), 0);
	EXPECT_FALSE(gtc_on());
}

TEST_F(Edgetone, UnloadWhilePluggedGivesTheClockBackOnce)
{
	start_all();
	struct Case {
		const char *what;
		bool picture;
	};
	for (const Case &c : {Case{"plugged, no picture", false}, Case{"plugged, stream running", true}}) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(modprobe("edgetone"), 0);
		plug();
		if (c.picture) {
			ASSERT_EQ(stream_on(&p1080), 0);
		}
		run_ms(500);
		// The clock is held in both cases. Without a picture, edgetone's plug alone holds it.
		ASSERT_TRUE(gtc_on());
		const size_t outs = log_matching("edgetone: jack out").size();
		ASSERT_EQ(rmmod("edgetone"), 0);
		// A second release would be an unbalanced disable, reported by the clock framework.
		EXPECT_EQ(gtc_on(), c.picture) << "only edgelink's stream may still hold it";
		// Unloading logs a jack-out only when the jack was in, which here means with the picture
		// running.
		EXPECT_EQ(log_matching("edgetone: jack out").size(), outs + (c.picture ? 1 : 0));
		expect_nothing_left();
		if (c.picture)
			stream_off();
		EXPECT_FALSE(gtc_on());
		unplug();
	}
}

// The handset goes down with edgetone still loaded: its exit runs while the
// sound core and the PL330's channels are still there to be given back. A
// player still playing exits first, which lets the module go unused.
TEST_F(Edgetone, StillLoadedWhenTheHandsetGoesDownItExitsCleanly)
{
	enum class At { JackOut, JackIn, Playing };
	for (At at : {At::JackOut, At::JackIn, At::Playing}) {
		SCOPED_TRACE(at == At::JackOut ? "jack out" : at == At::JackIn ? "jack in" : "playing");
		const bool jack_in = at != At::JackOut;
		// The previous pass reset machine_ at its end, so SetUp builds a new one.
		if (!machine_) {
			ASSERT_NO_FATAL_FAILURE(SetUp());
		}
		if (jack_in) {
			ASSERT_NO_FATAL_FAILURE(loaded_with_stream());
			run_ms(500);
		} else {
			ASSERT_NO_FATAL_FAILURE(start_all());
			ASSERT_EQ(modprobe("edgetone"), 0);
		}
		ASSERT_EQ(jack(), jack_in ? 1 : 0);
		// Still open when the handset goes down.
		User player;
		if (at == At::Playing) {
			int fd = player.open(PCM, O_RDWR);
			ASSERT_GE(fd, 0);
			snd_pcm_hw_params p = programs::hw_params_any();
			programs::hw_set_mask(p, SNDRV_PCM_HW_PARAM_ACCESS, SNDRV_PCM_ACCESS_RW_INTERLEAVED);
			programs::hw_set_mask(p, SNDRV_PCM_HW_PARAM_FORMAT, SNDRV_PCM_FORMAT_S16_LE);
			programs::hw_set(p, SNDRV_PCM_HW_PARAM_CHANNELS, 2);
			programs::hw_set(p, SNDRV_PCM_HW_PARAM_RATE, 48000);
			programs::hw_set(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE, 256);
			programs::hw_set(p, SNDRV_PCM_HW_PARAM_PERIODS, 4);
			ASSERT_EQ(player.ioctl(fd, SNDRV_PCM_IOCTL_HW_PARAMS, &p), 0);
			ASSERT_EQ(player.ioctl(fd, SNDRV_PCM_IOCTL_PREPARE), 0);
			std::vector<int16_t> silence(2 * 1024);
			snd_xferi x = {};
			x.buf = silence.data();
			x.frames = 1024;
			ASSERT_EQ(player.ioctl(fd, SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x), 0);
			ASSERT_EQ(x.result, 1024);
			run_ms(5);
			ASSERT_GT(dp->sink().audio_samples().size(), 0u) << "the stream never ran";
		}
		// The kernel must have no reports before teardown, so that anything collected below comes
		// from the shutdown itself.
		ASSERT_TRUE(machine().kernel().bugs().empty()) << describe(machine().kernel().bugs()[0]);
		std::vector<std::string> said;
		std::vector<BugReport> reports;
		LogArea &lg = log();
		lg.echo = true;
		// The console prints levels below 5, which means KERN_WARNING (4) and anything more
		// severe.
		lg.console_loglevel = 5; // warnings and worse
		lg.console = [&](std::string_view line) { said.emplace_back(line); };
		machine().kernel().report_hook = [&](const BugReport &b) { reports.push_back(b); };
		// Destroying the machine shuts the kernel down with edgetone still loaded and, in the
		// Playing pass, with the player's stream still open.
		machine_.reset();
		EXPECT_EQ(said, std::vector<std::string>{});
		for (const auto &b : reports)
			ADD_FAILURE() << "kernel reported at teardown " << describe(b);
	}
}

TEST_F(Edgetone, LoadedAfterThePlugItStartsPlugged)
{
	start_all();
	struct Case {
		const char *unconfigured;
		bool live;
	};
	// The unconfigured knob decides whether a load after the plug finds a live link.
	for (const Case &c : {Case{"0", true}, Case{"1", false}}) {
		SCOPED_TRACE(std::string("unconfigured ") + c.unconfigured);
		ASSERT_EQ(port->knobs().set("dp_unconfigured", c.unconfigured), "");
		plug();
		if (c.live) {
			ASSERT_EQ(stream_on(&p1080), 0);
		}
		run_ms(10);
		const size_t ins = log_matching("edgetone: jack in").size();
		ASSERT_EQ(modprobe("edgetone"), 0);
		run_ms(1);
		EXPECT_EQ(gtc_on(), c.live);
		EXPECT_EQ(jack(), c.live ? 1 : 0);
		EXPECT_EQ(log_matching("edgetone: jack in").size(), ins + (c.live ? 1 : 0));
		if (c.live) {
			// With the link live but no audio prepared, 0x001C reads 0x31.
			EXPECT_EQ(regs().substr(0, 15), "001c: 00000031\n");
			User user;
			int fd = user.open(PCM, O_RDWR);
			EXPECT_GE(fd, 0);
			user.close(fd);
			stream_off();
		} else {
			EXPECT_EQ(regs(), "no link (jack out)\n");
		}
		unplug();
		EXPECT_FALSE(gtc_on());
		EXPECT_EQ(rmmod("edgetone"), 0);
	}
}

TEST_F(Edgetone, AWrongLinkRatePlaysAtTheWrongSpeedAndTheSinkSaysSo)
{
	ASSERT_NO_FATAL_FAILURE(loaded_with_stream());
	ASSERT_EQ(dp->sink().link_rate_khz(), 540000u);
	ASSERT_EQ(User().write_file(LINK_KHZ, "270000"), 0);
	User user;
	programs::AlsaPcm pcm(user, PCM);
	ASSERT_EQ(pcm.set_params(config(SNDRV_PCM_FORMAT_S16_LE, 48000)), 0);
	ASSERT_EQ(pcm.sw_params(1024), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	// 48000 × 2^24 / 270000000 = 2982.6, which rounds to 2983.
	EXPECT_EQ(reg(0x5064), 2983u);
	// The link clock is stored as 270000 × 500.
	EXPECT_EQ(reg(0x5060), 135000000u);
	std::vector<int16_t> silence(2 * 1024);
	ASSERT_EQ(pcm.writei(silence.data(), 1024), 1024);
	run_ms(5);
	// 2983 x 540 MHz / 2^24: twice the rate.
	EXPECT_EQ(dp->sink().audio_rate(), 96012u);
	auto said = machine().checker().take();
	ASSERT_EQ(said.size(), 1u);
	EXPECT_EQ(said[0].text, "audio clock recovers 96012 Hz, channel status says 48000 Hz");
	EXPECT_EQ(pcm.drop(), 0);
	EXPECT_EQ(pcm.close(), 0);
	stream_off();

	// Beyond what 0x5060 holds: refused, the value in use stays.
	EXPECT_EQ(User().write_file(LINK_KHZ, "8589935"), -EINVAL);
	// Values beyond 32 bits are refused too, and 270000 stays in use.
	EXPECT_EQ(User().write_file(LINK_KHZ, "4294967295"), -EINVAL);
	EXPECT_EQ(User().read_file(LINK_KHZ), "270000\n");
	EXPECT_EQ(rmmod("edgetone"), 0);
}

TEST_F(Edgetone, RegsDumpsTheAudioRegistersOnlyWhileLive)
{
	start_all();
	ASSERT_EQ(modprobe("edgetone"), 0);
	EXPECT_EQ(regs(), "no link (jack out)\n");
	stream();
	run_ms(500);
	User user;
	programs::AlsaPcm pcm(user, PCM);
	ASSERT_EQ(pcm.set_params(config(SNDRV_PCM_FORMAT_S24_LE, 96000)), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	std::string want;
	// These are the offsets the dump prints, in the same order, one "%04x: %08x" line each.
	for (uint32_t off : {0x001cu, 0x5000u, 0x5004u, 0x5028u, 0x5800u, 0x5804u, 0x5808u, 0x580cu, 0x5830u,
			     0x583cu, 0x5c08u}) {
		char line[32];
		std::snprintf(line, sizeof(line), "%04x: %08x\n", off, reg(off));
		want += line;
	}
	EXPECT_EQ(want.substr(0, 15), "001c: 00000037\n");
	// After the registers come the FIFO level and the jack state.
	want += "fifo level 0\njack in\n";
	EXPECT_EQ(regs(), want);
	EXPECT_EQ(pcm.close(), 0);
	stream_off();
	unplug();
	EXPECT_EQ(regs(), "no link (jack out)\n");
	EXPECT_EQ(rmmod("edgetone"), 0);
}

// A block after edgetone's on the port chain (where edgelink's sits) acts
// the moment an unplug word arrives, before edgetone's port work has run.
struct AfterEdgetone {
	struct notifier_block nb = {};
	std::function<void()> on_unplug;
	AfterEdgetone()
	{
		// With priority 0, this notifier runs after edgetone's on the port chain.
		nb.priority = 0;
		nb.notifier_call = [](struct notifier_block *nb, unsigned long state, void *) {
			// The cast works because nb is the first member of a standard-layout struct.
			auto *self = reinterpret_cast<AfterEdgetone *>(nb);
			// The hook fires only on port words without the HPD bit, which is an unplug.
			if (!(state & MAX77705_DP_HPD) && self->on_unplug)
				self->on_unplug();
			return NOTIFY_OK;
		};
	}
};

TEST_F(Edgetone, AnUnplugStopsTriggersAndDumpsBeforeThePortWorkRuns)
{
	ASSERT_NO_FATAL_FAILURE(loaded_with_stream());
	run_ms(500);
	ASSERT_EQ(jack(), 1);
	User user;
	programs::AlsaPcm pcm(user, PCM);
	ASSERT_EQ(pcm.set_params(config(SNDRV_PCM_FORMAT_S16_LE, 48000)), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	AfterEdgetone after;
	int started = 1;
	std::string dump;
	std::vector<IoTraceEntry> trace;
	// This runs inside the unplug notification, after edgetone has seen the word but before its
	// port work.
	after.on_unplug = [&] {
		trace = traced([&] {
			started = trigger(SNDRV_PCM_TRIGGER_START);
			dump = regs();
		});
	};
	ASSERT_EQ(max77705_dp_register_notifier(&after.nb), 0);
	unplug();
	EXPECT_EQ(started, -EIO);
	// The link is already marked gone, but the jack stays in until the port work runs.
	EXPECT_EQ(dump, "no link (jack in)\n") << "the jack goes out with the port work";
	EXPECT_EQ(dp_accesses(trace), std::vector<std::string>{});
	// Once the port work has run, the jack reads out.
	run_ms(10);
	EXPECT_EQ(jack(), 0);
	EXPECT_EQ(max77705_dp_unregister_notifier(&after.nb), 0);
	EXPECT_EQ(pcm.close(), 0);
	stream_off();
	EXPECT_EQ(rmmod("edgetone"), 0);
}

} // namespace
} // namespace vesk::test
