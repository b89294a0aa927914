/*
 * Models the SPI controller as a register block whose hooks drive a timed shifter. A write to
 * TX_DATA queues a word, start_if_idle sets the time the head word finishes on the virtual clock,
 * and advance(), called from the status, data and chip-select hooks, retires every word whose time
 * has passed. Each retired word is exchanged byte by byte with the peer on chip select 0, and the
 * reply is queued in the RX FIFO. Because shifting only advances inside these hooks, elapsed time
 * is noticed at the next access. Power control gates the block; after soc_slept, the next power-up
 * holds the shifter until stuck_until_ns_.
 */
#include "exynos_spi.h"

#include <stdexcept>

namespace vesk::hw {

ExynosSpi::ExynosSpi(std::string name, ModelContext &ctx)
	: Model(name), ctx_(ctx),
	  regs_(name, 0x100,
		{
			{.name = "CH_CFG", .offset = CH_CFG,
			 .post_write =
				 [this](Register &r, uint32_t v) {
					 // The reset bit clears itself: both FIFOs and the word in flight are dropped.
					 if (v & CH_SW_RST) {
						 tx_.clear();
						 rx_.clear();
						 shifting_ = false;
						 r.value &= ~CH_SW_RST;
					 }
					 // A write here may switch the channels on, so a waiting word may now start.
					 start_if_idle();
				 }},
			{.name = "CLK_CFG", .offset = CLK_CFG,
			 .post_write = [this](Register &, uint32_t) { start_if_idle(); }},
			{.name = "MODE_CFG", .offset = MODE_CFG},
			{.name = "CS_REG", .offset = CS_REG, .reset = CS_NSSOUT,
			 .pre_write =
				 [this](Register &r, uint32_t v) {
					 // NSSOUT low selects. Words due before the edge are retired first, under the
					 // old select; selecting restarts XFER_STAT's count, and only the peer on chip
					 // select 0 hears the edge.
					 bool was = !(r.value & CS_NSSOUT), now = !(v & CS_NSSOUT);
					 if (was != now) {
						 advance();
						 if (now)
							 count_since_select_ = 0;
						 for (auto &[cs, peer] : peers_)
							 if (cs == 0)
								 now ? peer->spi_select(mode(), width_bytes() * 8) : peer->spi_deselect();
					 }
					 return v;
				 },
			 .post_write = [this](Register &, uint32_t) { start_if_idle(); }},
			{.name = "INT_EN", .offset = INT_EN},
			{.name = "STATUS", .offset = STATUS, .ro = 0xffffffff,
			 .post_read =
				 [this](Register &, uint32_t) {
					 // Levels are taken after retiring due words; TX_DONE only means the TX FIFO
					 // is empty.
					 advance();
					 uint32_t v = (uint32_t)tx_.size() << STATUS_TX_LVL_SHIFT |
						      (uint32_t)rx_.size() << STATUS_RX_LVL_SHIFT;
					 if (tx_.empty())
						 v |= STATUS_TX_DONE;
					 return v;
				 }},
			{.name = "TX_DATA", .offset = TX_DATA, .write_only = true,
			 .post_write =
				 [this](Register &r, uint32_t) {
					 advance();
					 // A word pushed into a full FIFO is reported and dropped.
					 if (tx_.size() >= FIFO_DEPTH) {
						 regs_.report("TX FIFO overflow");
						 return;
					 }
					 tx_.push_back(r.last_written);
					 start_if_idle();
				 }},
			{.name = "RX_DATA", .offset = RX_DATA, .ro = 0xffffffff,
			 .post_read =
				 [this](Register &, uint32_t) -> uint32_t {
					 advance();
					 // An empty read returns 0 and is reported.
					 if (rx_.empty()) {
						 regs_.report("read of an empty RX FIFO");
						 return 0;
					 }
					 uint32_t w = rx_.front();
					 rx_.pop_front();
					 // Popping frees RX room, so a shift held back by a full RX FIFO can start
					 // again.
					 start_if_idle();
					 return w;
				 }},
			{.name = "PACKET_CNT", .offset = PACKET_CNT},
			{.name = "PENDING_CLR", .offset = PENDING_CLR},
			{.name = "SWAP_CFG", .offset = SWAP_CFG},
			{.name = "PWR_CTRL", .offset = PWR_CTRL,
			 .pre_write =
				 [this](Register &r, uint32_t v) {
					 // A rising edge counts a power-up. After a sleep it also opens a stall
					 // window: with stalls_after_resume_ms_ 5 the shifter holds for 5 ms from this
					 // write. A falling edge drains both FIFOs.
					 bool was = r.value & PWR_ON, on = v & PWR_ON;
					 if (on && !was) {
						 power_ups_++;
						 if (slept_) {
							 slept_ = false;
							 stuck_until_ns_ = ctx_.clock.now_ns() +
									   (uint64_t)stalls_after_resume_ms_ * 1000000;
						 }
					 } else if (!on && was) {
						 tx_.clear();
						 rx_.clear();
						 shifting_ = false;
					 }
					 return v;
				 }},
			{.name = "XFER_STAT", .offset = XFER_STAT, .ro = 0xffffffff,
			 .post_read =
				 [this](Register &, uint32_t) {
					 advance();
					 // The count of words since select, kept to 16 bits, plus the stalled flag.
					 return (count_since_select_ & XFER_COUNT_MASK) | (stalled() ? XFER_STALLED : 0);
				 }},
		},
		&ctx.checker)
{
	knobs().define("stalls", &stalls_, "the shifter never moves: every transfer hangs");
	knobs().define("stalls_after_resume_ms", &stalls_after_resume_ms_,
		       "after a system sleep, the block's first power-up leaves the shifter stuck this long");
	knobs().define("src_hz", &src_hz_, "rate of the source clock the prescaler divides, in Hz");
	regs_.trace = [this](const RegisterAccess &a) {
		// Any access other than PWR_CTRL while the block is powered down is reported.
		if (!powered() && a.offset != PWR_CTRL)
			regs_.report(std::string(a.write ? "write" : "read") + " of " + (a.name ? a.name : "?") +
				     " while the block is powered down");
	};
}

void ExynosSpi::attach(unsigned cs, SpiPeer &peer)
{
	// One peer per chip select; a second attach on the same one throws.
	if (!peers_.emplace(cs, &peer).second)
		throw std::logic_error(name() + ": chip select taken");
}

uint64_t ExynosSpi::sclk_hz() const
{
	uint32_t p = regs_.value(CLK_CFG) & CLK_PRESCALER;
	// sclk = src / (2 x (prescaler + 1)): the 100 MHz default with prescaler 4 gives 10 MHz.
	return src_hz_ / (2 * ((uint64_t)p + 1));
}

unsigned ExynosSpi::mode() const
{
	uint32_t ch = regs_.value(CH_CFG);
	return ((ch & CH_CPOL) ? 2 : 0) | ((ch & CH_CPHA) ? 1 : 0);
}

uint32_t ExynosSpi::width_bytes() const
{
	// Width code 3 falls back to 8 bits.
	switch (regs_.value(MODE_CFG) & MODE_WIDTH_MASK) {
	case 1:
		return 2;
	case 2:
		return 4;
	default:
		return 1;
	}
}

bool ExynosSpi::stalled() const
{
	return stalls_ || ctx_.clock.now_ns() < stuck_until_ns_;
}

void ExynosSpi::start_if_idle()
{
	// The stalls knob blocks every start, and a full RX FIFO holds the shifter back.
	if (shifting_ || tx_.empty() || rx_.size() >= FIFO_DEPTH || stalls_)
		return;
	uint32_t ch = regs_.value(CH_CFG);
	if (!powered() || !selected() || !(ch & CH_TX_ON) || !(ch & CH_RX_ON) ||
	    !(regs_.value(CLK_CFG) & CLK_ENCLK))
		return;
	// For example one 8-bit word at 10 MHz takes 800 ns.
	uint64_t word_ns = width_bytes() * 8ull * 1000000000ull / sclk_hz();
	// Inside a post-resume stall window, the first word only starts when the window ends.
	uint64_t start = std::max(ctx_.clock.now_ns(), stuck_until_ns_);
	next_done_ns_ = start + word_ns;
	shifting_ = true;
}

void ExynosSpi::advance()
{
	uint64_t now = ctx_.clock.now_ns();
	uint64_t word_ns = width_bytes() * 8ull * 1000000000ull / sclk_hz();
	// Several words can retire in one call. Each next word is timed from the previous finish, not
	// from now, so a late access catches up fully; shifting stops once RX is full.
	while (shifting_ && !stalls_ && now >= next_done_ns_) {
		uint32_t w = tx_.front();
		tx_.pop_front();
		rx_.push_back(exchange_word(w));
		words_shifted_++;
		count_since_select_++;
		shifting_ = false;
		if (!tx_.empty() && rx_.size() < FIFO_DEPTH) {
			next_done_ns_ += word_ns;
			shifting_ = true;
		}
	}
}

uint32_t ExynosSpi::exchange_word(uint32_t word)
{
	SpiPeer *peer = nullptr;
	// Only the peer on chip select 0 is used; with none attached, every byte reads 0xff.
	if (auto it = peers_.find(0); it != peers_.end())
		peer = it->second;
	uint32_t in = 0;
	unsigned n = width_bytes();
	for (unsigned i = 0; i < n; i++) {
		// Most significant byte first: a 16-bit 0x1234 sends 0x12, then 0x34.
		uint8_t out = (uint8_t)(word >> (8 * (n - 1 - i)));
		uint8_t got = peer ? peer->spi_exchange(out) : 0xff;
		in = in << 8 | got;
	}
	return in;
}

} // namespace vesk::hw
