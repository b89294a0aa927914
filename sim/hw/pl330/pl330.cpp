/*
 * Models a DMA controller in three parts: a register block, a debug-instruction port, and an
 * interpreter for channel programs in memory. The channel registers are hooks onto per-thread
 * state. A DBGCMD write runs the instruction in DBGINST0/1, which can start a thread (DMAGO) or
 * stop one (DMAKILL). DMAGO, or a rising peripheral request, schedules run() on the clock. run()
 * steps the thread until it stops, waits, faults or spends its budget. Loads fill the thread's
 * MFIFO, and stores drain it to memory or a connected peripheral. Events and faults meet in
 * update_irq on one line.
 */
#include "pl330.h"

#include <cstdio>
#include <vector>

namespace vesk::hw {

namespace {

constexpr uint32_t DSR = 0x000, INTEN = 0x020, INT_EVENT_RIS = 0x024, INTMIS = 0x028, INTCLR = 0x02c;
constexpr uint32_t FSRD = 0x030, FSRC = 0x034, FTRD = 0x038, FTR0 = 0x040, CSR0 = 0x100, CPC0 = 0x104;
constexpr uint32_t SA0 = 0x400, DA0 = 0x404, CC0 = 0x408, LC0_0 = 0x40c, LC1_0 = 0x410;
constexpr uint32_t DBGSTATUS = 0xd00, DBGCMD = 0xd04, DBGINST0 = 0xd08, DBGINST1 = 0xd0c;
constexpr uint32_t CR0 = 0xe00, CR1 = 0xe04, CR2 = 0xe08, CR3 = 0xe0c, CR4 = 0xe10, CRD = 0xe14;
constexpr uint32_t PERIPH_ID0 = 0xfe0, PCELL_ID0 = 0xff0;
// This value is split low byte first into PCELL_ID0..3.
constexpr uint32_t CELL_ID = 0xb105f00d;

// Fault types (FTRn).
constexpr uint32_t FT_UNDEF_INSTR = 1u << 0;
constexpr uint32_t FT_OPERAND_INVALID = 1u << 1;
constexpr uint32_t FT_CH_PERIPH_ERR = 1u << 6;
constexpr uint32_t FT_INSTR_FETCH_ERR = 1u << 16;
constexpr uint32_t FT_DATA_READ_ERR = 1u << 18;
constexpr uint32_t FT_DATA_WRITE_ERR = 1u << 17;

// Channel status codes (CSRn bits 3-0).
constexpr uint32_t CS_STOPPED = 0x0, CS_EXECUTING = 0x1, CS_WFP = 0x7, CS_FAULTING = 0xf;

// "0x" plus eight digits is ten characters, so the 16-byte buffer is large enough.
std::string hex(uint32_t v)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "0x%08x", v);
	return buf;
}

