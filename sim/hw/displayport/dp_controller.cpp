/*
 * Models the DisplayPort PHY and controller register blocks and couples them to a simulated sink.
 * PHY writes to control, rate or lanes restart a timed PLL lock; lock and drive changes call
 * on_change, which connect_phy points at update_link, so the sink's view of rate, lanes, training
 * pattern and drive follows the registers, the cable and the lane map. An AUX request starts on
 * AUX_START, finishes after a time that grows with its length, and leaves the sink's reply in the
 * monitor and receive registers. Frames reach the sink only while streaming and at the programmed
 * size; audio runs on a periodic tick that draws frames from a FIFO or a sine and drives a DMA
 * request line.
 */
#include "dp_controller.h"

#include <cmath>
#include <cstdio>

namespace vesk::hw {

namespace {

// A 16-byte AUX transfer takes 60,000 + 16 × 10,000 = 220,000 ns.
constexpr uint64_t AUX_BASE_NS = 60'000, AUX_BYTE_NS = 10'000;
constexpr uint32_t MON1_NACK = 1u << 8, MON1_DEFER = 1u << 9;

std::vector<RegisterInfo> phy_table()
{
	std::vector<RegisterInfo> t = {
		{.name = "PHY_CTRL", .offset = DpPhy::CTRL},
		{.name = "PHY_LINK_RATE", .offset = DpPhy::LINK_RATE},
		{.name = "PHY_LANES", .offset = DpPhy::LANES},
		{.name = "PHY_STATUS", .offset = DpPhy::STATUS, .ro = ~0u, .no_os_writes = true},
	};
	for (uint32_t i = 0; i < 4; i++)
		t.push_back({.name = "PHY_LANE" + std::to_string(i) + "_DRIVE", .offset = DpPhy::LANE_DRIVE + 4 * i});
	return t;
}

std::string reg_name(uint32_t off)
{
	char n[16];
	std::snprintf(n, sizeof(n), "DP_%04X", off);
	return n;
}

// Word registers of the controller; ranges the hardware decodes.
std::vector<RegisterInfo> controller_table()
{
	// Half-open ranges, one register per word: {0x3000, 0x3010} yields DP_3000 through DP_300C.
	static const std::pair<uint32_t, uint32_t> ranges[] = {
		{0x0000, 0x0200}, {0x1000, 0x1050}, {0x3000, 0x3010}, {0x5000, 0x5110},
		{0x5400, 0x5464}, {0x5800, 0x5868}, {0x5c00, 0x5c5c}, {0x6000, 0x6030},
	};
	std::vector<RegisterInfo> t;
	for (auto [lo, hi] : ranges)
		for (uint32_t off = lo; off < hi; off += 4)
			t.push_back({.name = reg_name(off), .offset = off});
	return t;
}

} // namespace

DpPhy::DpPhy(std::string name, ModelContext &ctx) : Model(std::move(name)), ctx_(ctx), regs_("dp-phy", 0x100, phy_table(), &ctx.checker)
{
	// Any write to these three restarts the lock, even with an unchanged value; drive writes below
	// only notify.
	for (uint32_t off : {CTRL, LINK_RATE, LANES})
		regs_.reg(off).info.post_write = [this](Register &, uint32_t) { relock(); };
	for (uint32_t i = 0; i < 4; i++)
		regs_.reg(LANE_DRIVE + 4 * i).info.post_write = [this](Register &, uint32_t) {
			if (on_change)
				on_change();
		};
	regs_.reg(STATUS).info.post_read = [this](Register &, uint32_t) { return locked_ ? 1u : 0u; };
	knobs().define("pll_never_locks", &never_locks_, "the PHY's PLL never locks");
}

// Drops the lock and notifies at once, then locks again after LOCK_NS; with the PHY unpowered or
// never_locks_ set, it stays unlocked until a later write.
void DpPhy::relock()
{
	if (lock_event_)
		ctx_.clock.cancel(lock_event_);
	lock_event_ = 0;
	locked_ = false;
	if (powered() && !never_locks_)
		lock_event_ = ctx_.clock.schedule_in(LOCK_NS, [this] {
			lock_event_ = 0;
			locked_ = true;
			relocks_++;
			if (on_change)
				on_change();
		});
	if (on_change)
		on_change();
}

DpController::DpController(std::string name, ModelContext &ctx) : Model(std::move(name)), ctx_(ctx), regs_("displayport", 0x10000, controller_table(), &ctx.checker)
{
	regs_.unknown_reads_zero = true;
	regs_.reg(VERSION).info.reset = VERSION_VALUE;
	regs_.reg(VERSION).info.ro = ~0u;
	regs_.reg(VERSION).info.no_os_writes = true;
	regs_.reg(PHY_STATUS).info.ro = ~0u;
	// Bit 4 mirrors the PHY PLL lock at read time; the other bits come from the stored value.
	regs_.reg(PHY_STATUS).info.post_read = [this](Register &, uint32_t v) {
		return phy_ && phy_->pll_locked() ? v | 0x10u : v & ~0x10u;
	};
	// Only a write with bit 0 set acts: it aborts any AUX request and clears AUX_START, and bit 0
	// reads 1 until RESET_NS has passed. A second write restarts that wait; with reset_stuck the
	// bit never clears.
	regs_.reg(SW_RESET).info.post_write = [this](Register &r, uint32_t v) {
		if (!(v & 1) || faults_.reset_stuck)
			return;
		if (reset_event_)
			ctx_.clock.cancel(reset_event_);
		if (aux_event_)
			ctx_.clock.cancel(aux_event_);
		aux_event_ = 0;
		regs_.value(AUX_START) = 0;
		reset_event_ = ctx_.clock.schedule_in(RESET_NS, [this, &r] {
			reset_event_ = 0;
			r.value &= ~1u;
		});
	};
	regs_.reg(POWER_CTRL).info.ro = LH_ACK;
	// LH_ACK follows LH_REQUEST after LH_NS; a later write cancels an acknowledgement still
	// pending.
	regs_.reg(POWER_CTRL).info.post_write = [this](Register &r, uint32_t v) {
		if (faults_.lh_no_ack)
			return;
		if (lh_event_)
			ctx_.clock.cancel(lh_event_);
		bool want = v & LH_REQUEST;
		lh_event_ = ctx_.clock.schedule_in(LH_NS, [this, &r, want] {
			lh_event_ = 0;
			r.value = want ? r.value | LH_ACK : r.value & ~LH_ACK;
		});
	};
	regs_.reg(AUX_START).info.post_write = [this](Register &r, uint32_t v) {
		if (!(v & 1)) {
			// Writing 0 cannot cancel; the register keeps reading 1 while a request is pending.
			r.value = aux_event_ ? 1 : 0; // a running request is not stopped
			return;
		}
		start_aux();
	};
	regs_.reg(AUX_MON1).info.ro = ~0u;
	regs_.reg(AUX_MON2).info.ro = ~0u;
	for (uint32_t off = AUX_RX_DATA; off < AUX_RX_DATA + 16; off += 4)
		regs_.reg(off).info.ro = ~0u;
	for (uint32_t off : {LANE_COUNT, TRAINING, LANE_MAP})
		regs_.reg(off).info.post_write = [this](Register &, uint32_t) { update_link(); };
	// The stream is checked only when bit 0 is written as 1, but the link and audio state follow
	// every write.
	regs_.reg(VIDEO_ENABLE).info.post_write = [this](Register &, uint32_t v) {
		if (v & 1)
			check_stream();
		update_link();
		audio_changed();
	};
	regs_.reg(AUD_STREAM_CTRL).info.reset = AUD_STREAM_MUTE;
	sink_.report = [this](const std::string &text) { regs_.report("sink: " + text); };
	for (uint32_t off : {AUD_ENABLE, AUD_CONFIG, AUD_DMA, AUD_BIST, AUD_CH})
		regs_.reg(off).info.post_write = [this](Register &, uint32_t) { audio_changed(); };
	regs_.reg(AUD_FIFO).info.post_write = [this](Register &r, uint32_t) { push_fifo(r.last_written); };
	// Bits 5-11 report the FIFO fill in words: 12 queued words read as 12 << 5.
	regs_.reg(AUD_CH).info.post_read = [this](Register &, uint32_t v) {
		return (v & ~(0x7fu << 5)) | uint32_t(fifo_.size()) << 5;
	};
	// Only reports; the value written is passed through unchanged.
	regs_.reg(VIDEO_ENABLE).info.pre_write = [this](Register &, uint32_t v) {
		if ((v & 1) && !(phy_ && phy_->pll_locked()))
			regs_.report("video stream enabled while the PHY PLL is not locked");
		return v;
	};
	// Runs after the reset values above are set, so VERSION and AUD_STREAM_CTRL start from them.
	regs_.reset();
	define_knobs();
	sink_.edid = make_edid(1);
}

void DpController::define_knobs()
{
	Knobs &k = knobs();
	// Each knob change reapplies every sink knob; any EDID kind other than "none" or "256" gives
	// the 128-byte one.
	auto caps = [this] {
		sink_.caps.max_rate_khz = uint32_t(sink_rate_);
		sink_.caps.max_lanes = uint8_t(sink_lanes_);
		sink_.caps.dpcd_rev = uint8_t(sink_rev_);
		sink_.caps.cec = sink_cec_;
		sink_.training.cr_adjustments = uint32_t(cr_adj_);
		sink_.training.eq_adjustments = uint32_t(eq_adj_);
		sink_.training.same_swing = same_swing_;
		sink_.training.loses_cr_in_eq = loses_cr_;
		sink_.training.fails_at_540000 = fails_540_;
		if (edid_kind_ == "none")
			sink_.edid.clear();
		else if (edid_kind_ == "256")
			sink_.edid = make_edid(2);
		else
			sink_.edid = make_edid(1);
	};
	k.define("sink_edid", &edid_kind_, "the monitor's EDID: none, 128 or 256 (bytes)", caps);
	k.define("sink_max_rate", &sink_rate_, "the monitor's maximum link rate in kHz (162000 ... 810000)", caps);
	k.define("sink_lanes", &sink_lanes_, "the monitor's maximum lane count", caps);
	k.define("sink_dpcd_rev", &sink_rev_, "the monitor's DPCD revision (0x12: 1.2)", caps);
	k.define("sink_cr_adjustments", &cr_adj_, "drive adjustments before the monitor's clock recovers", caps);
	k.define("sink_eq_adjustments", &eq_adj_, "drive adjustments before the monitor's channel equalises", caps);
	k.define("sink_same_swing", &same_swing_, "the monitor asks the same voltage swing for ever", caps);
	k.define("sink_loses_cr", &loses_cr_, "the monitor loses clock recovery during equalisation", caps);
	k.define("sink_fails_at_540000", &fails_540_, "the monitor never trains at 540000 kHz", caps);
	k.define("sink_cec", &sink_cec_, "the monitor tunnels CEC", caps);
	k.define("reset_stuck", &faults_.reset_stuck, "the software reset bit never clears");
	k.define("lh_no_ack", &faults_.lh_no_ack, "the LH P-channel never acknowledges");
	k.define("aux_no_reply", &faults_.aux_no_reply, "the sink never answers on AUX");
	k.define("aux_nack", &faults_.aux_nack, "the sink NACKs every AUX request");
	k.define("aux_defers", &faults_.aux_defers, "the sink defers the next N AUX requests");
}

void DpController::connect_phy(DpPhy &phy)
{
	phy_ = &phy;
	phy.on_change = [this] { update_link(); };
}

void DpController::set_cable(bool plugged, bool flipped)
{
	// The sink's link state is reset only on a new plug, not on a flip of an already plugged
	// cable.
	if (plugged && !plugged_)
		sink_.reset_link();
	plugged_ = plugged;
	flipped_ = flipped;
	update_link();
}

void DpController::set_aux_enable(bool on)
{
	aux_en_ = on;
}

void DpController::set_sbu_select(bool level)
{
	sbu_sel_ = level;
}

void DpController::update_link()
{
	uint32_t rate = 0, lanes = 0, pattern = 0;
	std::array<uint8_t, 4> drive{};
	// Without cable, powered PHY and PLL lock, the sink sees rate, lanes and pattern all 0.
	if (plugged_ && phy_ && phy_->powered() && phy_->pll_locked()) {
		rate = phy_->rate_khz();
		lanes = regs_.value(LANE_COUNT);
		// the PHY drives only the lanes it was set up for
		if (phy_->lanes() != lanes)
			lanes = 0;
		uint32_t t = regs_.value(TRAINING);
		// The pattern is bits 4-5 only while bit 0 is set: TRAINING 0x21 gives pattern 2.
		pattern = (t & 1) ? (t >> 4) & 3 : 0;
		// the lane map routes the controller's lanes to the plug's pins
		const uint32_t map = regs_.value(LANE_MAP), want = flipped_ ? 0x2310 : 0x1023;
		// A wrong map drops the lanes to 0; the warning, given only while training or streaming,
		// repeats only after the map has matched again.
		if (map != want) {
			if ((pattern || streaming()) && !lane_map_warned_) {
				char text[96];
				std::snprintf(text, sizeof(text), "lane map 0x%04x on a %s plug (the pins want 0x%04x)", map,
					      flipped_ ? "flipped" : "straight", want);
				regs_.report(text);
				lane_map_warned_ = true;
			}
			lanes = 0;
		} else {
			lane_map_warned_ = false;
		}
		// Each lane's drive byte is the swing in the low bits with pre-emphasis from bit 3 up.
		for (unsigned i = 0; i < 4; i++)
			drive[i] = uint8_t(phy_->swing(i) | phy_->pre_emphasis(i) << 3);
	}
	sink_.set_main_link(rate, lanes, pattern, drive);
}

uint64_t DpController::Bus::read(uint64_t offset, unsigned size)
{
	return dp_.clocked(offset, "read") ? dp_.regs_.read(offset, size) : 0;
}

void DpController::Bus::write(uint64_t offset, uint64_t value, unsigned size)
{
	if (dp_.clocked(offset, "written"))
		dp_.regs_.write(offset, value, size);
}

// Without "gtc" the block does not answer; its version word sits outside that clock.
bool DpController::clocked(uint64_t offset, const char *what)
{
	// With no clock_on callback the block always counts as clocked.
	if (!clock_on || clock_on() || offset == VERSION)
		return true;
	char text[80];
	std::snprintf(text, sizeof(text), "register 0x%04llx %s with the gtc clock off", (unsigned long long)offset,
		      what);
	regs_.report(text);
	return false;
}

// What the stream needs to reach the sink as the controller was set up.
void DpController::check_stream()
{
	auto &r = regs_;
	char text[160];
	// Compares controller bit 5 of VIDEO_CTRL0 with bit 7 of the sink's DPCD 0x101; each mismatch
	// found below is reported separately.
	const bool enhanced = r.value(VIDEO_CTRL0) & (1u << 5), sink_enhanced = sink_.dpcd(0x101) & 0x80;
	if (enhanced != sink_enhanced) {
		std::snprintf(text, sizeof(text), "video with enhanced framing %s, the sink's LANE_COUNT_SET has it %s",
			      enhanced ? "on" : "off", sink_enhanced ? "on" : "off");
		r.report(text);
	}
	if (r.value(SCRAMBLE) & 7) {
		std::snprintf(text, sizeof(text), "video with 0x3008 bits 0-2 at %u", r.value(SCRAMBLE) & 7);
		r.report(text);
	}
	const uint64_t clock = r.value(0x504c), rate = phy_ ? phy_->rate_khz() : 0, lanes = r.value(LANE_COUNT);
	if (!rate || !lanes || !clock)
		return;
	// With a 148,500 kHz clock on a 270,000 kHz link, 0x5044 must hold 74,250 and 0x5048 and
	// 0x5050 270,000.
	if (r.value(0x5044) != clock / 2 || r.value(0x5048) != rate || r.value(0x5050) != rate) {
		std::snprintf(text, sizeof(text), "video M/N %u/%u, %u/%u on a %llu kHz link", r.value(0x5044),
			      r.value(0x5048), r.value(0x504c), r.value(0x5050), (unsigned long long)rate);
		r.report(text);
	}
	// 24 bits per pixel against 8 bits per lane per link clock: 148,500 × 24 = 3,564,000 fits
	// 270,000 × 8 × 4 = 8,640,000 but not one lane's 2,160,000, and then the transfer-unit words
	// are not checked.
	if (clock * 24 > rate * 8 * lanes) {
		std::snprintf(text, sizeof(text), "video of %llu kHz on %llu lanes at %llu kHz", (unsigned long long)clock,
			      (unsigned long long)lanes, (unsigned long long)rate);
		r.report(text);
		return;
	}
	// Transfer unit in 1e-10 and its /0.976 companion, with their range codes.
	const uint64_t x = clock * 7'680'000'000'000ull / (8 * rate * lanes), y = x * 1000;
	// For 148,500 kHz on four lanes at 270,000 kHz, x is 132,000,000,000 and y
	// 132,000,000,000,000, so yi is 13.
	const uint64_t yi = y / 9'760'000'000'000ull;
	// That example expects 13, 200,000,000 and range code 9 for x, then 13, 524,590,163 and 9 for
	// y.
	const uint32_t want[6] = {uint32_t(x / 10'000'000'000ull), uint32_t(x % 10'000'000'000ull / 10),
				  x < 30'000'000'000ull ? 7u : x < 60'000'000'000ull ? 8u : 9u, uint32_t(yi),
				  uint32_t((y / 976 - 10'000'000'000ull * yi) / 10),
				  y < 29'280'000'000'000ull ? 7u : y < 58'560'000'000'000ull ? 8u : 9u};
	const uint32_t at[6] = {0x5080, 0x5084, 0x5088, 0x5090, 0x5094, 0x5098};
	for (unsigned i = 0; i < 6; i++) {
		if (r.value(at[i]) == want[i])
			continue;
		std::snprintf(text, sizeof(text), "video TU word 0x%04x = %u, the link wants %u", at[i], r.value(at[i]),
			      want[i]);
		r.report(text);
	}
}

// Audio leaves for the sink only with the audio side's enables in place.
std::string DpController::audio_gate() const
{
	// Returns the first enable found missing, in this order; an empty string means audio may
	// leave.
	if ((regs_.value(POWER_CTRL) & 0x6) != 0x6)
		return "0x001C bits 1-2 clear";
	if (regs_.value(VIDEO_CTRL0) & (1u << 10))
		return "0x5000 bit 10 set";
	if (regs_.value(AUD_STREAM_CTRL) & AUD_STREAM_MUTE)
		return "0x5004 bit 3 set";
	if (!(regs_.value(0x5c04) & 8) || !(regs_.value(0x5c08) & 8))
		return "0x5C04/0x5C08 bit 3 clear";
	return "";
}

void DpController::start_aux()
{
	// A new start cancels the pending request, which then never completes.
	if (aux_event_) {
		regs_.report("AUX request started while the previous one runs");
		ctx_.clock.cancel(aux_event_);
		aux_event_ = 0;
	}
	regs_.value(AUX_START) = 1;
	uint32_t word = regs_.value(AUX_REQUEST);
	bool addr_only = regs_.value(AUX_ADDR_ONLY) & 1;
	// Length is the low 6 bits plus one (1 to 64 bytes); an address-only request carries no data.
	uint32_t len = addr_only ? 0 : (word & 0x3f) + 1;
	uint64_t ns = AUX_BASE_NS + AUX_BYTE_NS * len;
	aux_event_ = ctx_.clock.schedule_in(ns, [this, word, addr_only] {
		aux_event_ = 0;
		finish_aux(word, addr_only);
	});
}

// The reply, as the engine reports it; no reply leaves the engine busy.
void DpController::finish_aux(uint32_t word, bool addr_only)
{
	// Returns without clearing AUX_START, so the engine reads busy until a reset or a new start.
	if (!aux_reachable() || faults_.aux_no_reply)
		return;
	aux_count_++;
	// Bits 28-31 are the request, bit 0 of it marking a read; bits 8-27 the address. Write data is
	// taken little-endian from consecutive TX words.
	uint8_t request = uint8_t(word >> 28);
	uint32_t address = (word >> 8) & 0xfffff;
	size_t len = addr_only ? 0 : (word & 0x3f) + 1;
	bool read = request & 1;
	std::vector<uint8_t> data;
	if (!read)
		for (size_t i = 0; i < len; i++)
			data.push_back(uint8_t(regs_.value(AUX_TX_DATA + 4 * uint32_t(i / 4)) >> (8 * (i % 4))));

	DpSink::AuxResult r;
	// Deferrals are counted down first, so with both faults set the sink defers N requests and
	// then NACKs.
	if (faults_.aux_defers) {
		faults_.aux_defers--;
		r.reply = DpSink::Reply::defer;
	} else if (faults_.aux_nack) {
		r.reply = DpSink::Reply::nack;
	} else {
		r = sink_.aux(request, address, data, read ? len : 0);
	}
	uint32_t mon1 = 0;
	switch (r.reply) {
	case DpSink::Reply::ack:
		break;
	case DpSink::Reply::nack:
		mon1 = MON1_NACK;
		break;
	case DpSink::Reply::defer:
		mon1 = MON1_DEFER;
		break;
	// No reply also leaves AUX_START set, as above.
	case DpSink::Reply::none:
		return;
	}
	regs_.value(AUX_MON1) = mon1;
	regs_.value(AUX_MON2) = 0;
	// Only an acknowledged read refills the receive words, with at most 16 bytes kept.
	if (read && r.reply == DpSink::Reply::ack) {
		for (uint32_t off = AUX_RX_DATA; off < AUX_RX_DATA + 16; off += 4)
			regs_.value(off) = 0;
		for (size_t i = 0; i < r.data.size() && i < 16; i++)
			regs_.value(AUX_RX_DATA + 4 * uint32_t(i / 4)) |= uint32_t(r.data[i]) << (8 * (i % 4));
	}
	regs_.value(AUX_START) = 0;
}

void DpController::send_frame(const Picture &picture)
{
	if (!streaming())
		return;
	// With BIST bit 3 set, the colour bars replace the incoming picture whatever its size.
	if (regs_.value(BIST) & (1u << 3)) {
		// the controller's own colour bars in the stream's size
		Picture bars(regs_.value(H_ACTIVE), regs_.value(V_ACTIVE));
		static const uint32_t colours[8] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
						    0xff00ff, 0xff0000, 0x0000ff, 0x000000};
		// Eight equal bars: at a width of 1920 the colour changes every 240 pixels.
		for (uint32_t y = 0; y < bars.height; y++)
			for (uint32_t x = 0; x < bars.width; x++)
				bars.set_pixel(x, y, colours[x * 8 / bars.width]);
		sink_.receive_frame(bars);
		return;
	}
	// A frame of the wrong size is counted and dropped, not scaled.
	if (picture.width != regs_.value(H_ACTIVE) || picture.height != regs_.value(V_ACTIVE)) {
		mismatches_++;
		return;
	}
	sink_.receive_frame(picture);
}

uint32_t DpController::recovered_audio_hz() const
{
	// With N at 0x8000 on a 270,000 kHz link, f = M × 270,000,000 / 16,777,216, so M = 2982 gives
	// 47,990 Hz.
	const uint64_t m = regs_.value(AUD_MAUD), n = regs_.value(AUD_NAUD);
	if (!phy_ || !n)
		return 0;
	// f = M x f_ls / 2^24, scaled by N against its nominal 0x8000.
	return uint32_t(m * phy_->rate_khz() * 1000 * 0x8000 / ((uint64_t(1) << 24) * n));
}

uint32_t DpController::programmed_audio_hz() const
{
	// Takes AUD_LINK_CLK as half the link rate in Hz; when it disagrees with the PHY rate, the
	// sine's samples and the rate they leave at differ.
	const uint64_t m = regs_.value(AUD_MAUD), n = regs_.value(AUD_NAUD), half_link_hz = regs_.value(AUD_LINK_CLK);
	if (!n)
		return 0;
	return uint32_t(m * half_link_hz * 2 * 0x8000 / ((uint64_t(1) << 24) * n));
}

bool DpController::fifo_running() const
{
	return (regs_.value(AUD_CONFIG) & (1u << 30)) && (regs_.value(AUD_DMA) & 1);
}

bool DpController::sine_running() const
{
	return (regs_.value(AUD_BIST) & 1) && (regs_.value(AUD_ENABLE) & 1) && (regs_.value(AUD_CONFIG) & (1u << 5));
}

void DpController::push_fifo(uint32_t word)
{
	// An overflowing word is dropped; each accepted word re-evaluates the DMA request.
	if (fifo_.size() >= FIFO_WORDS) {
		regs_.report("audio FIFO overflow");
		return;
	}
	fifo_.push_back(word);
	audio_changed();
}

void DpController::audio_dma_write(uint64_t addr, std::span<const uint8_t> data)
{
	// Only the low 16 bits of the address are checked; data goes in as little-endian words, and
	// 1-3 trailing bytes are ignored.
	if ((addr & 0xffff) != AUD_FIFO) {
		char text[64];
		std::snprintf(text, sizeof(text), "DMA write to 0x%llx, not the audio FIFO", (unsigned long long)addr);
		regs_.report(text);
		return;
	}
	for (size_t i = 0; i + 4 <= data.size(); i += 4)
		push_fifo(uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16 |
			  uint32_t(data[i + 3]) << 24);
}

// Request, FIFO and the frame clock follow the registers.
void DpController::audio_changed()
{
	// Clearing the enable empties the FIFO.
	if (!(regs_.value(AUD_ENABLE) & 1))
		fifo_.clear();
	const bool fifo_on = fifo_running();
	// The burst is bits 18-20 plus one, 1 to 8 words; on_dma_request is called only when the
	// request changes.
	const unsigned burst = ((regs_.value(AUD_CONFIG) >> 18) & 7) + 1;
	const bool request = fifo_on && FIFO_WORDS - fifo_.size() >= burst;
	if (request != dma_request_) {
		dma_request_ = request;
		if (on_dma_request)
			on_dma_request(request);
	}
	const bool clocking = streaming() && (fifo_on || sine_running());
	// The fraction of a frame carries over from tick to tick while audio runs.
	if (clocking && !audio_clocking_)
		frame_acc_ = 0;
	// Beside the reset above, the accumulator restarts each time audio starts clocking.
	audio_clocking_ = clocking;
	// At most one tick is pending; each tick re-arms the next through audio_changed at its end.
	if (clocking && !audio_event_) {
		audio_event_ = ctx_.clock.schedule_in(AUDIO_TICK_NS, [this] {
			audio_event_ = 0;
			audio_tick();
		});
	} else if (!clocking && audio_event_) {
		ctx_.clock.cancel(audio_event_);
		audio_event_ = 0;
	}
	// The one-shot warning rearms only once both the FIFO and the sine have stopped.
	if (!fifo_on && !sine_running())
		audio_warned_ = false;
}

void DpController::audio_tick()
{
	const uint32_t hz = recovered_audio_hz();
	const uint32_t cfg = regs_.value(AUD_CONFIG);
	// Channels are bits 12-16 plus one; the word-length code is 0xb, 0xa or 0x2 by bits 13-14 of
	// the configuration.
	const uint32_t channels = ((regs_.value(AUD_CH) >> 12) & 0x1f) + 1;
	const uint32_t l = (cfg >> 13) & 3, container = (cfg >> 16) & 3;
	DpSink::AudioInfo info;
	info.recovered_hz = hz;
	info.channels = channels;
	info.word_length_code = l == 2 ? 0xb : l == 1 ? 0xa : 0x2;
	info.cs0 = regs_.value(0x5834);
	info.cs1 = regs_.value(0x5838);
	info.map0 = regs_.value(0x5840);
	info.map1 = regs_.value(0x5844);
	// Frames owed are hz × AUDIO_TICK_NS in nanoseconds; a product of 2,500,000,000 yields 2
	// frames and carries 500,000,000.
	frame_acc_ += uint64_t(hz) * AUDIO_TICK_NS;
	uint64_t frames = frame_acc_ / 1'000'000'000;
	frame_acc_ %= 1'000'000'000;
	const bool sine = sine_running();
	const uint32_t sine_hz = programmed_audio_hz();
	// Container 2 packs two 16-bit samples per word, so 6 channels take 3 words; otherwise one
	// word per channel.
	const unsigned words = container == 2 ? (channels + 1) / 2 : channels;
	std::vector<int32_t> frame(channels);
	const std::string gate = audio_gate();
	// With an enable missing, frames are still consumed below but not delivered, and the warning
	// is given once.
	if (!gate.empty() && frames && !audio_warned_) {
		audio_warned_ = true;
		regs_.report("audio without its enables: " + gate);
	}
	for (; frames; frames--) {
		if (sine) {
			// The sine's samples are those of SINE_HZ at the rate the
			// controller is programmed for; they leave at the rate the link
			// really carries, so a wrong link clock shifts the tone.
			const double t = double(sine_phase_++) / (sine_hz ? sine_hz : 1);
			const int32_t v = int32_t(std::lround(std::sin(2 * M_PI * SINE_HZ * t) * 0x4000)) << 16;
			std::fill(frame.begin(), frame.end(), v);
		} else {
			// On underrun the frames still owed this tick are dropped, not carried over.
			if (fifo_.size() < words) {
				underruns_++;
				break;
			}
			for (uint32_t c = 0; c < channels; c++) {
				// Container 2 takes sample c from half c % 2 of word c / 2 into the top 16 bits;
				// otherwise the word's low 24 bits move to the top.
				uint32_t w = container == 2 ? fifo_[c / 2] >> (16 * (c % 2)) : fifo_[c];
				frame[c] = container == 2 ? int32_t(w << 16) : int32_t(w << 8);
			}
			fifo_.erase(fifo_.begin(), fifo_.begin() + words);
		}
		if (!gate.empty())
			continue;
		std::string complaint = sink_.receive_audio(info, frame);
		if (!complaint.empty() && !audio_warned_) {
			audio_warned_ = true;
			regs_.report(complaint);
		}
	}
	// Re-evaluates the DMA request after the FIFO drained and schedules the next tick.
	audio_changed();
}

} // namespace vesk::hw
