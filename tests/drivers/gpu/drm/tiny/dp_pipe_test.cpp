// The card's DisplayPort output: DP-1 from edgelink's bridge, its modes,
// hot plug, and the pipe on DECON2 that edgelink's stream feeds.
#include "card_rig.h"

#include "wiring/displayport.h"

#include "displayport/dp_controller.h"
#include "usbc/max77705.h"

#include "fs/user.h"
#include "mm/phys_space.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>

namespace vesk::test {
namespace {

// Physical bases of the register blocks that block_writes sorts writes into; every block except
// DECON0 is taken as a 4 KiB window starting at its base.
constexpr uint64_t DECON2 = 0x19050000, DP_IDMA = 0x19076000, DP_DPP = 0x19026000, DECON0 = 0x19030000;

// Fixture for DP-1: start_dp must run first, because every helper below uses the CRTC, plane and
// connector IDs it fills in.
class DpPipe : public CardRig {
protected:
	// Boots with the monitor's knobs, plugs it in when asked, builds the card.
	void start_dp(const std::vector<handset::KnobSetting> &knobs = {}, bool plugged = true, bool four_lane = false)
	{
		// The caller's knobs come first and the port knobs are added after them, so four_lane is
		// only set when a sink is plugged at boot.
		std::vector<handset::KnobSetting> all = knobs;
		if (plugged) {
			all.push_back({"usb-c@66", "dp_sink", "1"});
			if (four_lane)
				all.push_back({"usb-c@66", "four_lane", "1"});
		}
		start(all);
		dp = handset::dp_controller(machine());
		port = handset::usbc_port(machine());
		auto r = u->resources();
		// With a second CRTC present, index 1 of each list is taken as the DisplayPort pipe; at()
		// checks the index, so a shorter plane or connector list fails here instead of reading
		// past the end.
		ASSERT_EQ(r.crtcs.size(), 2u);
		dp_crtc = r.crtcs[1];
		dp_plane = r.planes.at(1);
		dp_connector = r.connectors.at(1);
		decon2 = &out->decon2();
	}
	// Fills the connector record through the pointer form of modes; a connection value of 2 there
	// is DRM's disconnected status.
	drm_mode_get_connector connector_info()
	{
		drm_mode_get_connector c = {};
		u->modes(dp_connector, &c);
		return c;
	}
	std::vector<drm_mode_modeinfo> modes() { return u->modes(dp_connector); }
	// The mode named, the preferred one when name is empty.
	drm_mode_modeinfo mode(const std::string &name = "", int clock = 0)
	{
		// A clock of 0 matches any clock, so then only the name decides, and of two entries
		// sharing a name and clock the first listed wins. With no match the failure is non-fatal
		// and a zeroed mode is returned, so the test goes on with an empty mode.
		for (const auto &m : modes())
			if (name.empty() ? (m.type & DRM_MODE_TYPE_PREFERRED) : (name == m.name && (!clock || m.clock == (uint32_t)clock)))
				return m;
		ADD_FAILURE() << "no mode " << name;
		return {};
	}
	// A modeset of DP-1 showing b at (x, y) of it, w x h of the mode.
	long modeset(const drm_mode_modeinfo &m, const DumbBuffer &b, uint32_t x = 0, uint32_t y = 0, uint32_t w = 0,
		     uint32_t h = 0, uint32_t flags = DRM_MODE_ATOMIC_ALLOW_MODESET, uint64_t user_data = 0)
	{
		// The mode travels as a property blob whose ID goes into MODE_ID; a failing blob ioctl is
		// returned before any atomic state is built.
		struct drm_mode_create_blob blob = {};
		blob.data = (uintptr_t)&m;
		blob.length = sizeof(m);
		if (long e = u->ioctl(DRM_IOCTL_MODE_CREATEPROPBLOB, &blob))
			return e;
		// A zero width or height means the whole mode, for example 1920 x 1080 for the preferred
		// 1080p mode.
		w = w ? w : m.hdisplay;
		h = h ? h : m.vdisplay;
		auto cp = u->props(dp_crtc, DRM_MODE_OBJECT_CRTC);
		auto pp = u->props(dp_plane, DRM_MODE_OBJECT_PLANE);
		auto np = u->props(dp_connector, DRM_MODE_OBJECT_CONNECTOR);
		DrmUser::Atomic a;
		a.set(dp_connector, np["CRTC_ID"], dp_crtc);
		a.set(dp_crtc, cp["MODE_ID"], blob.blob_id);
		a.set(dp_crtc, cp["ACTIVE"], 1);
		a.set(dp_plane, pp["FB_ID"], b.fb_id);
		a.set(dp_plane, pp["CRTC_ID"], dp_crtc);
		// Plane source coordinates are 16.16 fixed point, so x = 64 becomes 64 << 16 = 0x400000.
		// The CRTC rectangle has the same size at 0,0, so the plane is never scaled and covers the
		// mode only when w and h equal it.
		a.set(dp_plane, pp["SRC_X"], (uint64_t)x << 16);
		a.set(dp_plane, pp["SRC_Y"], (uint64_t)y << 16);
		a.set(dp_plane, pp["SRC_W"], (uint64_t)w << 16);
		a.set(dp_plane, pp["SRC_H"], (uint64_t)h << 16);
		a.set(dp_plane, pp["CRTC_X"], 0);
		a.set(dp_plane, pp["CRTC_Y"], 0);
		a.set(dp_plane, pp["CRTC_W"], w);
		a.set(dp_plane, pp["CRTC_H"], h);
		// ALLOW_MODESET is the default because this commit sets a mode and activates the CRTC;
		// user_data comes back in the event when the flags ask for one.
		return u->commit(a, flags, user_data);
	}
	// Changes only FB_ID, in a nonblocking commit with a page-flip event that carries user_data,
	// so the caller learns of completion from the event queue.
	long flip(const DumbBuffer &b, uint64_t user_data)
	{
		auto pp = u->props(dp_plane, DRM_MODE_OBJECT_PLANE);
		DrmUser::Atomic a;
		a.set(dp_plane, pp["FB_ID"], b.fb_id);
		return u->commit(a, DRM_MODE_PAGE_FLIP_EVENT | DRM_MODE_ATOMIC_NONBLOCK, user_data);
	}
	// Clears the CRTC, plane and connector links in one commit; turning ACTIVE off is a modeset,
	// which is why the flag is needed, and no event is requested.
	long switch_off()
	{
		auto cp = u->props(dp_crtc, DRM_MODE_OBJECT_CRTC);
		auto pp = u->props(dp_plane, DRM_MODE_OBJECT_PLANE);
		auto np = u->props(dp_connector, DRM_MODE_OBJECT_CONNECTOR);
		DrmUser::Atomic a;
		a.set(dp_crtc, cp["ACTIVE"], 0);
		a.set(dp_crtc, cp["MODE_ID"], 0);
		a.set(dp_plane, pp["FB_ID"], 0);
		a.set(dp_plane, pp["CRTC_ID"], 0);
		a.set(dp_connector, np["CRTC_ID"], 0);
		return u->commit(a, DRM_MODE_ATOMIC_ALLOW_MODESET);
	}
	static std::vector<std::string> block_writes(const std::vector<IoTraceEntry> &trace);

