/*
 * Models DECON2 with its DisplayPort IDMA and DPP register blocks. The blocks are flat tables of
 * plain words, and behaviour is attached afterwards to the control, interrupt and shadow-update
 * registers. A start written to the control register begins a frame cycle that repeats itself:
 * each start latches a pending shadow update, fetches window 4 from memory into frame_ at once,
 * then ends the frame at nine tenths of the period and starts the next at the period's end. A stop
 * takes effect at the following frame start.
 */
#include "decon2.h"

#include <algorithm>
#include <cstdio>

namespace vesk::hw {

namespace {

// Builds one register for each 32-bit word of each [lo, hi) range, named prefix and three hex
// digits: ("DECON2", {{0x04c, 0x054}}) gives DECON2_04C and DECON2_050.
std::vector<RegisterInfo> words(const std::string &prefix, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges)
{
	std::vector<RegisterInfo> t;
	for (auto [lo, hi] : ranges)
		for (uint32_t off = lo; off < hi; off += 4) {
			char n[32];
			std::snprintf(n, sizeof(n), "%s_%03X", prefix.c_str(), off);
			t.push_back({.name = n, .offset = off});
		}
	return t;
}

std::vector<RegisterInfo> decon_table()
{
	auto t = words("DECON2", {{0x000, 0x004}, {0x030, 0x034}, {0x040, 0x044}, {0x04c, 0x054}, {0x060, 0x064},
				  {0x070, 0x074}, {0x0a0, 0x0a4}, {0x0f0, 0x0f4}, {0x120, 0x124}, {0x12c, 0x134},
				  {0x200, 0x204}, {0x214, 0x21c}, {0x230, 0x234}});
	// Only the two status words get write-1-to-clear bits and their own names; every other word is
	// plain read/write.
	for (auto &r : t) {
		if (r.offset == Decon2::DECON_IRQ_STATUS) {
			r.name = "DECON_IRQ_STATUS";
			r.ro = ~Decon2::IRQ_SOURCES;
			r.w1c = Decon2::IRQ_SOURCES;
		} else if (r.offset == Decon2::DECON_ERR_STATUS) {
			r.name = "DECON_ERR_STATUS";
			r.ro = ~0x110u;
			r.w1c = 0x110;
		}
	}
	return t;
}

} // namespace

Decon2::Decon2(ModelContext &ctx, Knobs &knobs)
	: ctx_(ctx), decon_("decon2", 0x1000, decon_table(), &ctx.checker),
	  idma_("dp-idma", 0x1000, words("IDMA", {{0x00, 0x1c}, {0x40, 0x44}, {0x58, 0x5c}}), &ctx.checker),
	  dpp_("dp-dpp", 0x1000,
	       words("DPP", {{0x000, 0x00c}, {0x018, 0x01c}, {0x02c, 0x030}, {0x044, 0x04c}, {0x200, 0x3b0},
			     {0x400, 0x5b0}, {0x600, 0x604}, {0xa54, 0xa58}, {0xd00, 0xd04}}),
	       &ctx.checker)
{
	decon_.unknown_reads_zero = idma_.unknown_reads_zero = dpp_.unknown_reads_zero = true;
	// CTRL's running bit is read-only and is set from running_ on each read.
	decon_.reg(DECON_CTRL).info.ro = CTRL_RUNNING;
	decon_.reg(DECON_CTRL).info.post_read = [this](Register &, uint32_t v) {
		return running_ ? v | CTRL_RUNNING : v & ~CTRL_RUNNING;
	};
	decon_.reg(DECON_CTRL).info.post_write = [this](Register &, uint32_t v) { ctrl_written(v); };
	decon_.reg(DECON_IRQ_EN).info.post_write = [this](Register &, uint32_t) { update_irq(); };
	decon_.reg(DECON_IRQ_STATUS).info.post_write = [this](Register &, uint32_t) { update_irq(); };
	// A request replaces the one pending: the frame start takes only the
	// values the shadowed registers hold then, the earlier ones are lost.
	decon_.reg(DECON_SHADOW_UPDATE).info.pre_write = [this](Register &r, uint32_t) {
		// Unlike DECON0, a request replaces the pending one. For example, 0x80000010 pending then
		// a write of 0x80000001 leaves 0x80000001 and counts one overwrite.
		uint32_t req = r.last_written;
		if (!(req & SHADOW_REQUEST))
			return r.value;
		overwrites_ += (r.value & SHADOW_REQUEST) != 0;
		return req;
	};
	knobs.define("decon2_never_starts", &never_starts_, "DECON2 does not start its first frame");
	knobs.define("decon2_never_stops", &never_stops_, "DECON2 runs on after it was told to stop");
	knobs.define("decon2_shadow_stuck", &shadow_stuck_, "DECON2's frame starts never take a shadow update");
	// Only running_ changes; no frame event is scheduled.
	knobs.define("decon2_running", &found_running_, "DECON2 was left running (by someone else)", [this] {
		running_ = found_running_;
	});
	frame_ns = [] { return DEFAULT_FRAME_NS; };
}

void Decon2::ctrl_written(uint32_t v)
{
	// A start needs bits 0 and 1 together, with nothing running or pending; 0x1 neither starts nor
	// stops.
	if ((v & 3) == 3 && !running_ && !next_) {
		if (never_starts_)
			return;
		check_coefficients();
		stopping_ = false;
		// The first frame starts 20,000 ns after the write.
		next_ = ctx_.clock.schedule_in(20'000, [this] {
			next_ = 0;
			running_ = true;
			frame_start();
		});
	} else if (!(v & 1)) {
		if (next_ && !running_) {
			ctx_.clock.cancel(next_);
			next_ = 0;
		}
		// A running display stops at its next frame start, after the current frame's end event.
		if (running_ && !never_stops_)
			stopping_ = true;
	}
}