// Channel registers are read-only to software. Their values come from the post_read hooks set up
// in the constructor.
std::vector<RegisterInfo> table(Pl330 &m)
{
	(void)m;
	std::vector<RegisterInfo> t = {
		{.name = "DSR", .offset = DSR, .ro = ~0u},
		{.name = "INTEN", .offset = INTEN},
		{.name = "INT_EVENT_RIS", .offset = INT_EVENT_RIS, .ro = ~0u},
		{.name = "INTMIS", .offset = INTMIS, .ro = ~0u},
		{.name = "INTCLR", .offset = INTCLR, .write_only = true},
		{.name = "FSRD", .offset = FSRD, .ro = ~0u},
		{.name = "FSRC", .offset = FSRC, .ro = ~0u},
		{.name = "FTRD", .offset = FTRD, .ro = ~0u},
		{.name = "DBGSTATUS", .offset = DBGSTATUS, .ro = ~0u},
		{.name = "DBGCMD", .offset = DBGCMD, .write_only = true},
		{.name = "DBGINST0", .offset = DBGINST0, .write_only = true},
		{.name = "DBGINST1", .offset = DBGINST1, .write_only = true},
		// 8 channels, 32 peripheral requests, 32 events.
		{.name = "CR0", .offset = CR0, .reset = 1u | 7u << 4 | 31u << 12 | 31u << 17, .ro = ~0u},
		{.name = "CR1", .offset = CR1, .reset = 0x4 | 3u << 4, .ro = ~0u},
		{.name = "CR2", .offset = CR2, .ro = ~0u},
		{.name = "CR3", .offset = CR3, .ro = ~0u},
		{.name = "CR4", .offset = CR4, .ro = ~0u},
		{.name = "CRD", .offset = CRD, .reset = 0x2 | 7u << 4 | 7u << 8 | 15u << 12 | 127u << 20, .ro = ~0u},
	};
	// Per-channel strides: FTR 4 bytes, the CSR/CPC pair 8 bytes, the address, control and loop
	// block 0x20 bytes. Channel 2: FTR2 at 0x048, CSR2 at 0x110, CPC2 at 0x114, SA2 at 0x440.
	for (unsigned n = 0; n < Pl330::CHANNELS; n++) {
		const std::string c = std::to_string(n);
		t.push_back({.name = "FTR" + c, .offset = FTR0 + 4 * n, .ro = ~0u});
		t.push_back({.name = "CSR" + c, .offset = CSR0 + 8 * n, .ro = ~0u});
		t.push_back({.name = "CPC" + c, .offset = CPC0 + 8 * n, .ro = ~0u});
		t.push_back({.name = "SA" + c, .offset = SA0 + 0x20 * n, .ro = ~0u});
		t.push_back({.name = "DA" + c, .offset = DA0 + 0x20 * n, .ro = ~0u});
		t.push_back({.name = "CC" + c, .offset = CC0 + 0x20 * n, .ro = ~0u});
		t.push_back({.name = "LC0_" + c, .offset = LC0_0 + 0x20 * n, .ro = ~0u});
		t.push_back({.name = "LC1_" + c, .offset = LC1_0 + 0x20 * n, .ro = ~0u});
	}
	for (unsigned i = 0; i < 4; i++) {
		t.push_back({.name = "PERIPH_ID" + std::to_string(i), .offset = PERIPH_ID0 + 4 * i,
			     .reset = (Pl330::PERIPH_ID >> (8 * i)) & 0xff, .ro = ~0u});
		t.push_back({.name = "PCELL_ID" + std::to_string(i), .offset = PCELL_ID0 + 4 * i,
			     .reset = (CELL_ID >> (8 * i)) & 0xff, .ro = ~0u});
	}
	return t;
}

} // namespace

Pl330::Pl330(std::string name, ModelContext &ctx)
	: Model(std::move(name)), ctx_(ctx), regs_("pl330", 0x1000, table(*this), &ctx.checker)
{
	regs_.unknown_reads_zero = true;
	regs_.reg(DBGCMD).info.post_write = [this](Register &, uint32_t v) {
		// Any value with its low two bits clear runs the instruction, not only zero.
		if ((v & 3) == 0)
			debug_command();
		else
			regs_.report("DBGCMD " + hex(v) + " is reserved");
	};
	regs_.reg(INTCLR).info.post_write = [this](Register &, uint32_t v) {
		// This clears only raw event bits. Fault status stays set until DMAKILL.
		regs_.value(INT_EVENT_RIS) &= ~v;
		update_irq();
	};
	regs_.reg(INTEN).info.post_write = [this](Register &, uint32_t) { update_irq(); };
	// Channel status reads come from the threads.
	for (unsigned n = 0; n < CHANNELS; n++) {
		regs_.reg(CSR0 + 8 * n).info.post_read = [this, n](Register &, uint32_t) -> uint32_t {
			const Thread &t = threads_[n];
			switch (t.state) {
			case State::Executing:
				return CS_EXECUTING;
			case State::WaitPeriph:
				// The waited request goes in from bit 4. For example, waiting on request 5 reads
				// 0x57.
				return CS_WFP | t.waiting_for << 4;
			case State::Faulting:
				return CS_FAULTING;
			default:
				return CS_STOPPED;
			}
		};
		regs_.reg(CPC0 + 8 * n).info.post_read = [this, n](Register &, uint32_t) { return threads_[n].pc; };
		regs_.reg(SA0 + 0x20 * n).info.post_read = [this, n](Register &, uint32_t) { return threads_[n].sar; };
		regs_.reg(DA0 + 0x20 * n).info.post_read = [this, n](Register &, uint32_t) { return threads_[n].dar; };
		regs_.reg(CC0 + 0x20 * n).info.post_read = [this, n](Register &, uint32_t) { return threads_[n].ccr; };
		regs_.reg(LC0_0 + 0x20 * n).info.post_read = [this, n](Register &, uint32_t) {
			return threads_[n].lc[0];
		};
		regs_.reg(LC1_0 + 0x20 * n).info.post_read = [this, n](Register &, uint32_t) {
			return threads_[n].lc[1];
		};
		regs_.reg(FTR0 + 4 * n).info.post_read = [this, n](Register &, uint32_t) { return threads_[n].fault; };
	}
}