	hw::DpController *dp = nullptr;
	hw::Max77705 *port = nullptr;
	hw::Decon2 *decon2 = nullptr;
	uint32_t dp_crtc = 0, dp_plane = 0, dp_connector = 0;
};

// Writes to DECON2, the DisplayPort IDMA channel and DPP, and DECON0's
// DisplayPort registers, as "BLOCK+OFF"; runs of coefficient writes as one.
std::vector<std::string> DpPipe::block_writes(const std::vector<IoTraceEntry> &trace)
{
	std::vector<std::string> out;
	for (const auto &e : trace) {
		// Only writes count; reads of the same registers are skipped.
		if (e.op != IoOp::Write)
			continue;
		const char *block = nullptr;
		uint64_t base = 0;
		// Of DECON0 only the register at 0x270 and the range from 0x10c0 to 0x10df are kept, so
		// the rest of DECON0's traffic never shows up.
		if (e.phys >= DECON2 && e.phys < DECON2 + 0x1000)
			block = "DECON2", base = DECON2;
		else if (e.phys >= DP_IDMA && e.phys < DP_IDMA + 0x1000)
			block = "IDMA", base = DP_IDMA;
		else if (e.phys >= DP_DPP && e.phys < DP_DPP + 0x1000)
			block = "DPP", base = DP_DPP;
		else if (e.phys == DECON0 + 0x270 || (e.phys >= DECON0 + 0x10c0 && e.phys < DECON0 + 0x10e0))
			block = "DECON0", base = DECON0;
		if (!block)
			continue;
		uint64_t off = e.phys - base;
		char text[32];
		// DPP offsets from 0x200 to 0x5af are coefficient tables. An offset whose low nine bits
		// are 0x90 or more counts as hcoef and anything lower as vcoef, so 0x290 and 0x490 give
		// hcoef and 0x400 gives vcoef. Every other offset prints as at least three hex digits, for
		// example DECON0+10c0.
		if (!strcmp(block, "DPP") && off >= 0x200 && off < 0x5b0)
			std::snprintf(text, sizeof(text), "DPP+%s", (off & 0x1ff) >= 0x90 ? "hcoef" : "vcoef");
		else
			std::snprintf(text, sizeof(text), "%s+%03llx", block, (unsigned long long)off);
		// A coefficient label equal to the previous entry is dropped, so a run of table writes
		// shows up once; any other repeated write, such as DECON2+000, is kept every time.
		if (out.empty() || out.back() != text || strstr(text, "coef") == nullptr)
			out.push_back(text);
	}
	return out;
}

TEST_F(DpPipe, TheCardHasDp1AndADisconnectedPortOffersNothing)
{
	// Without the dp_sink knob the port boots with nothing plugged.
	start_dp({}, false);
	User user;
	EXPECT_EQ(user.read_file("/sys/class/drm/card0-DP-1/status"), "disconnected\n");
	EXPECT_EQ(connector_info().connection, 2u);
	EXPECT_TRUE(modes().empty());
}

struct ModesCase {
	const char *what;
	const char *edid;
	bool four_lane;
	std::vector<std::string> expected; // "NAME@CLOCK", preferred first marked with '*'
	// Extra sink knobs, pushed ahead of the EDID knob.
	std::vector<handset::KnobSetting> sink = {};
};

class DpModes : public DpPipe, public ::testing::WithParamInterface<ModesCase> {};

TEST_P(DpModes, ComeFromTheEdidOrTheStandardList)
{
	std::vector<handset::KnobSetting> knobs = GetParam().sink;
	knobs.push_back({"displayport@130b0000", "sink_edid", GetParam().edid});
	start_dp(knobs, true, GetParam().four_lane);
	std::vector<std::string> got;
	for (const auto &m : modes())
		got.push_back(std::string((m.type & DRM_MODE_TYPE_PREFERRED) ? "*" : "") + m.name + "@" +
			      std::to_string(m.clock));
	EXPECT_EQ(got, GetParam().expected);
	// Reading the modes must not leave the link streaming.
	EXPECT_FALSE(dp->streaming());
	EXPECT_FALSE(handset::dp_phy(machine())->powered()) << "powered only while the modes were read";
}

// Each case is named by its what string; the no_edid list has 22 entries, the same count the
// unbind test below expects.
INSTANTIATE_TEST_SUITE_P(
	Sinks, DpModes,
	::testing::Values(
		ModesCase{"no_edid", "none", false,
			  {"*1920x1080@148500", "640x480@25175", "800x600@36000", "800x600@40000", "848x480@33750",
			   "1024x768@65000", "1280x720@74250", "1280x768@68250", "1280x768@79500", "1280x800@71000",
			   "1280x800@83500", "1280x960@108000", "1280x1024@108000", "1360x768@85500", "1366x768@85500",
			   "1400x1050@101000", "1400x1050@121750", "1440x900@88750", "1440x900@106500",
			   "1600x900@108000", "1680x1050@119000", "1680x1050@146250"}},
		ModesCase{"one_block", "128", false, {"*1920x1080@148500", "1280x720@74250"}},
		// the reduced-blanking 1080p comes first, the CEA one is faster: it is preferred
		ModesCase{"two_blocks_two_lanes", "256", false,
			  {"*1920x1080@148500", "1920x1080@138500", "1280x720@74250"}},
		ModesCase{"two_blocks_four_lanes", "256", true,
			  {"*1920x1080@148500", "1920x1080@138500", "1280x720@74250", "3840x2160@594000"}},
		// the sink's two lanes limit a four-lane adapter
		ModesCase{"four_lane_adapter_two_lane_sink", "256", true,
			  {"*1920x1080@148500", "1920x1080@138500", "1280x720@74250"},
			  {{"displayport@130b0000", "sink_lanes", "2"}}},
		// links training can never bring up offer nothing to show
		ModesCase{"one_lane_sink", "128", true, {}, {{"displayport@130b0000", "sink_lanes", "1"}}},
		ModesCase{"sink_at_162000", "128", false, {}, {{"displayport@130b0000", "sink_max_rate", "162000"}}}),
	[](const auto &info) { return std::string(info.param.what); });

// Two 1080p60 timings at the same, highest clock: the one the monitor lists
// first stays the preferred mode.
TEST_F(DpPipe, OfTwoEquallyFast1080pTimingsTheFirstListedIsPreferred)
{
	// Starts unplugged so that the edited EDID is in place before the hot plug reads it.
	start_dp({}, false);
	std::vector<uint8_t> e = hw::make_edid(1);
	// EDID detailed timing descriptors are 18 bytes each, the first at offset 54 and the next at
	// 72. Byte 8 of a descriptor holds the low bits of the horizontal sync offset, so 80 gives
	// hsync_start 1920 + 80 = 2000, against 2008 in the copied timing.
	std::copy_n(&e[54], 18, &e[72]); // the 720p timing becomes a second 1080p60
	e[72 + 8] = 80;			 // with its sync 8 pixels earlier
	uint8_t sum = 0;
	// All 128 bytes of an EDID block must sum to 0 mod 256, so byte 127 gets 0x100 minus the sum
	// of the first 127; a sum of 0 gives 0x100, which the cast wraps to 0.
	for (int i = 0; i < 127; i++)
		sum = uint8_t(sum + e[i]);
	e[127] = uint8_t(0x100 - sum);
	dp->sink().edid = e;
	port->plug(false, false);
	run_ms(5);
	std::vector<std::string> got;
	for (const auto &m : modes())
		got.push_back(std::string((m.type & DRM_MODE_TYPE_PREFERRED) ? "*" : "") + m.name + "@" +
			      std::to_string(m.clock) + "/" + std::to_string(m.hsync_start));
	// The unedited timing, listed first with hsync_start 2008, keeps the preferred mark.
	EXPECT_EQ(got, (std::vector<std::string>{"*1920x1080@148500/2008", "1920x1080@148500/2000"}));
}

TEST_F(DpPipe, HotPlugReachesTheConnectorAndUnplugForgetsTheSink)
{
	start_dp({}, false);
	port->plug(false, false);
	// 5 ms of simulated time lets the hot plug reach the connector before its status is read.
	run_ms(5);
	User user;
	EXPECT_EQ(user.read_file("/sys/class/drm/card0-DP-1/status"), "connected\n");
	EXPECT_FALSE(modes().empty());
	port->unplug();
	run_ms(5);
	EXPECT_EQ(user.read_file("/sys/class/drm/card0-DP-1/status"), "disconnected\n");
}

TEST_F(DpPipe, A1080pBufferReachesTheMonitor)
{
	start_dp();
	DumbBuffer b = buffer(0x00336699, DRM_FORMAT_XRGB8888, 1920, 1080);
	drm_mode_modeinfo m = mode();
	ASSERT_STREQ(m.name, "1920x1080");
	ASSERT_EQ(modeset(m, b), 0);
	EXPECT_TRUE(log_has(std::string(DEV) + "[drm] DisplayPort: 1920x1080@60"));
	// This IDMA word depends on the pixel format: 0x02002000 here for XRGB8888, against 0x02000000
	// for ARGB8888 in the next test.
	EXPECT_EQ(decon2->idma_regs().value(0x08), 0x02002000u);
	// Mode size packed as height << 16 | width: 0x0438 is 1080 and 0x0780 is 1920.
	EXPECT_EQ(decon2->decon_regs().value(0x200), 0x04380780u);
	// The same packing holding the last row and column, 1079 and 1919.
	EXPECT_EQ(out->decon_regs().value(0x10cc), 0x0437077fu);
	EXPECT_EQ(out->decon_regs().value(0x270) & 7, 2u);
	EXPECT_TRUE(decon2->running());
	run_ms(50);
	// At 60 Hz a frame takes about 16.7 ms, so 50 ms leaves room for about three frames; two is
	// the floor.
	EXPECT_GE(dp->sink().frames(), 2u);
	EXPECT_EQ(dp->sink().picture().width, 1920u);
	EXPECT_EQ(dp->sink().picture().pixel(960, 540), 0x336699u);
	EXPECT_EQ(dp->frame_mismatches(), 0u);

	ASSERT_EQ(switch_off(), 0);
	EXPECT_FALSE(decon2->running());
	EXPECT_FALSE(dp->streaming());
	EXPECT_TRUE(log_has("edgelink 130b0000.displayport: off"));
}

TEST_F(DpPipe, EnableWritesTheFortyFiveStepsInOrder)
{
	start_dp();
	DumbBuffer b = buffer(0x00ff0000, DRM_FORMAT_ARGB8888, 1920, 1080);
	// The trace covers only the modeset, so writes made during boot or afterwards are not
	// compared.
	phys().enable_trace(true);
	ASSERT_EQ(modeset(mode(), b), 0);
	phys().enable_trace(false);
	auto w = block_writes(phys().take_trace());
	const std::vector<std::string> expected = {
		"IDMA+004",   "IDMA+000",   "IDMA+058",   "IDMA+00c",   "DPP+004",    "DPP+000",    "DPP+a54",
		"DPP+d00",    "DPP+044",    "DPP+048",    "DPP+hcoef",  "DPP+vcoef",  "DPP+600",    "DPP+008",
		"IDMA+014",   "IDMA+010",   "IDMA+018",   "DPP+018",    "DPP+02c",    "IDMA+040",   "IDMA+008",
		"DECON2+0f0", "DECON2+030", "DECON2+000", "DECON2+200", "DECON2+0a0", "DECON2+070", "DECON2+130",
		"DECON2+230", "DECON2+120", "DECON2+12c", "DECON2+000", "DECON2+04c", "DECON2+050", "DECON2+040",
		"DECON0+270", "DECON0+10c0", "DECON0+10c4", "DECON0+10c8", "DECON0+10cc", "DECON0+10d8",
		"DECON2+218", "DECON2+214", "DECON2+000", "DECON2+060",
	};
	// Only the first 45 writes are compared; more may follow them.
	ASSERT_GE(w.size(), expected.size());
	EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + long(expected.size())), expected);
	EXPECT_EQ(decon2->idma_regs().value(0x08), 0x02000000u) << "ARGB8888";
	// These offsets fall in block_writes' hcoef range for 0x290 and 0x490 and in its vcoef range
	// for 0x400; the values are read back from DPP after the commit.
	EXPECT_EQ(decon2->dpp_regs().value(0x290 + 0x24 * 3 + 4 * 1), 509u);
	EXPECT_EQ(decon2->dpp_regs().value(0x490 + 0x24 * 0 + 4 * 1), uint32_t(-2));
	EXPECT_EQ(decon2->dpp_regs().value(0x400 + 0x24 * 3 + 4 * 8), uint32_t(-23));
}