void Decon2::check_coefficients()
{
	struct Bank {
		uint32_t base, taps;
		const char *what;
	};
	// Tap t of phase i is at base + 0x24*t + 4*i, so the nine phases interleave; phase 0 of the
	// bank at 0x290 reads 0x290, 0x2b4, up to 0x38c.
	static const Bank banks[] = {{0x290, 8, "horizontal"}, {0x490, 8, "horizontal"}, {0x200, 4, "vertical"},
				     {0x400, 4, "vertical"}};
	for (const Bank &b : banks)
		for (uint32_t i = 0; i < 9; i++) {
			int32_t sum = 0;
			for (uint32_t t = 0; t < b.taps; t++)
				sum += int32_t(dpp_.value(b.base + 0x24 * t + 4 * i));
			// Each of a bank's nine phases must sum, as signed words, to 512; every phase that
			// does not is reported on its own.
			if (sum == 512)
				continue;
			char text[96];
			std::snprintf(text, sizeof(text), "%s scaler phase %u at 0x%03x sums to %d", b.what, i, b.base, sum);
			dpp_.report(text);
		}
}

void Decon2::frame_start()
{
	// The stop happens here: no event is scheduled after it, so next_ stays 0.
	if (stopping_) {
		running_ = false;
		stopping_ = false;
		return;
	}
	frames_++;
	latch_shadow();
	decon_.value(DECON_IRQ_STATUS) |= IRQ_FRAME_START;
	update_irq();
	fetch();
	uint64_t period = frame_ns ? frame_ns() : DEFAULT_FRAME_NS;
	// With a period of 16,666,666 ns the end comes after 14,999,999 ns and the next start
	// 1,666,667 ns later; the subtraction makes the two add up exactly to the period.
	next_ = ctx_.clock.schedule_in(period * 9 / 10, [this, period] {
		frame_end();
		next_ = ctx_.clock.schedule_in(period - period * 9 / 10, [this] {
			next_ = 0;
			frame_start();
		});
	});
}

void Decon2::frame_end()
{
	if (on_frame)
		on_frame(frame_);
	decon_.value(DECON_IRQ_STATUS) |= IRQ_FRAME_DONE;
	update_irq();
}

void Decon2::latch_shadow()
{
	uint32_t &req = decon_.value(DECON_SHADOW_UPDATE);
	if (!(req & SHADOW_REQUEST) || shadow_stuck_)
		return;
	// Every shadowed value is taken at once, window enable and channel included.
	active_ = {idma_.value(IN_CON),	       idma_.value(IDMA_SRC_SIZE),	idma_.value(IDMA_SRC_POS),
		   idma_.value(IDMA_IMG_SIZE), idma_.value(IDMA_BASE_ADDR),	decon_.value(DECON_WIN_ENABLE),
		   decon_.value(DECON_WIN_CHANNEL)};
	req = 0;
	updates_++;
}

// The frame as it leaves: window 4 from the IDMA channel, black elsewhere.
void Decon2::fetch()
{
	uint32_t fsize = decon_.value(DECON_FRAME_SIZE);
	uint32_t fw = fsize & 0xffff, fh = fsize >> 16;
	if (frame_.width != fw || frame_.height != fh)
		frame_ = Picture(fw, fh);
	// Cleared every frame, so uncovered areas and the lines after a failed read stay black.
	std::fill(frame_.rgb.begin(), frame_.rgb.end(), 0);
	// Window 4 has enable bit 16 and channel bits 18:16; it is shown only on channel 1.
	bool on = (active_.win_enable & (1u << 16)) && ((active_.win_channel >> 16) & 7) == 1;
	if (!on)
		return;
	uint32_t w = std::min(active_.img_size & 0xffff, fw), h = std::min(active_.img_size >> 16, fh);
	uint64_t pitch = uint64_t(active_.src_size & 0xffff) * 4;
	uint32_t sx = active_.src_pos & 0xffff, sy = active_.src_pos >> 16;
	// IN_CON bit 13 set means the pixels are used without alpha.
	bool alpha = !(active_.in_con & (1u << 13));
	line_.resize(size_t(w) * 4);
	for (uint32_t y = 0; y < h; y++) {
		uint64_t addr = active_.base + uint64_t(y) * pitch;
		if (!ctx_.memory.read(addr, line_)) {
			char text[96];
			std::snprintf(text, sizeof(text), "DisplayPort IDMA fetch from unmapped address 0x%08llx (source %u,%u)",
				      (unsigned long long)addr, sx, sy);
			idma_.report(text);
			return;
		}
		bgrx_line_to_rgb(line_.data(), &frame_.rgb[size_t(y) * fw * 3], w, alpha);
	}
}

void Decon2::update_irq()
{
	irq_.set_level(decon_.value(DECON_IRQ_STATUS) & decon_.value(DECON_IRQ_EN) & IRQ_SOURCES);
}

} // namespace vesk::hw
