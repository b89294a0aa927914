/*
 * Models the audio block: a main SFR bank whose every access is traced for power and setup checks,
 * a CMU, a 26 MHz timer, a sysreg, a GIC, and a DSP that shares the block's SRAM. Sixteen DMA
 * engines move frames between memory rings and two UAIF ports. A tick on the virtual clock brings
 * ports and engines up to the present, with frame counts derived from elapsed nanoseconds. A
 * SYSPOWER_CTRL write powers the block up after a delay and powers it down at once, resetting its
 * SFRs. The first writes after power-up are compared with expected setup words, and a ROUTE1 watch
 * checks the words the uplink gateway changed.
 */
#include "abox.h"

#include <algorithm>
#include <cstdio>

namespace vesk::hw {

namespace {

std::string hex4(uint32_t v)
{
	char buf[16];
	std::snprintf(buf, sizeof(buf), "0x%04x", v);
	return buf;
}

// Clamps a volume-scaled sample to the int32 range, so a gain above unity saturates instead of
// wrapping.
int32_t saturate(int64_t v)
{
	return (int32_t)std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
}

// Engines that the power-up words route to a port: RDMA0 feeds UAIF1, UAIF0 feeds WDMA1.
constexpr unsigned PORT_OF_RDMA0 = 1;
constexpr unsigned PORT_OF_WDMA1 = 0;

// Reset values of the configuration words whose fields the power-up changes.
constexpr uint32_t ROUTE0_RESET = 0x00000010, ROUTE1_RESET = 0x00000001;
constexpr uint32_t UAIF1_EXTRA = 0x0294;

// These are the reset values of the CFG words that the setup words derive from. Every other offset
// resets to 0.
uint32_t cfg_reset(uint32_t off)
{
	switch (off) {
	case 0x0200: return 0x00000013;
	case 0x0204: return 0x00003000;
	case 0x0300: return 0x00000050;
	case UAIF1_EXTRA: return 0x00000003;
	default: return 0;
	}
}

// What the power-up leaves in the words the block's audio paths run on.
struct SetupWord {
	uint32_t offset, value;
};
// The twelve SPUS words expect 0x02000000 plus 0x200 per index, so n=3 gives offset 0x022C and
// value 0x02000600. The remaining words clear fields of their reset value. For example, 0x0200
// becomes 0x13 & ~0x1F = 0.
std::vector<SetupWord> setup_words()
{
	std::vector<SetupWord> w;
	for (uint32_t n = 0; n < 12; n++)
		w.push_back({0x0220 + 4 * n, 0x02000000 + 0x200 * n});
	w.push_back({0x0280, 0x02003000});
	w.push_back({0x0200, cfg_reset(0x0200) & ~0x1Fu});
	w.push_back({0x0204, cfg_reset(0x0204) & ~0xF000u});
	// ROUTE0 becomes 0x20. Its bits 7:4 equal 2, which is what run_port needs before RDMA0's data
	// reaches UAIF1.
	w.push_back({0x0040, (ROUTE0_RESET & ~0xF0u) | 0x20});
	w.push_back({0x0328, 0x02000400});
	w.push_back({0x0300, cfg_reset(0x0300) & ~0xF0u});
	// ROUTE1 becomes 0x8. That low nibble is what run_port needs before UAIF0's words reach WDMA1.
	w.push_back({0x0044, (ROUTE1_RESET & ~0xFu) | 0x8});
	return w;
}

} // namespace

Abox::Abox(ModelContext &ctx)
	: Model("abox"), ctx_(ctx), cmu_(ctx, knobs()), sfr_("abox", 0x10000, table(), &ctx.checker),
	  timer_("abox-timer", 0x1000,
		 {
			 {.name = "TIMER_CFG", .offset = TIMER_CFG, .reset = 0x1, .ro = ~0u},
			 {.name = "TIMER_COUNT_LO", .offset = TIMER_COUNT, .ro = ~0u,
			  .post_read = [this](Register &, uint32_t) { return (uint32_t)timer_count(); }},
			 {.name = "TIMER_COUNT_HI", .offset = TIMER_COUNT + 4, .ro = ~0u,
			  .post_read = [this](Register &, uint32_t) { return (uint32_t)(timer_count() >> 32); }},
		 },
		 &ctx.checker),
	  sysreg_("abox-sysreg", 0x1000, {{.name = "MISC_CON", .offset = SYSREG_MISC_CON}}, &ctx.checker),
	  gic_(ctx, knobs()), dsp_(ctx, knobs(), gic_, sram_, *this)
{
	// Puts the timer and sysreg banks at their table reset values. The main SFR bank is reset only
	// by power_down.
	timer_.reset();
	sysreg_.reset();
	dsp_.misc_con = [this] { return sysreg_.value(SYSREG_MISC_CON); };
	knobs().define("ip_index", &ip_index_, "value of the IP index register once clocked");
	knobs().define("timer_start", &timer_start_, "count of the 26 MHz TIMER at the AP's time 0");
	knobs().define("syspower_stuck", &syspower_stuck_, "SYSPOWER never reports the block up");
	knobs().define("dma_stop_stuck", &dma_stop_stuck_, "a disabled DMA engine never stops");
	// Slots 0-7 hold RDMA0-7 and slots 8-15 hold WDMA0-7. dma_position, dma_consumed,
	// dsp_engine_start and run_port all index the array this way.
	for (unsigned i = 0; i < 8; i++) {
		engines_[i] = {false, i, RDMA(i)};
		engines_[8 + i] = {true, i, WDMA(i)};
	}
	// Every main-bank access goes through access() for the power and setup checks. A CMU clock
	// change re-evaluates both port clocks.
	sfr_.trace = [this](const RegisterAccess &a) { access(a); };
	cmu_.on_clock_change = [this] { update_ports(); };
}

std::vector<RegisterInfo> Abox::table()
{
	std::vector<RegisterInfo> t;
	auto plain = [&t](const char *name, uint32_t off) { t.push_back({.name = name, .offset = off}); };
	// IP_INDEX reads 0 until the CMU clocks the block, and the ip_index knob after that.
	t.push_back({.name = "IP_INDEX", .offset = IP_INDEX, .ro = ~0u,
		     .post_read = [this](Register &, uint32_t) { return clocked() ? (uint32_t)ip_index_ : 0u; }});
	plain("VERSION", 0x0004);
	t.push_back({.name = "DSP_PC", .offset = DSP_PC, .ro = ~0u,
		     .post_read = [this](Register &, uint32_t) { return dsp_.pc(); }});
	t.push_back({.name = "SYSPOWER_CTRL", .offset = SYSPOWER_CTRL,
		     .post_write = [this](Register &, uint32_t v) { syspower_write(v); }});
	t.push_back({.name = "SYSPOWER_STATUS", .offset = SYSPOWER_STATUS, .ro = ~0u});
	plain("CTRL_0020", 0x0020);
	plain("CTRL_0030", 0x0030);
	plain("CTRL_0034", 0x0034);
	t.push_back({.name = "UAIF_ENABLE", .offset = UAIF_ENABLE,
		     .post_write = [this](Register &, uint32_t) { update_ports(); }});
	t.push_back({.name = "ROUTE0", .offset = ROUTE0, .reset = ROUTE0_RESET});
	t.push_back({.name = "ROUTE1", .offset = ROUTE1, .reset = ROUTE1_RESET});
	plain("ROUTE2", 0x0048);
	for (uint32_t off : {0x0200u, 0x0204u, 0x0210u, 0x0214u, 0x0218u, 0x0280u, 0x0290u, 0x0294u, 0x0298u,
			     0x0300u, 0x0304u, 0x0310u})
		t.push_back({.name = "CFG_" + hex4(off), .offset = off, .reset = cfg_reset(off)});
	for (uint32_t off = 0x0220; off <= 0x024C; off += 4)
		t.push_back({.name = "SPUS_" + hex4(off), .offset = off});
	for (uint32_t off = 0x0320; off <= 0x0358; off += 4)
		t.push_back({.name = "SPUM_" + hex4(off), .offset = off});
	// The rate converters the call sets up: blocks at 0x2000 and 0x4000, 0x100 apart.
	for (uint32_t base : {0x2000u, 0x4000u})
		for (uint32_t i = 0; i < 12; i++)
			for (uint32_t r : {0x00u, 0x10u, 0x14u, 0x18u, 0x1Cu, 0x2Cu})
				t.push_back({.name = "ASRC_" + hex4(base + 0x100 * i + r), .offset = base + 0x100 * i + r});
	// Each UAIF has four words at 0x500 + 0x10*n. Writing either of its first two words
	// re-evaluates the port clocks.
	for (unsigned n = 0; n < 2; n++) {
		for (uint32_t r = 0; r < 0x10; r += 4) {
			uint32_t off = 0x0500 + 0x10 * n + r;
			RegisterInfo info = {.name = "UAIF" + std::to_string(n) + "_" + hex4(r), .offset = off};
			if (r == 0 || r == 4)
				info.post_write = [this](Register &, uint32_t) { update_ports(); };
			t.push_back(std::move(info));
		}
	}
	for (unsigned e = 0; e < 16; e++) {
		uint32_t base = e < 8 ? RDMA(e) : WDMA(e - 8);
		std::string prefix = (e < 8 ? "RDMA" : "WDMA") + std::to_string(e % 8) + "_";
		for (uint32_t r = 0; r <= DMA_STATUS; r += 4) {
			RegisterInfo info = {.name = prefix + hex4(r), .offset = base + r};
			if (r == DMA_CTRL0)
				info.post_write = [this, e](Register &, uint32_t v) { ctrl0_write(engines_[e], v); };
			if (r == DMA_STATUS) {
				info.ro = ~0u;
				// A status read first runs both ports and this engine's free-running frames up to
				// now. The reported position therefore includes every frame that is due.
				info.post_read = [this, e](Register &, uint32_t) {
					run_port(0, 0);
					run_port(1, 0);
					run_free(engines_[e]);
					return status_of(engines_[e]);
				};
			}
			t.push_back(std::move(info));
		}
	}
	return t;
}

MmioDevice *Abox::mmio(size_t reg_index)
{
	if (reg_index == 0)
		return &sfr_;
	if (reg_index == 1)
		return &cmu_.regs();
	// Regions 2 to 6 are the SRAM window, the timer, the sysreg, and the GIC's distributor and CPU
	// interface. Any higher index has no device.
	MmioDevice *rest[] = {&sram_window_, &timer_, &sysreg_, &gic_.dist(), &gic_.cpu()};
	return reg_index - 2 < std::size(rest) ? rest[reg_index - 2] : nullptr;
}

// 13/500 per ns is 26 MHz. For example, 1 ms = 1,000,000 ns adds 26,000 counts to the timer_start
// knob.
uint64_t Abox::timer_count() const
{
	// 26 MHz from the virtual clock, counting since the block's own start.
	return timer_start_ + ctx_.clock.now_ns() * 13 / 500;
}

uint64_t Abox::Sram::read(uint64_t offset, unsigned size)
{
	// Bytes are assembled little-endian. Bytes past the end of the memory read as 0.
	uint64_t v = 0;
	for (unsigned i = 0; i < size && offset + i < mem_.size(); i++)
		v |= (uint64_t)mem_[offset + i] << (8 * i);
	return v;
}

void Abox::Sram::write(uint64_t offset, uint64_t value, unsigned size)
{
	// Bytes past the end of the memory are dropped.
	for (unsigned i = 0; i < size && offset + i < mem_.size(); i++)
		mem_[offset + i] = (uint8_t)(value >> (8 * i));
}

bool Abox::bus_read(uint64_t addr, std::span<uint8_t> out)
{
	// Only a span lying wholly inside the SRAM window goes to the local SRAM. Any other address,
	// including a span that crosses the window's end, goes to system memory.
	if (addr >= SRAM_IOVA && addr + out.size() <= SRAM_IOVA + sram_.size()) {
		std::copy_n(&sram_[addr - SRAM_IOVA], out.size(), out.begin());
		return true;
	}
	return ctx_.memory.read(addr, out);
}

bool Abox::bus_write(uint64_t addr, std::span<const uint8_t> in)
{
	if (addr >= SRAM_IOVA && addr + in.size() <= SRAM_IOVA + sram_.size()) {
		std::copy(in.begin(), in.end(), &sram_[addr - SRAM_IOVA]);
		return true;
	}
	return ctx_.memory.write(addr, in);
}

void Abox::connect_port(unsigned port, AudioBusPeer &peer)
{
	ports_[port].peers.push_back(&peer);
}

void Abox::access(const RegisterAccess &a)
{
	// IP_INDEX is exempt from all checks, so it can be probed before the block is clocked.
	if (a.offset == IP_INDEX)
		return;
	if (!clocked()) {
		sfr_.report("SFR " + hex4(a.offset) + " used while the block is not clocked");
		return;
	}
	// The SYSPOWER registers may be used while SYSPOWER is off, because that is how the block gets
	// powered up. Other accesses are only reported.
	if (a.offset != SYSPOWER_CTRL && a.offset != SYSPOWER_STATUS && !syspower_on_)
		sfr_.report("SFR " + hex4(a.offset) + " used while SYSPOWER is off");
	// Only the first write to each word after power-up is kept, and check_setup compares it with
	// the expected setup value.
	if (a.write && syspower_on_ && !first_write_.count(a.offset & ~3u))
		first_write_[a.offset & ~3u] = (uint32_t)a.value;
	if (a.write)
		gateway_write(a.offset & ~3u, (uint32_t)a.value);
}

// NSRC1 takes the uplink from RDMA6 while ROUTE1 bits 7:4 are 3. Back on the
// microphones, the words the gateway changed must be as the call had them.
void Abox::gateway_write(uint32_t off, uint32_t v)
{
	// Only the gateway words are tracked. Each write records its time and the value it replaced.
	auto it = std::find(GATEWAY_WORDS.begin(), GATEWAY_WORDS.end(), off);
	if (it == GATEWAY_WORDS.end())
		return;
	size_t i = (size_t)(it - GATEWAY_WORDS.begin());
	uint64_t now = ctx_.clock.now_ns();
	uint32_t old = sfr_.value(off);
	gw_last_[i] = {now, old};
	if (off != ROUTE1)
		return;
	// The switch is read from ROUTE1 bits 7:4. For example, 0x38 has them at 3 (uplink from RDMA6)
	// and 0x08 does not.
	bool was = (old >> 4 & 0xF) == 3, on = (v >> 4 & 0xF) == 3;
	if (!was && on && dsp_.call_set_up()) {
		// The words written in the same breath as the switch were the gateway's own.
		for (size_t k = 0; k < GATEWAY_WORDS.size(); k++)
			gw_before_[k] = gw_last_[k].ns == now ? gw_last_[k].old : sfr_.value(GATEWAY_WORDS[k]);
		gw_before_[i] = old;
		// The ended-call count is saved so that a switch back after a call has ended is not
		// checked.
		gw_call_ = dsp_.calls_ended();
		gw_applied_ = true;
	} else if (was && !on && gw_applied_) {
		gw_applied_ = false;
		// There is no check if a call ended in between, or if a check is already pending.
		if (gw_call_ != dsp_.calls_ended() || gw_check_)
			return;
		// The microphone path restarts at the next 48 kHz frame.
		gw_check_ = ctx_.clock.schedule_in(1000000000ULL / 48000, [this] {
			gw_check_ = 0;
			if (!syspower_on_ || !dsp_.call_set_up())
				return;
			for (size_t k = 0; k < GATEWAY_WORDS.size(); k++) {
				uint32_t now_v = sfr_.value(GATEWAY_WORDS[k]);
				if (now_v == gw_before_[k])
					continue;
				char buf[128];
				std::snprintf(buf, sizeof(buf),
					      "uplink back on the microphones with SFR %s = 0x%08x (0x%08x before the gateway)",
					      hex4(GATEWAY_WORDS[k]).c_str(), now_v, gw_before_[k]);
				sfr_.report(buf);
			}
		});
	}
}

void Abox::check_setup()
{
	// Runs once per power-up, because the power-up event clears both setup_checked_ and
	// first_write_. Engine starts and port clocking call it, so it judges the writes made before
	// audio first runs.
	if (setup_checked_)
		return;
	setup_checked_ = true;
	char buf[128];
	for (const SetupWord &w : setup_words()) {
		auto it = first_write_.find(w.offset);
		if (it == first_write_.end()) {
			sfr_.report("SFR " + hex4(w.offset) + " not set up since the power-up");
		} else if (it->second != w.value) {
			std::snprintf(buf, sizeof(buf), "SFR %s set up as 0x%08x after the power-up (0x%08x expected)",
				      hex4(w.offset).c_str(), it->second, w.value);
			sfr_.report(buf);
		}
	}
	cmu_.check_setup();
}

void Abox::syspower_write(uint32_t v)
{
	// Setting bit 0 schedules the power-up after SYSPOWER_NS, unless the block is already on, a
	// power-up is pending, or the syspower_stuck knob is set.
	if (v & 1) {
		if (syspower_on_ || syspower_event_ || syspower_stuck_)
			return;
		syspower_event_ = ctx_.clock.schedule_in(SYSPOWER_NS, [this] {
			syspower_event_ = 0;
			syspower_on_ = true;
			first_write_.clear();
			setup_checked_ = false;
			// SYSPOWER_STATUS reads 1 only after the delay has passed.
			sfr_.value(SYSPOWER_STATUS) = 1;
			update_ports();
		});
		return;
	}
	// Clearing bit 0 cancels any pending power-up and powers the block down at once.
	if (syspower_event_)
		ctx_.clock.cancel(syspower_event_);
	syspower_event_ = 0;
	power_down();
}

void Abox::power_down()
{
	syspower_on_ = false;
	gw_applied_ = false;
	if (gw_check_)
		ctx_.clock.cancel(gw_check_);
	gw_check_ = 0;
	for (auto &e : engines_) {
		if (e.stop_event)
			ctx_.clock.cancel(e.stop_event);
		// Each engine keeps only its direction, index and base. Its running state, position and
		// pending stop are all cleared.
		e = {e.write, e.index, e.base};
	}
	// Nothing of the block's registers survives the power-down.
	uint32_t ctrl = sfr_.value(SYSPOWER_CTRL);
	sfr_.reset();
	// SYSPOWER_CTRL is put back after the reset, so the value just written reads back.
	sfr_.value(SYSPOWER_CTRL) = ctrl;
	update_ports();
}

Abox::Engine *Abox::engine_at(uint32_t offset)
{
	for (auto &e : engines_)
		if (offset >= e.base && offset <= e.base + DMA_STATUS)
			return &e;
	return nullptr;
}

uint64_t Abox::dma_position(bool write, unsigned index) const
{
	return engines_[(write ? 8 : 0) + index].pos;
}

uint64_t Abox::dma_consumed(bool write, unsigned index) const
{
	return engines_[(write ? 8 : 0) + index].consumed;
}

void Abox::dsp_engine_start(bool write, unsigned index, const EngineSetup &s)
{
	Engine &e = engines_[(write ? 8 : 0) + index];
	// The format goes into CTRL0 bits 12:8. For 16 bits and 2 channels, fmt is 8|1 = 9.
	// engine_channels then reads (9&7)+1 = 2 and engine_sample_bytes reads (9>>3&3)+1 = 2.
	uint32_t fmt = ((s.bits - 8) | (s.channels - 1)) & 0x1F;
	sfr_.value(e.base + DMA_START) = s.start;
	sfr_.value(e.base + DMA_END) = s.start + s.len;
	sfr_.value(e.base + DMA_PERIOD) = s.period;
	sfr_.value(e.base + DMA_START_POS) = s.start;
	sfr_.value(e.base + DMA_VOLUME) = 0x00800000;
	sfr_.value(e.base + DMA_CTRL0) = 0x00400021 | fmt << 8;
	if (e.stop_event)
		ctx_.clock.cancel(e.stop_event);
	e.stop_event = 0;
	e.stopping = false;
	e.running = true;
	e.pos = 0;
	e.consumed = 0;
	// An engine whose port clock is running gets free_hz 0 and is moved by run_port. Any other
	// engine free-runs at the setup's rate.
	e.free_hz = engine_frame_hz(e) ? 0 : s.rate;
	e.free_t0 = ctx_.clock.now_ns();
	e.free_frames = 0;
	check_setup();
	ensure_tick();
}

void Abox::dsp_engine_stop(bool write, unsigned index)
{
	Engine &e = engines_[(write ? 8 : 0) + index];
	run_free(e);
	sfr_.value(e.base + DMA_CTRL0) &= ~1u;
	if (e.stop_event)
		ctx_.clock.cancel(e.stop_event);
	e.stop_event = 0;
	e.free_hz = 0;
	finish_stop(e);
}

void Abox::run_free(Engine &e)
{
	if (!e.running || !e.free_hz)
		return;
	// Frames due are the elapsed ns times free_hz over 1e9; for example, 48 kHz after 1 ms gives
	// 48. Only the excess over free_frames is moved. WDMA writes the DSP's samples, and RDMA hands
	// what it read to the DSP afterwards.
	uint64_t due = (ctx_.clock.now_ns() - e.free_t0) * e.free_hz / 1000000000ULL;
	if (due <= e.free_frames)
		return;
	unsigned frames = (unsigned)(due - e.free_frames);
	e.free_frames = due;
	unsigned ch = engine_channels(e);
	std::vector<int32_t> words((size_t)frames * ch, 0);
	if (e.write && dsp_.running())
		dsp_.fill_engine(e.index, words, frames, ch);
	advance(e, frames, &words, ch);
	if (!e.write && dsp_.running())
		dsp_.drain_engine(e.index, words, frames, ch);
}

unsigned Abox::engine_channels(const Engine &e)
{
	return (sfr_.value(e.base + DMA_CTRL0) >> 8 & 0x7) + 1;
}

unsigned Abox::engine_sample_bytes(const Engine &e)
{
	return ((sfr_.value(e.base + DMA_CTRL0) >> 11 & 0x3) + 1);
}

uint32_t Abox::status_of(const Engine &e) const
{
	// Position is counted in 16-byte units. The low 11 bits hold units mod 2048, and the rest is
	// shifted left by 12. For example, pos 65552 is 4097 units, which gives low 1 and high 4096,
	// so status 0x01000001 plus the running bit.
	uint64_t units = e.pos / 16;
	uint32_t low = (uint32_t)(units % 2048);
	uint32_t high = (uint32_t)(units - low) & 0xFFFF;
	return (e.running ? DMA_RUNNING : 0) | high << 12 | low;
}

void Abox::ctrl0_write(Engine &e, uint32_t v)
{
	// Control writes are ignored while SYSPOWER is off.
	if (!syspower_on_)
		return;
	if (v & 1) {
		check_setup();
		if (e.running && !e.stopping)
			return;
		if (e.stop_event)
			ctx_.clock.cancel(e.stop_event);
		e.stop_event = 0;
		e.stopping = false;
		// A fresh start begins at DMA_START_POS relative to DMA_START, or at 0 if DMA_START_POS
		// lies below it. Restarting an engine that is still stopping keeps its position.
		if (!e.running) {
			uint32_t start = sfr_.value(e.base + DMA_START), start_pos = sfr_.value(e.base + DMA_START_POS);
			e.pos = start_pos >= start ? start_pos - start : 0;
			e.consumed = 0;
		}
		e.running = true;
		// Starting RDMA6 restarts the 48 kHz count that tick() runs it on.
		if (e.write == false && e.index == 6)
			free_run_t0_ = ctx_.clock.now_ns();
		ensure_tick();
		return;
	}
	if (!e.running || e.stopping)
		return;
	e.stopping = true;
	if (dma_stop_stuck_)
		return;
	// The engine finishes its burst: at the port's frame rate, or at once when it has no clock.
	uint64_t hz = engine_frame_hz(e);
	// rest is the number of bytes left to the next burst boundary, and 0 when the engine sits on
	// one. For example, with 64-byte bursts and pos 100, rest is 28.
	uint64_t rest = (BURST_BYTES - e.pos % BURST_BYTES) % BURST_BYTES;
	unsigned frame_bytes = engine_channels(e) * engine_sample_bytes(e);
	if (!hz || !rest || !frame_bytes) {
		finish_stop(e);
		return;
	}
	// Frames round up, and the extra 1 ns puts the event after the last needed frame is due.
	uint64_t frames = (rest + frame_bytes - 1) / frame_bytes;
	Engine *ep = &e;
	e.stop_event = ctx_.clock.schedule_in(frames * 1000000000ULL / hz + 1, [this, ep] {
		ep->stop_event = 0;
		// The position is rounded up to the burst boundary and then wrapped into the ring.
		ep->pos = (ep->pos + BURST_BYTES - 1) / BURST_BYTES * BURST_BYTES;
		uint32_t len = sfr_.value(ep->base + DMA_END) - sfr_.value(ep->base + DMA_START);
		if (len)
			ep->pos %= len;
		finish_stop(*ep);
	});
}

void Abox::finish_stop(Engine &e)
{
	e.running = false;
	e.stopping = false;
}

uint64_t Abox::engine_frame_hz(const Engine &e) const
{
	// Only RDMA0, WDMA1, RDMA7 and WDMA3 follow a port, and only while that port is clocked. RDMA6
	// is fixed at 48 kHz. Every other engine gets 0.
	if (!e.write && e.index == 0)
		return ports_[PORT_OF_RDMA0].clocked ? ports_[PORT_OF_RDMA0].fmt.frame_hz() : 0;
	if (e.write && e.index == 1)
		return ports_[PORT_OF_WDMA1].clocked ? ports_[PORT_OF_WDMA1].fmt.frame_hz() : 0;
	if (!e.write && e.index == 6)
		return 48000;
	// The call's speaker mix and microphone engines run on the ports' clocks.
	if (!e.write && e.index == 7)
		return ports_[1].clocked ? ports_[1].fmt.frame_hz() : 0;
	if (e.write && e.index == 3)
		return ports_[0].clocked ? ports_[0].fmt.frame_hz() : 0;
	return 0;
}

void Abox::update_ports()
{
	for (unsigned n = 0; n < 2; n++) {
		Port &p = ports_[n];
		AudioBusFormat fmt;
		uint32_t ctrl1 = sfr_.value(UAIF_CTRL1(n));
		// The bit clock runs while the port has parameters and transmits or receives.
		bool on = syspower_on_ && (sfr_.value(UAIF_ENABLE) & (1u << (n + 2))) && (sfr_.value(UAIF_CTRL0(n)) & 3) &&
			  cmu_.uaif_bclk_hz(n);
		if (on) {
			fmt.bclk_hz = cmu_.uaif_bclk_hz(n);
			// CTRL1 fields: slots are bits 20:18 plus 1, slot width is bits 17:12 plus 1, bit 22
			// selects DSP-A framing, and a clear bit 23 means an inverted bit clock.
			fmt.slots = (ctrl1 >> 18 & 0x7) + 1;
			fmt.slot_bits = (ctrl1 >> 12 & 0x3F) + 1;
			fmt.dsp_a = ctrl1 & (1u << 22);
			fmt.bclk_inverted = !(ctrl1 & (1u << 23));
		}
		bool same = p.clocked == on && (!on || (p.fmt.bclk_hz == fmt.bclk_hz && p.fmt.slots == fmt.slots &&
							 p.fmt.slot_bits == fmt.slot_bits && p.fmt.dsp_a == fmt.dsp_a &&
							 p.fmt.bclk_inverted == fmt.bclk_inverted));
		if (same)
			continue;
		if (p.clocked)
			run_port(n, 0); // frames due so far go out on the old clock
		p.clocked = on;
		p.fmt = on ? fmt : AudioBusFormat{};
		// The frame count restarts from now, so run_port counts due frames against the new clock.
		p.t0 = ctx_.clock.now_ns();
		p.frames = 0;
		if (on) {
			check_setup();
			// UAIF1 as the AP sets it up; the DSP's call takes it as it is.
			if (n == 1 && !dsp_.running() && sfr_.value(UAIF1_EXTRA) != 0)
				sfr_.report("UAIF1 clocked with SFR 0x0294 = " + hex4(sfr_.value(UAIF1_EXTRA)) + " (0 expected)");
		}
		for (AudioBusPeer *peer : p.peers)
			peer->bus_clock(on ? &p.fmt : nullptr);
		if (on)
			ensure_tick();
	}
}

void Abox::ensure_tick()
{
	// At most one tick is ever pending. tick() reschedules itself only while a port is clocked or
	// an engine runs.
	if (tick_event_)
		return;
	tick_event_ = ctx_.clock.schedule_in(TICK_NS, [this] { tick(); });
}

void Abox::tick()
{
	tick_event_ = 0;
	run_port(0, 0);
	run_port(1, 0);
	Engine &ul = engines_[6];
	if (ul.running) {
		// RDMA6 counts whole 48 kHz frames since free_run_t0_, and t0 moves on by only their
		// duration so the remainder carries over. For example, 30,000 ns gives 1 frame and moves
		// t0 by 20,833 ns.
		uint64_t frames = (ctx_.clock.now_ns() - free_run_t0_) * 48000 / 1000000000ULL;
		free_run_t0_ += frames * 1000000000ULL / 48000;
		unsigned ch = engine_channels(ul);
		std::vector<int32_t> words(frames * ch, 0);
		advance(ul, frames, &words, ch);
		if (dsp_.running())
			dsp_.drain_engine(6, words, (unsigned)frames, ch);
	}
	for (auto &e : engines_)
		run_free(e);
	bool busy = ports_[0].clocked || ports_[1].clocked;
	for (auto &e : engines_)
		busy |= e.running;
	if (busy)
		tick_event_ = ctx_.clock.schedule_in(TICK_NS, [this] { tick(); });
}

void Abox::run_port(unsigned n, uint64_t)
{
	Port &p = ports_[n];
	if (!p.clocked)
		return;
	// Due frames are the elapsed ns since the port was last clocked, times the frame rate, over
	// 1e9.
	uint64_t due = (ctx_.clock.now_ns() - p.t0) * p.fmt.frame_hz() / 1000000000ULL;
	if (due <= p.frames)
		return;
	unsigned frames = (unsigned)(due - p.frames);
	p.frames = due;
	unsigned slots = p.fmt.slots;
	std::vector<int32_t> words((size_t)frames * slots, 0);
	// With no pads_released hook, the pads count as released.
	bool pads = !pads_released || pads_released();
	uint32_t ctrl0 = sfr_.value(UAIF_CTRL0(n));
	if (n == PORT_OF_RDMA0) {
		Engine &e = engines_[0];
		Engine &call = engines_[7];
		// RDMA0 always advances, but its samples reach the port only when ROUTE0 bits 7:4 are 2
		// and no call holds the port.
		bool routed = (sfr_.value(ROUTE0) >> 4 & 0xF) == 2;
		// In a call the DSP's speaker mix (RDMA7) takes the port.
		bool in_call = call.running && !call.free_hz;
		if (e.running)
			advance(e, frames, routed && !in_call ? &words : nullptr, slots);
		if (in_call)
			advance(call, frames, &words, slots);
		// CTRL0 bit 0 sends this port's words to the peers. Bit 1 takes words from them.
		if ((ctrl0 & 1) && pads)
			for (AudioBusPeer *peer : p.peers)
				peer->bus_receive(words, frames);
	} else {
		if ((ctrl0 & 2) && pads)
			for (AudioBusPeer *peer : p.peers)
				peer->bus_transmit(words, frames);
		Engine &e = engines_[8 + 1];
		bool routed = (sfr_.value(ROUTE1) & 0xF) == 8;
		// WDMA1 and the DSP get silence unless ROUTE1's low nibble is 8 and the port receives with
		// the pads released.
		if (!routed || !(ctrl0 & 2) || !pads)
			std::fill(words.begin(), words.end(), 0);
		if (e.running)
			advance(e, frames, &words, slots);
		Engine &call = engines_[8 + 3];
		if (call.running && !call.free_hz)
			advance(call, frames, &words, slots);
		if (dsp_.running())
			dsp_.mic_frames(words, frames, slots);
	}
}

// Moves frames between memory and the port's words (reads for RDMA, writes
// for WDMA), in one bus access per contiguous piece of the ring.
void Abox::advance(Engine &e, uint64_t frames, std::vector<int32_t> *words, unsigned slots)
{
	uint32_t start = sfr_.value(e.base + DMA_START), end = sfr_.value(e.base + DMA_END);
	// A ring with DMA_END at or below DMA_START moves nothing and leaves the position unchanged.
	if (end <= start)
		return;
	uint32_t len = end - start;
	unsigned ch = engine_channels(e), bytes = engine_sample_bytes(e);
	unsigned frame_bytes = ch * bytes;
	if (e.stopping && !dma_stop_stuck_) {
		// Only up to the end of the burst in flight.
		uint64_t rest = (BURST_BYTES - e.pos % BURST_BYTES) % BURST_BYTES;
		frames = std::min<uint64_t>(frames, (rest + frame_bytes - 1) / frame_bytes);
	}
	int64_t vol = sfr_.value(e.base + DMA_VOLUME);
	std::vector<uint8_t> buf(frames * frame_bytes);
	if (e.write) {
		for (uint64_t f = 0; f < frames; f++)
			for (unsigned c = 0; c < ch; c++) {
				int32_t w = words && c < slots ? (*words)[f * slots + c] : 0;
				uint8_t *b = &buf[(f * ch + c) * bytes];
				// Two-byte samples keep the top 16 bits of the 32-bit word. Four-byte samples are
				// stored whole, little-endian.
				if (bytes == 2) {
					b[0] = (uint8_t)(w >> 16);
					b[1] = (uint8_t)(w >> 24);
				} else {
					b[0] = (uint8_t)w, b[1] = (uint8_t)(w >> 8), b[2] = (uint8_t)(w >> 16), b[3] = (uint8_t)(w >> 24);
				}
			}
	}
	for (size_t done = 0; done < buf.size();) {
		// A piece never runs past the ring's end, so a transfer that wraps splits in two. For
		// example, len 0x1000, pos 0xF00 and 0x200 bytes give 0x100 at the end and 0x100 from the
		// start.
		size_t piece = std::min<size_t>(buf.size() - done, len - e.pos % len);
		uint64_t addr = start + e.pos % len;
		if (e.write) {
			bus_write(addr, std::span<const uint8_t>(&buf[done], piece));
		} else if (!bus_read(addr, std::span<uint8_t>(&buf[done], piece))) {
			sfr_.report("RDMA" + std::to_string(e.index) + " fetch from " + hex4((uint32_t)addr) + " failed");
		}
		// consumed counts every byte moved and does not wrap with the ring.
		e.pos = (e.pos + piece) % len;
		e.consumed += piece;
		done += piece;
	}
	if (e.write || !words)
		return;
	for (uint64_t f = 0; f < frames; f++)
		for (unsigned c = 0; c < ch && c < slots; c++) {
			const uint8_t *b = &buf[(f * ch + c) * bytes];
			// Sixteen-bit samples go into the top half of the word. Each sample is then scaled by
			// DMA_VOLUME with 0x800000 as unity (the >>23) and saturated.
			int32_t w = bytes == 2 ? (int32_t)((uint32_t)(b[0] | b[1] << 8) << 16)
					       : (int32_t)(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24);
			(*words)[f * slots + c] = saturate((int64_t)w * vol >> 23);
		}
}

} // namespace vesk::hw