TEST_F(DpPipe, APlaneFromAnOffsetInALargerBuffer)
{
	start_dp();
	DumbBuffer b = buffer(0x0000ff00, DRM_FORMAT_XRGB8888, 2048, 1200);
	// The plane starts at x 64, y 32 inside a 2048 x 1200 buffer.
	ASSERT_EQ(modeset(mode(), b, 64, 32), 0);
	// Packed as y << 16 | x: 32 << 16 | 64 = 0x00200040.
	EXPECT_EQ(decon2->idma_regs().value(0x14), 0x00200040u);
	// The buffer's height with its pitch in pixels, which is pitch / 4 for four-byte XRGB8888.
	EXPECT_EQ(decon2->idma_regs().value(0x10), 1200u << 16 | b.pitch / 4);
	// The source size stays the mode's 1080 x 1920, not the buffer's size.
	EXPECT_EQ(decon2->idma_regs().value(0x18), 0x04380780u);
}

TEST_F(DpPipe, APlaneThatDoesNotCoverTheModeIsRefused)
{
	start_dp();
	DumbBuffer b = buffer(0, DRM_FORMAT_XRGB8888, 1920, 1080);
	// modeset gives the CRTC rectangle the same 1280 x 720, so the plane covers only part of the
	// 1080p mode; the commit is refused and no stream starts.
	EXPECT_EQ(modeset(mode(), b, 0, 0, 1280, 720), -EINVAL);
	EXPECT_FALSE(dp->streaming());
}

