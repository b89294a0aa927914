/*
 * Models DECON0 scanning a GF0 window out of memory to a DSI panel. Each TE pulse from the panel
 * may start a frame. The frame latches any pending shadow update, fetches the window into frame_
 * in timed bands of lines and, after the last band, hands the picture to the DSI master and sets
 * the frame-done status. The registers the OS writes and the active copies a frame uses are kept
 * apart: apply_handover makes them agree, and after that only latch_shadow copies registers into
 * the active set, at a frame start. While a frame is in flight, end_event_ holds its pending band
 * or end event; soc_power cancels it and the frame_never_ends knob may create it.
 */
#include "decon0.h"

#include <algorithm>
#include <cstdio>

namespace vesk::hw {

Decon0::Decon0(ModelContext &ctx)
	: Model("decon0"), ctx_(ctx),
	  decon_("decon",
		 0x10000,
		 {
			 {.name = "DECON_CTRL",
			  .offset = DECON_CTRL,
			  .ro = CTRL_IDLE,
			  .no_os_writes = true,
			  .post_read = [this](Register &, uint32_t v) {
				  // IDLE is read-only and worked out on each read as the inverse of in_flight_, so
				  // the stored bit never shows.
				  return in_flight_ ? v & ~CTRL_IDLE : v | CTRL_IDLE;
			  }},
			 {.name = "DECON_IRQ_EN",
			  .offset = DECON_IRQ_EN,
			  .no_os_writes = true,
			  .post_write = [this](Register &, uint32_t) { update_irq(); }},
			 {.name = "DECON_IRQ_STATUS",
			  .offset = DECON_IRQ_STATUS,
			  .ro = ~IRQ_SOURCES,
			  .w1c = IRQ_SOURCES,
			  .post_write = [this](Register &, uint32_t) { update_irq(); }},
			 {.name = "DECON_ERR_STATUS", .offset = DECON_ERR_STATUS, .ro = ~ERR_BITS, .w1c = ERR_BITS},
			 // A request (bit 31 and window bits) adds to the one pending until a
			 // frame start takes it; other writes change nothing.
			 {.name = "DECON_SHADOW_UPDATE",
			  .offset = DECON_SHADOW_UPDATE,
			  .pre_write = [](Register &r, uint32_t) {
				  // last_written is what the OS just wrote and r.value is the pending request; the
				  // value returned is what gets stored.
				  uint32_t req = r.last_written;
				  if (!(req & SHADOW_REQUEST))
					  return r.value;
				  // Window bits above bit 5 are dropped. For example, with 0x80000001 pending,
				  // writing 0x80000004 leaves 0x80000005; writing 0 then keeps 0x80000005, so only
				  // latch_shadow clears a request.
				  return r.value | SHADOW_REQUEST | (req & ((1u << WINDOWS) - 1));
			  }},
			 {.name = "DECON_TRIGGER", .offset = DECON_TRIGGER},
			 {.name = "DECON_TE_COUNT", .offset = DECON_TE_COUNT, .ro = ~0u, .no_os_writes = true},
			 {.name = "DECON_FRAME_SIZE", .offset = DECON_FRAME_SIZE, .no_os_writes = true},
			 {.name = "DECON_WIN_ENABLE", .offset = DECON_WIN_ENABLE, .no_os_writes = true},
			 {.name = "DECON_WIN_CHANNEL", .offset = DECON_WIN_CHANNEL, .no_os_writes = true},
			 {.name = "DECON_PATH", .offset = DECON_PATH},
			 {.name = "DECON_FRAME_COUNT", .offset = DECON_FRAME_COUNT, .ro = ~0u, .no_os_writes = true},
			 // The blender's route to the DisplayPort path (DECON2 takes the mixed picture).
			 {.name = "DP_BLEND_CTRL", .offset = 0x10c0},
			 {.name = "DP_BLEND_START", .offset = 0x10c4},
			 {.name = "DP_BLEND_OFFSET", .offset = 0x10c8},
			 {.name = "DP_BLEND_END", .offset = 0x10cc},
			 {.name = "DP_BLEND_ALPHA", .offset = 0x10d8},
		 },
		 &ctx.checker),
	  idma_("idma-gf0",
		0x1000,
		{
			{.name = "IN_CON", .offset = IN_CON, .reset = 0x1},
			{.name = "IDMA_SRC_SIZE", .offset = IDMA_SRC_SIZE},
			{.name = "IDMA_IMG_SIZE", .offset = IDMA_IMG_SIZE, .no_os_writes = true},
			{.name = "IDMA_BASE_ADDR", .offset = IDMA_BASE_ADDR},
		},
		&ctx.checker),
	  dsim_(ctx.clock, ctx.checker)
{
	// Offsets not in the tables read as zero instead of being rejected.
	decon_.unknown_reads_zero = true;
	idma_.unknown_reads_zero = true;
	define_knobs();
	// Puts the Handover defaults into both the registers and the active copies, so the first TE
	// pulse shows the bootloader's picture without any shadow update.
	apply_handover();
}

MmioDevice *Decon0::mmio(size_t reg_index)
{
	// The index follows the order of the node's register windows.
	switch (reg_index) {
	case 0:
		return &decon_;
	case 1:
		return &idma_;
	case 2:
		return &dsim_.regs();
	default:
		return nullptr;
	}
}

void Decon0::define_knobs()
{
	// Every handover knob re-runs the whole apply_handover, so changing one field also rewrites
	// the other handed-over registers, including any the OS has written since.
	auto handover = [this] { apply_handover(); };
	Knobs &k = knobs();
	k.define("ctrl", &handover_.ctrl, "DECON_CTRL as the bootloader left it", handover);
	k.define("trigger", &handover_.trigger, "TE trigger enabled (DECON_TRIGGER bit 0)", handover);
	k.define("trigger_masked", &handover_.trigger_masked, "trigger masked (DECON_TRIGGER bit 4)", handover);
	k.define("win_enable", &handover_.win_enable, "DECON_WIN_ENABLE: window n at bit 4n", handover);
	k.define("win_channel", &handover_.win_channel, "DECON_WIN_CHANNEL: channel of window n at bits 4n-4n+2",
		 handover);
	k.define("frame_size", &handover_.frame_size, "DECON_FRAME_SIZE: height << 16 | width", handover);
	k.define("image_size", &handover_.image_size, "IDMA_IMG_SIZE of GF0: height << 16 | width", handover);
	k.define("src_size", &handover_.src_size, "IDMA_SRC_SIZE of GF0: height << 16 | pitch / 4", handover);
	k.define("pixel_format", &handover_.pixel_format, "IN_CON format field of GF0: 0 ARGB8888, 4 XRGB8888",
		 handover);
	k.define("buffer_addr", &handover_.buffer_addr, "IDMA_BASE_ADDR of GF0: bus address of the picture",
		 handover);
	k.define("irq_en", &handover_.irq_en, "DECON_IRQ_EN (bit 12: frame start)", handover);
	// Both error knobs only add bits; errors already latched stay set.
	k.define("dsim_errors", &handover_.dsim_errors, "error bits latched in DSIM_INT_STATUS (0x08f80000)",
		 [this] { dsim_.latch_errors(uint32_t(handover_.dsim_errors)); });
	k.define("decon_errors", &handover_.decon_errors, "error bits latched in DECON_ERR_STATUS (0x110)",
		 [this] { decon_.value(DECON_ERR_STATUS) |= uint32_t(handover_.decon_errors) & ERR_BITS; });

	k.define("te_stops", &faults_.te_stops, "no TE pulse reaches DECON0");
	k.define("shadow_update_stuck", &faults_.shadow_update_stuck, "frame starts never take a shadow update");
	k.define("frame_never_ends", &faults_.frame_never_ends, "a started frame stays in flight", [this] {
		// a frame whose last line went out ends as soon as the fault is gone
		if (!faults_.frame_never_ends && in_flight_ && fetched_ && !end_event_)
			end_event_ = ctx_.clock.schedule_in(0, [this] { end_frame(); });
	});
	k.define("hdr_fifo_stuck_full", &faults_.hdr_fifo_stuck_full, "FIFOCTRL bit 11 (header FIFO full) stuck",
		 [this] { dsim_.set_hdr_stuck_full(faults_.hdr_fifo_stuck_full); });
	k.define("payload_fifo_stuck_full", &faults_.payload_fifo_stuck_full,
		 "FIFOCTRL bit 9 (payload FIFO full) stuck",
		 [this] { dsim_.set_payload_stuck_full(faults_.payload_fifo_stuck_full); });
	k.define("hdr_fifo_never_drains", &faults_.hdr_fifo_never_drains, "queued packets never go out on the link",
		 [this] { dsim_.set_never_drains(faults_.hdr_fifo_never_drains); });
	k.define("link_stalls_after", &faults_.link_stalls_after,
		 "queued packets stop going out after this many more (0: now; -1: they go again)",
		 [this] { dsim_.stall_after(faults_.link_stalls_after); });
	k.define("idma_underrun", &faults_.idma_underrun,
		 "the IDMA fetch of every frame underruns (DECON_IRQ_STATUS bit 4)");
}

// The bootloader's programming, taken long ago: registers and their active copies agree.
void Decon0::apply_handover()
{
	const Handover &h = handover_;
	decon_.value(DECON_CTRL) = uint32_t(h.ctrl) & ~CTRL_IDLE;
	decon_.value(DECON_TRIGGER) = (h.trigger ? TRIGGER_HW : 0) | (h.trigger_masked ? TRIGGER_MASK : 0);
	decon_.value(DECON_WIN_ENABLE) = uint32_t(h.win_enable);
	decon_.value(DECON_WIN_CHANNEL) = uint32_t(h.win_channel);
	decon_.value(DECON_FRAME_SIZE) = uint32_t(h.frame_size);
	decon_.value(DECON_IRQ_EN) = uint32_t(h.irq_en);
	uint32_t &in_con = idma_.value(IN_CON);
	// The format goes into IN_CON bits 16:11, and the other bits, such as the reset value 0x1, are
	// kept. For example, format 4 becomes 0x2000; bits past the 6-bit field are cut off by the
	// mask.
	in_con = (in_con & ~IN_CON_FORMAT) | (uint32_t(h.pixel_format << IN_CON_FORMAT_SHIFT) & IN_CON_FORMAT);
	idma_.value(IDMA_SRC_SIZE) = uint32_t(h.src_size);
	idma_.value(IDMA_IMG_SIZE) = uint32_t(h.image_size);
	idma_.value(IDMA_BASE_ADDR) = uint32_t(h.buffer_addr);
	active_ = {in_con, uint32_t(h.src_size), uint32_t(h.image_size), uint32_t(h.buffer_addr)};
	active_win_ = {uint32_t(h.win_enable), uint32_t(h.win_channel)};
	// IRQ_EN may have changed, so the line level is worked out again.
	update_irq();
}

void Decon0::connect_panel(DsiPeripheral &panel)
{
	dsim_.connect(&panel);
	panel.te_line().connect([this](bool level) {
		// A frame is attempted on each call that reports a high level; low levels are ignored.
		if (level)
			te_edge();
	});
}

// Suspend to RAM takes the SoC's power: no TE pulse is taken and a frame in
// flight goes no further. The registers are found as they were left.
void Decon0::soc_power(bool on)
{
	powered_ = on;
	// Power-on only sets the flag; power-off with no frame in flight changes nothing else.
	if (on || !in_flight_)
		return;
	// The pending band or end event is dropped, so that frame's picture is never sent and
	// FRAME_DONE is never set; start_frame resets next_line_ and fetched_ for the next frame.
	if (end_event_)
		ctx_.clock.cancel(end_event_);
	end_event_ = 0;
	in_flight_ = false;
}

void Decon0::te_edge()
{
	// Pulses that are stopped, or that arrive while powered off, are not counted either.
	if (faults_.te_stops || !powered_)
		return;
	// Pulses are counted even when no frame starts, for example one that arrives during a frame.
	te_seen_++;
	decon_.value(DECON_TE_COUNT)++;
	uint32_t trig = decon_.value(DECON_TRIGGER);
	// A start needs CTRL bit 0, TRIGGER bit 0 set and TRIGGER bit 4 clear; TRIGGER 0x11 counts the
	// pulse but starts nothing.
	if (!(decon_.value(DECON_CTRL) & CTRL_ENABLE) || (trig & (TRIGGER_HW | TRIGGER_MASK)) != TRIGGER_HW ||
	    in_flight_)
		return;
	start_frame();
}

void Decon0::start_frame()
{
	in_flight_ = true;
	fetched_ = false;
	frames_started_++;
	decon_.value(DECON_FRAME_COUNT)++;
	// Latching comes before begin_fetch, because the fetch takes its size, format and address from
	// the active copies.
	latch_shadow();
	set_status(IRQ_FRAME_START);
	frame_start_ns_ = ctx_.clock.now_ns();
	// The DSI master gets the start time and line timing so that it can pace the pixel stream.
	dsim_.begin_stream(frame_start_ns_, uint32_t(V_ACTIVE), [](uint64_t n) { return line_ns(n); });
	begin_fetch();
	end_event_ = ctx_.clock.schedule_in(line_ns(BAND_LINES), [this] { fetch_band(); });
}

void Decon0::fetch_band()
{
	end_event_ = 0;
	uint32_t end = std::min(next_line_ + BAND_LINES, uint32_t(V_ACTIVE));
	fetch_lines(next_line_, end);
	next_line_ = end;
	if (end < V_ACTIVE) {
		uint32_t next = std::min(end + BAND_LINES, uint32_t(V_ACTIVE));
		// Band [a, a+76) is read at line_ns(a+76), measured from the frame start rather than from
		// now, so rounding in line_ns does not add up across bands.
		end_event_ = ctx_.clock.schedule_at(frame_start_ns_ + line_ns(next), [this] { fetch_band(); });
		return;
	}
	// fetched_ lets the frame_never_ends knob end the frame later, once the fault is cleared.
	fetched_ = true;
	if (!faults_.frame_never_ends)
		end_frame();
}

void Decon0::end_frame()
{
	end_event_ = 0;
	in_flight_ = false;
	// The whole picture goes to the DSI master only at the frame end.
	dsim_.send_frame(frame_);
	set_status(IRQ_FRAME_DONE);
}

// A pending request hands the registers of the named windows, and those of GF0
// when one of them is on it, to the hardware.
void Decon0::latch_shadow()
{
	uint32_t &req = decon_.value(DECON_SHADOW_UPDATE);
	// With the stuck fault the request stays pending and is tried again at every frame start.
	if (!(req & SHADOW_REQUEST) || faults_.shadow_update_stuck)
		return;
	bool gf0 = false;
	for (unsigned n = 0; n < WINDOWS; n++) {
		if (!(req & (1u << n)))
			continue;
		// Window n has its enable bit at 4n and its channel at bits 4n+2 to 4n; for n = 2 these
		// are 0x100 and 0x700.
		uint32_t en = 1u << (4 * n), ch = 7u << (4 * n);
		active_win_.enable = (active_win_.enable & ~en) | (decon_.value(DECON_WIN_ENABLE) & en);
		active_win_.channel = (active_win_.channel & ~ch) | (decon_.value(DECON_WIN_CHANNEL) & ch);
		// Channel 0 is GF0. The GF0 registers are latched if any requested window is now on
		// channel 0, even a disabled one.
		gf0 |= (active_win_.channel & ch) == 0;
	}
	if (gf0)
		active_ = {idma_.value(IN_CON), idma_.value(IDMA_SRC_SIZE), idma_.value(IDMA_IMG_SIZE),
			   idma_.value(IDMA_BASE_ADDR)};
	// The whole word is cleared, bit 31 included, so the next update needs a new request.
	req = 0;
}

// The frame as it leaves: black where no enabled window on GF0 covers it. Only
// GF0 is modelled; windows on other channels add nothing.
void Decon0::begin_fetch()
{
	next_line_ = 0;
	// The frame size is read live from the register, not from a shadowed copy.
	uint32_t fsize = decon_.value(DECON_FRAME_SIZE);
	uint32_t fw = fsize & 0xffff, fh = fsize >> 16;
	if (frame_.width != fw || frame_.height != fh)
		frame_ = Picture(fw, fh);

	bool on_gf0 = false;
	for (unsigned n = 0; n < WINDOWS; n++)
		if (active_win_.enable & (1u << (4 * n)) && !(active_win_.channel & (7u << (4 * n))))
			on_gf0 = true;
	uint32_t format = (active_.in_con & IN_CON_FORMAT) >> IN_CON_FORMAT_SHIFT;
	// An unknown format turns GF0 off for this frame; it is reported once for each different
	// IN_CON value.
	if (on_gf0 && format != FORMAT_ARGB8888 && format != FORMAT_XRGB8888) {
		if (active_.in_con != reported_in_con_) {
			char text[80];
			std::snprintf(text, sizeof(text), "IN_CON 0x%08x: pixel format %u does not exist",
				      active_.in_con, format);
			idma_.report(text);
			reported_in_con_ = active_.in_con;
		}
		on_gf0 = false;
	}
	uint32_t src_w = active_.src_size & 0xffff;
	// The fetch is clipped by image, source and frame size. For example, a 1080x2280 frame with
	// IMG 720x1280 and SRC 1080x2280 fetches 720x1280 and clears the frame first.
	fetch_w_ = on_gf0 ? std::min({active_.img_size & 0xffff, src_w, fw}) : 0;
	fetch_h_ = on_gf0 ? std::min({active_.img_size >> 16, active_.src_size >> 16, fh}) : 0;
	// Black fill happens only when the window does not cover the frame; otherwise the fetch
	// rewrites every pixel.
	if (fetch_w_ < fw || fetch_h_ < fh)
		std::fill(frame_.rgb.begin(), frame_.rgb.end(), 0);
	if (on_gf0)
		fetches_++;
	// The underrun fault only sets status; the pixels are still fetched.
	if (on_gf0 && faults_.idma_underrun)
		set_status(IRQ_UNDERRUN);
}

// Lines [first, end) of the frame in flight, as memory holds them now.
void Decon0::fetch_lines(uint32_t first, uint32_t end)
{
	uint32_t fw = frame_.width;
	// The source width counts 32-bit pixels, so the pitch is that width times 4 bytes.
	uint64_t pitch = uint64_t(active_.src_size & 0xffff) * 4;
	bool alpha = (active_.in_con & IN_CON_FORMAT) >> IN_CON_FORMAT_SHIFT == FORMAT_ARGB8888;
	line_.resize(size_t(fetch_w_) * 4);
	// Lines at or past fetch_h_ keep what begin_fetch left them.
	for (uint32_t y = first; y < std::min(end, fetch_h_); y++) {
		// y * pitch is worked out in 64 bits because pitch is uint64_t.
		uint64_t addr = active_.base + y * pitch;
		if (!ctx_.memory.read(addr, line_)) {
			char text[96];
			std::snprintf(text, sizeof(text), "GF0 fetch from unmapped address 0x%08llx",
				      (unsigned long long)addr);
			idma_.report(text);
			// Blackens from line y to the end of the picture. Setting fetch_h_ to y makes the
			// later bands read nothing, so the fault is reported once per frame.
			std::fill(frame_.rgb.begin() + long(size_t(y) * fw * 3), frame_.rgb.end(), 0);
			fetch_h_ = y;
			return;
		}
		// ARGB8888 blends over the window's black background
		bgrx_line_to_rgb(line_.data(), &frame_.rgb[size_t(y) * fw * 3], fetch_w_, alpha);
	}
}

void Decon0::set_status(uint32_t bits)
{
	// Status latches whatever IRQ_EN says; enabling the bit later raises the line through IRQ_EN's
	// post_write.
	decon_.value(DECON_IRQ_STATUS) |= bits;
	update_irq();
}

void Decon0::update_irq()
{
	// Clearing status with write-1 or clearing an enable bit drops the line on the next call.
	irq_.set_level(decon_.value(DECON_IRQ_STATUS) & decon_.value(DECON_IRQ_EN) & IRQ_SOURCES);
}

} // namespace vesk::hw