void Pl330::connect(unsigned request, Peripheral p)
{
	// An out-of-range request number is ignored.
	if (request < PERIPHERALS)
		peripherals_[request] = std::move(p);
}

void Pl330::set_request(unsigned request, bool level)
{
	// Only a change to high wakes threads. A repeated level, or a fall, wakes none. The wake is
	// scheduled, so no thread runs inside the caller.
	if (request >= PERIPHERALS || requests_[request] == level)
		return;
	requests_[request] = level;
	if (!level)
		return;
	for (unsigned n = 0; n < CHANNELS; n++)
		if (threads_[n].state == State::WaitPeriph && threads_[n].waiting_for == request)
			schedule_run(n);
}

void Pl330::debug_command()
{
	// Decoded layout: bit 0 selects channel or manager, bits 10..8 the channel thread, bits 23..16
	// the opcode, bits 31..24 the first operand. DBGINST1 is the DMAGO start address. The mask
	// accepts opcodes 0xa0 and 0xa2. For i0 = 0x01a00000, channel 1 starts at i1.
	const uint32_t i0 = regs_.value(DBGINST0), i1 = regs_.value(DBGINST1);
	const uint8_t op = (uint8_t)(i0 >> 16), arg = (uint8_t)(i0 >> 24);
	const bool channel = i0 & 1;
	const unsigned thread = (i0 >> 8) & 7;
	if (!channel && (op & 0xfd) == 0xa0) { // DMAGO
		const unsigned cn = arg & 7;
		Thread &t = threads_[cn];
		// A refused DMAGO sets the manager's fault status (FSRD/FTRD), not the channel's.
		if (t.state != State::Stopped) {
			regs_.report("DMAGO to channel " + std::to_string(cn) + " that is not stopped");
			regs_.value(FSRD) |= 1;
			regs_.value(FTRD) |= FT_OPERAND_INVALID;
			update_irq();
			return;
		}
		// The address and control registers keep their values until moved.
		t.pc = i1;
		t.fault = 0;
		t.mfifo_bytes = 0;
		t.state = State::Executing;
		schedule_run(cn);
		return;
	}
	if (channel && op == 0x01) { // DMAKILL
		// Clearing the fault and FSRC lets a faulted thread take DMAGO again.
		Thread &t = threads_[thread];
		t.state = State::Stopped;
		t.fault = 0;
		t.mfifo_bytes = 0;
		regs_.value(FSRC) &= ~(1u << thread);
		update_irq();
		return;
	}
	if (!channel && op == 0x01) { // the manager kills itself: nothing runs on it here
		return;
	}
	regs_.report("debug instruction " + hex(op) + " on the " + (channel ? "channel" : "manager") +
		     " thread is not supported");
}

void Pl330::schedule_run(unsigned thread)
{
	// The flag merges repeated wakes into one scheduled run. It is cleared before run() so that
	// run() can be scheduled again.
	if (run_pending_[thread])
		return;
	run_pending_[thread] = true;
	ctx_.clock.schedule_in(0, [this, thread] {
		run_pending_[thread] = false;
		run(thread);
	});
}

void Pl330::run(unsigned thread)
{
	Thread &t = threads_[thread];
	// A woken thread resumes only if its request is still high when the run happens. Otherwise it
	// keeps waiting for the next rise.
	if (t.state == State::WaitPeriph) {
		if (!requests_[t.waiting_for])
			return;
		t.state = State::Executing;
	}
	// A long program yields now and then, as the bus would make it.
	for (unsigned budget = 4096; t.state == State::Executing; budget--) {
		if (!budget) {
			ctx_.clock.schedule_in(1000, [this, thread] { run(thread); });
			break;
		}
		if (!step(thread))
			break;
	}
	// An event reaches the interrupt line after the instructions around it.
	if (event_pending_) {
		// Events from DMASEV during the run are batched into one line update here.
		event_pending_ = false;
		update_irq();
	}
}