TEST_F(DpPipe, AFailedTrainingWritesNothingToDecon2)
{
	// The sink_same_swing knob makes link training fail, which the log reports as -11, EAGAIN.
	start_dp({{"displayport@130b0000", "sink_same_swing", "1"}});
	DumbBuffer b = buffer(0, DRM_FORMAT_XRGB8888, 1920, 1080);
	phys().enable_trace(true);
	ASSERT_EQ(modeset(mode(), b), 0) << "the commit cannot fail in its enable";
	phys().enable_trace(false);
	// Nothing in the pipe is programmed when the stream could not start.
	EXPECT_TRUE(block_writes(phys().take_trace()).empty());
	EXPECT_TRUE(log_has("edgelink 130b0000.displayport: stream 1920x1080 failed: -11"));
	EXPECT_FALSE(decon2->running());
	// flips on the dead CRTC complete at once
	DumbBuffer c = buffer(0, DRM_FORMAT_XRGB8888, 1920, 1080);
	// The CRTC stays active in the atomic state, so the flip is accepted and its event, carrying
	// user_data 9, arrives within the wait.
	ASSERT_EQ(flip(c, 9), 0);
	drm_event_vblank ev = {};
	ASSERT_TRUE(next_event(&ev, 2));
	EXPECT_EQ(ev.user_data, 9u);
	// Counts the off lines so far, so the check below can see whether switching off adds another.
	size_t offs = log_matching("edgelink 130b0000.displayport: off").size();
	ASSERT_EQ(switch_off(), 0);
	EXPECT_EQ(log_matching("edgelink 130b0000.displayport: off").size(), offs) << "no second stream_off";
}

TEST_F(DpPipe, FlipsCompleteAtTheFrameStartThatTookTheUpdate)
{
	start_dp();
	DumbBuffer a = buffer(0x00111111, DRM_FORMAT_XRGB8888, 1920, 1080);
	DumbBuffer b = buffer(0x00222222, DRM_FORMAT_XRGB8888, 1920, 1080);
	DumbBuffer c = buffer(0x00333333, DRM_FORMAT_XRGB8888, 1920, 1080);
	ASSERT_EQ(modeset(mode(), a), 0);
	run_ms(40);
	// Count of frame starts at which DECON2 took a shadow update, used to tie each event to one of
	// them.
	uint64_t taken = decon2->shadow_updates_taken();
	ASSERT_EQ(flip(b, 1), 0);
	run_ms(1);
	drm_event_vblank ev = {};
	EXPECT_NE(u->read_event(&ev), (long)sizeof(ev)) << "not before DECON2 took the buffer";
	// a blocking flip right behind it waits for the first to complete
	auto pp = u->props(dp_plane, DRM_MODE_OBJECT_PLANE);
	DrmUser::Atomic req;
	req.set(dp_plane, pp["FB_ID"], c.fb_id);
	// Without NONBLOCK the commit waits for flip 1's event before it returns.
	ASSERT_EQ(u->commit(req, DRM_MODE_PAGE_FLIP_EVENT, 2), 0);
	ASSERT_EQ(u->read_event(&ev), (long)sizeof(ev));
	EXPECT_EQ(ev.user_data, 1u);
	// Flip 1's event arrived only after DECON2 had taken at least one more update.
	EXPECT_GE(decon2->shadow_updates_taken(), taken + 1);
	ASSERT_TRUE(next_event(&ev, 40));
	EXPECT_EQ(ev.user_data, 2u);
	EXPECT_EQ(decon2->shadow_updates_taken(), taken + 2) << "sent at the frame start that took the update";
	run_ms(40);
	// After 40 ms the sink shows the last buffer, c.
	EXPECT_EQ(dp->sink().picture().pixel(10, 10), 0x333333u);
}