unsigned Pl330::burst_bytes(uint32_t ccr, bool dst) const
{
	// Source size is CCR bits 3..1 and length bits 7..4; the destination uses bits 17..15 and
	// 21..18. Size field 2 with length field 3 gives 4 × 4 = 16 bytes.
	const unsigned size = 1u << ((ccr >> (dst ? 15 : 1)) & 7);
	const unsigned len = ((ccr >> (dst ? 18 : 4)) & 15) + 1;
	return size * len;
}

bool Pl330::step(unsigned n)
{
	Thread &t = threads_[n];
	// Only the opcode byte is fetched first. The other bytes stay zero until operands() reads the
	// ones the opcode needs.
	uint8_t insn[6] = {};
	if (!ctx_.memory.read(t.pc, std::span<uint8_t>(insn, 1))) {
		fault(n, FT_INSTR_FETCH_ERR, "instruction fetch at " + hex(t.pc) + " failed");
		return false;
	}
	auto operands = [&](size_t count) {
		return count == 0 || ctx_.memory.read(t.pc + 1, std::span<uint8_t>(insn + 1, count));
	};
	// Bytes 2..5 form a little-endian word. Byte 1 selects the DMAMOV register.
	auto imm32 = [&] { return (uint32_t)insn[2] | (uint32_t)insn[3] << 8 | (uint32_t)insn[4] << 16 | (uint32_t)insn[5] << 24; };
	const uint8_t op = insn[0];
	const unsigned periph = 0;
	(void)periph;
	if (op == 0x00) { // DMAEND
		t.state = State::Stopped;
		t.pc += 1;
		return false;
	}
	if (op == 0xbc) { // DMAMOV
		if (!operands(5)) {
			fault(n, FT_INSTR_FETCH_ERR, "instruction fetch at " + hex(t.pc) + " failed");
			return false;
		}
		// Selector 0 is SAR, 1 is CCR and 2 is DAR. Anything else faults with pc left on the
		// instruction.
		switch (insn[1]) {
		case 0:
			t.sar = imm32();
			break;
		case 1:
			t.ccr = imm32();
			break;
		case 2:
			t.dar = imm32();
			break;
		default:
			fault(n, FT_OPERAND_INVALID, "DMAMOV to register " + std::to_string(insn[1]));
			return false;
		}
		t.pc += 6;
		return true;
	}
	if ((op & 0xfd) == 0x20) { // DMALP lc
		operands(1);
		// Opcode bit 1 picks loop counter 0 or 1, which gets the 8-bit count.
		t.lc[(op >> 1) & 1] = insn[1];
		t.pc += 2;
		return true;
	}
	// Opcode bit 2 picks the counter. While it is nonzero, it is decremented and pc jumps back by
	// the operand byte. A count of 2 runs the body three times.
	if ((op & 0xfb) == 0x38) { // DMALPEND lc, finite loop, unconditional
		operands(1);
		uint32_t &lc = t.lc[(op >> 2) & 1];
		if (lc) {
			lc--;
			t.pc -= insn[1];
		} else {
			t.pc += 2;
		}
		return true;
	}
	if (op == 0x35) { // DMAFLUSHP
		operands(1);
		t.pc += 2;
		return true;
	}
	// The mask accepts 0x30 to 0x32. The request number is the operand's top five bits, so 0x28 is
	// request 5. While the request is low, pc stays on this instruction, so the wait runs again
	// when the thread wakes.
	if ((op & 0xfc) == 0x30 && op != 0x33) { // DMAWFP single, burst or periph
		operands(1);
		const unsigned p = insn[1] >> 3;
		if (p >= PERIPHERALS || !peripherals_[p].write) {
			fault(n, FT_CH_PERIPH_ERR, "DMAWFP on request " + std::to_string(p) + " that nothing drives");
			return false;
		}
		if (!requests_[p]) {
			t.state = State::WaitPeriph;
			t.waiting_for = p;
			return false;
		}
		t.pc += 2;
		return true;
	}
	// Loads append to the MFIFO, and one that would overrun it faults. CCR bit 0 makes SAR advance
	// by the burst size.
	if (op == 0x04 || op == 0x25 || op == 0x27) { // DMALD, DMALDPS/B
		const bool from_periph = op != 0x04;
		if (from_periph)
			operands(1);
		const unsigned bytes = burst_bytes(t.ccr, false);
		if (t.mfifo_bytes + bytes > t.mfifo.size()) {
			fault(n, FT_DATA_READ_ERR, "MFIFO overflow");
			return false;
		}
		std::span<uint8_t> dst(t.mfifo.data() + t.mfifo_bytes, bytes);
		if (from_periph) {
			const unsigned p = insn[1] >> 3;
			if (p >= PERIPHERALS || !peripherals_[p].read) {
				fault(n, FT_CH_PERIPH_ERR, "DMALDP from request " + std::to_string(p));
				return false;
			}
			peripherals_[p].read(t.sar, dst);
		} else if (!ctx_.memory.read(t.sar, dst)) {
			fault(n, FT_DATA_READ_ERR, "load from " + hex(t.sar) + " failed");
			return false;
		}
		t.mfifo_bytes += bytes;
		if (t.ccr & 1)
			t.sar += bytes;
		t.pc += from_periph ? 2 : 1;
		return true;
	}
	// The store takes its bytes from the front of the MFIFO. It faults if fewer bytes are loaded
	// than one destination burst.
	if (op == 0x08 || op == 0x29 || op == 0x2b) { // DMAST, DMASTPS/B
		const bool to_periph = op != 0x08;
		if (to_periph)
			operands(1);
		const unsigned bytes = burst_bytes(t.ccr, true);
		if (bytes > t.mfifo_bytes) {
			fault(n, FT_DATA_WRITE_ERR, "store of " + std::to_string(bytes) + " bytes with " +
						    std::to_string(t.mfifo_bytes) + " loaded");
			return false;
		}
		std::span<const uint8_t> src(t.mfifo.data(), bytes);
		if (to_periph) {
			const unsigned p = insn[1] >> 3;
			if (p >= PERIPHERALS || !peripherals_[p].write) {
				fault(n, FT_CH_PERIPH_ERR, "DMASTP to request " + std::to_string(p));
				return false;
			}
			peripherals_[p].write(t.dar, src);
		} else if (!ctx_.memory.write(t.dar, src)) {
			fault(n, FT_DATA_WRITE_ERR, "store to " + hex(t.dar) + " failed");
			return false;
		}
		bytes_moved_ += bytes;
		t.mfifo_bytes -= bytes;
		// The leftover bytes move to the front, so the next load appends after them. CCR bit 14
		// makes DAR advance.
		std::copy(t.mfifo.begin() + bytes, t.mfifo.begin() + bytes + t.mfifo_bytes, t.mfifo.begin());
		if (t.ccr & (1u << 14))
			t.dar += bytes;
		t.pc += to_periph ? 2 : 1;
		return true;
	}
	if (op == 0x34) { // DMASEV
		operands(1);
		// The event number is the operand's top five bits. pc moves past the instruction before
		// the event is signalled.
		const unsigned ev = insn[1] >> 3;
		if (ev >= EVENTS) {
			fault(n, FT_OPERAND_INVALID, "DMASEV " + std::to_string(ev));
			return false;
		}
		t.pc += 2;
		signal_event(ev);
		return true;
	}
	// Barriers and NOP only advance pc, since memory accesses here complete at once.
	if (op == 0x18 || op == 0x12 || op == 0x13) { // DMANOP, DMARMB, DMAWMB
		t.pc += 1;
		return true;
	}
	fault(n, FT_UNDEF_INSTR, "instruction " + hex(op) + " at " + hex(t.pc) + " is not supported");
	return false;
}

// Fault types accumulate in the thread's FTR. Unlike events, the line updates at once. The thread
// stays Faulting until DMAKILL.
void Pl330::fault(unsigned thread, uint32_t type, const std::string &why)
{
	Thread &t = threads_[thread];
	regs_.report("channel " + std::to_string(thread) + ": " + why);
	t.state = State::Faulting;
	t.fault |= type;
	regs_.value(FSRC) |= 1u << thread;
	update_irq();
}

void Pl330::signal_event(unsigned ev)
{
	// Every event is counted, but one whose INTEN bit is clear latches nothing.
	events_raised_++;
	if (regs_.value(INTEN) & (1u << ev)) {
		regs_.value(INT_EVENT_RIS) |= 1u << ev;
		event_pending_ = true;
	}
}

// One line carries every event and the abort: the SoC wires them together.
void Pl330::update_irq()
{
	// INTMIS mirrors the enabled raw events. The line also stays high while any channel or manager
	// fault bit is set.
	const uint32_t mis = regs_.value(INT_EVENT_RIS) & regs_.value(INTEN);
	regs_.value(INTMIS) = mis;
	irq_.set_level(mis || regs_.value(FSRC) || regs_.value(FSRD));
}

} // namespace vesk::hw