TEST_F(DpPipe, DisableSendsAPendingFlip)
{
	start_dp();
	DumbBuffer a = buffer(0x00111111, DRM_FORMAT_XRGB8888, 1920, 1080);
	DumbBuffer b = buffer(0x00222222, DRM_FORMAT_XRGB8888, 1920, 1080);
	ASSERT_EQ(modeset(mode(), a), 0);
	run_ms(40);
	// From here on DECON2 never takes a shadow update, so flip 5 stays pending.
	ASSERT_EQ(out->knobs().set("decon2_shadow_stuck", "1"), "");
	ASSERT_EQ(flip(b, 5), 0);
	run_ms(40);
	drm_event_vblank ev = {};
	EXPECT_NE(u->read_event(&ev), (long)sizeof(ev)) << "the update was never taken";
	// Switching off has to deliver the pending event itself, with user_data 5.
	ASSERT_EQ(switch_off(), 0);
	ASSERT_EQ(u->read_event(&ev), (long)sizeof(ev));
	EXPECT_EQ(ev.user_data, 5u);
}

// A flip behind an update DECON2 has not taken waits for it (50 ms), warns
// once and only then writes over it.
TEST_F(DpPipe, AFlipBehindAStuckShadowUpdateWaitsBeforeOverwritingIt)
{
	start_dp();
	DumbBuffer a = buffer(0x00111111, DRM_FORMAT_XRGB8888, 1920, 1080);
	DumbBuffer b = buffer(0x00222222, DRM_FORMAT_XRGB8888, 1920, 1080);
	DumbBuffer c = buffer(0x00333333, DRM_FORMAT_XRGB8888, 1920, 1080);
	ASSERT_EQ(modeset(mode(), a), 0);
	run_ms(40);
	// Baseline: the normal modeset overwrote nothing.
	EXPECT_EQ(decon2->shadow_overwrites(), 0u);
	ASSERT_EQ(out->knobs().set("decon2_shadow_stuck", "1"), "");
	ASSERT_EQ(flip(b, 1), 0);
	run_ms(40);
	// a blocking update behind it: the core gives up on the first flip, the pipe waits its own 50 ms
	auto pp = u->props(dp_plane, DRM_MODE_OBJECT_PLANE);
	DrmUser::Atomic req;
	req.set(dp_plane, pp["FB_ID"], c.fb_id);
	// Flags 0 make the commit blocking and ask for no event, so user_data 2 is never delivered.
	ASSERT_EQ(u->commit(req, 0, 2), 0);
	// The blocked update produces one stuck warning and one overwrite.
	EXPECT_EQ(log_matching("DECON2 shadow update stuck: 0x80000010").size(), 1u);
	EXPECT_EQ(decon2->shadow_overwrites(), 1u);
	// Once DECON2 takes updates again, c reaches the sink and the overwrite count stays at 1.
	ASSERT_EQ(out->knobs().set("decon2_shadow_stuck", "0"), "");
	run_ms(40);
	EXPECT_EQ(dp->sink().picture().pixel(10, 10), 0x333333u);
	EXPECT_EQ(decon2->shadow_overwrites(), 1u);
}

TEST_F(DpPipe, Decon2ThatDoesNotStartStopsTheLink)
{
	// This knob on decon0 keeps DECON2 from starting.
	start_dp({{"decon0", "decon2_never_starts", "1"}});
	DumbBuffer b = buffer(0, DRM_FORMAT_XRGB8888, 1920, 1080);
	ASSERT_EQ(modeset(mode(), b), 0);
	// The commit still returns 0. The error line is logged once, the link is stopped and DECON2's
	// register 0x40 is left at 0.
	EXPECT_EQ(log_matching(std::string(DEV) + "[drm] *ERROR* DECON2 did not start (").size(), 1u);
	EXPECT_FALSE(dp->streaming());
	EXPECT_TRUE(log_has("edgelink 130b0000.displayport: off"));
	EXPECT_EQ(decon2->decon_regs().value(0x40), 0u);
}

TEST_F(DpPipe, StopGivesDecon0ItsPathBack)
{
	start_dp();
	// Presets every bit of DECON0's register 0x270, so the check below shows which bits the
	// DisplayPort start changes.
	out->decon_regs().value(0x270) = 0x00001235;
	DumbBuffer b = buffer(0, DRM_FORMAT_XRGB8888, 1920, 1080);
	ASSERT_EQ(modeset(mode(), b), 0);
	// Only the low three bits change, to 2 as in the 1080p test; switch_off puts back the whole
	// preset word 0x1235.
	EXPECT_EQ(out->decon_regs().value(0x270), 0x00001232u);
	ASSERT_EQ(switch_off(), 0);
	EXPECT_EQ(out->decon_regs().value(0x270), 0x00001235u);
}

TEST_F(DpPipe, Decon2FoundRunningLeavesTheCardWithThePanelAlone)
{
	// Uses start rather than start_dp: with DECON2 found running the card registers one CRTC, so
	// start_dp's check for two would fail.
	start({{"decon0", "decon2_running", "1"}});
	EXPECT_TRUE(log_has(std::string(DEV) + "[drm] DECON2 already running, no external output"));
	EXPECT_EQ(u->resources().crtcs.size(), 1u);
}

// The bridge outlives edgelink's device: the card still holds it.
TEST_F(DpPipe, UnbindingEdgelinkUnderTheCardTouchesNothingReleased)
{
	start_dp();
	// Unbinds edgelink's device while the card stays bound.
	ASSERT_EQ(User().write_file("/sys/bus/platform/drivers/edgelink/unbind", "130b0000.displayport"), 0);
	DumbBuffer b = buffer(0, DRM_FORMAT_XRGB8888, 1920, 1080);
	auto noedid = modes();
	EXPECT_EQ(noedid.size(), 22u) << "without its controller the connector offers the standard modes";
	ASSERT_EQ(modeset(mode(), b), 0);
	// Either the stream start reports -19, ENODEV, or the DisplayPort mode line was never logged;
	// both leave DECON2 stopped.
	EXPECT_TRUE(log_has("edgelink 130b0000.displayport: stream 1920x1080 failed: -19") ||
		    !log_has("[drm] DisplayPort: 1920x1080@60"));
	EXPECT_FALSE(decon2->running());
	// Switching off must still succeed after the unbind.
	ASSERT_EQ(switch_off(), 0);
}

} // namespace
} // namespace vesk::test
