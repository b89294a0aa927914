/*
 * Models the DSIM register window and its packet serializer: writes to the header and payload FIFO
 * registers queue words, and each header write tries to start the next packet. A packet occupies
 * the link until a clock event calls finish, which pops its header, advances the stall countdown,
 * hands the packet to the peer and starts the next, so packets leave in header order. link_done
 * fits each packet's wire time into the gaps between pixel lines of a stream registered by
 * begin_stream. Fault switches only force the full bits or hold start_next back.
 */
#include "dsim.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace vesk::hw {

Dsim::Dsim(Clock &clock, ProtocolChecker &checker)
	: clock_(clock),
	  regs_("dsim",
		0x1000,
		{
			{.name = "DSIM_INT_STATUS", .offset = DSIM_INT_STATUS, .ro = ~INT_ERRORS, .w1c = INT_ERRORS},
			{.name = "DSIM_HDR_FIFO",
			 .offset = DSIM_HDR_FIFO,
			 .write_only = true,
			 .post_write = [this](Register &r, uint32_t) { push_header(r.last_written); }},
			{.name = "DSIM_PAYLOAD_FIFO",
			 .offset = DSIM_PAYLOAD_FIFO,
			 .write_only = true,
			 .post_write = [this](Register &r, uint32_t) { push_payload(r.last_written); }},
			// Reading the receive port pops a reply; nothing here ever asks for one.
			{.name = "DSIM_RX_FIFO",
			 .offset = DSIM_RX_FIFO,
			 .ro = ~0u,
			 .no_os_writes = true,
			 .post_read = [this](Register &, uint32_t) {
				 // Always reports and returns 0, since this model never sends a read request.
				 regs_.report("read of DSIM_RX_FIFO with no read request sent");
				 return 0u;
			 }},
			{.name = "FIFOCTRL",
			 .offset = FIFOCTRL,
			 .ro = ~0u,
			 .no_os_writes = true,
			 .post_read = [this](Register &, uint32_t) { return fifoctrl(); }},
		},
		&checker)
{
	regs_.unknown_reads_zero = true;
}

// Computed from the queues at each read; the stuck flags force the full bits. With 32 headers
// queued, HDR_FULL is set and HDR_EMPTY clear.
uint32_t Dsim::fifoctrl() const
{
	uint32_t v = 0;
	if (payload_stuck_full_ || payload_.size() >= PAYLOAD_FIFO_WORDS)
		v |= FIFOCTRL_PAYLOAD_FULL;
	if (headers_.empty())
		v |= FIFOCTRL_HDR_EMPTY;
	if (hdr_stuck_full_ || headers_.size() >= HDR_FIFO_ENTRIES)
		v |= FIFOCTRL_HDR_FULL;
	return v;
}

// Uses the same bits the CPU reads, so a word written while FIFOCTRL shows full is dropped.
bool Dsim::overflows(uint32_t full_bit, const char *fifo, uint32_t word)
{
	if (!(fifoctrl() & full_bit))
		return false;
	char text[96];
	std::snprintf(text, sizeof(text), "%s FIFO overflow: 0x%08x written while full", fifo, word);
	regs_.report(text);
	return true;
}

void Dsim::push_payload(uint32_t word)
{
	if (overflows(FIFOCTRL_PAYLOAD_FULL, "payload", word))
		return;
	payload_.push_back(word);
}

void Dsim::push_header(uint32_t word)
{
	if (overflows(FIFOCTRL_HDR_FULL, "header", word))
		return;
	headers_.push_back(word & 0xffffff); // no ECC byte: the serializer adds it
	// Payload is taken only when a packet starts, so a long packet's payload words must already be
	// queued by then.
	start_next();
}

void Dsim::start_next()
{
	// The front header stays queued until finish, so the in-flight packet still counts toward the
	// header FIFO's fill.
	if (sending_ || never_drains_ || stalled_ || headers_.empty())
		return;
	uint32_t h = headers_.front();
	DsiPacket &p = on_wire_;
	p.id = uint8_t(h);
	p.b1 = uint8_t(h >> 8);
	p.b2 = uint8_t(h >> 16);
	p.payload.clear();
	if (p.is_long()) {
		size_t bytes = p.word_count();
		// Rounds up: a 5-byte payload takes 2 words, of which only the second word's low byte is
		// used.
		size_t words = (bytes + 3) / 4;
		if (words > payload_.size()) {
			char text[96];
			std::snprintf(text, sizeof(text), "long packet of %zu bytes with %zu payload bytes queued",
				      bytes, payload_.size() * 4);
			regs_.report(text);
		}
		// Bytes not covered by queued words stay zero from this resize.
		p.payload.resize(bytes);
		for (size_t i = 0; i < words && !payload_.empty(); i++) {
			uint32_t w = payload_.front();
			payload_.pop_front();
			// Little-endian: payload byte 0 comes from bits 0-7 of the first word.
			for (size_t b = 0; b < 4 && i * 4 + b < bytes; b++)
				p.payload[i * 4 + b] = uint8_t(w >> (8 * b));
		}
	}
	sending_ = true;
	wire_start_ns_ = clock_.now_ns();
	wire_event_ = clock_.schedule_at(link_done(wire_start_ns_, packet_ns(p)), [this] { finish(); });
}

uint64_t Dsim::line_pixels_ns()
{
	DsiPacket line;
	line.id = 0x3e; // packed pixel stream, 24 bits
	line.payload.resize(1080 * 3);
	return packet_ns(line);
}

// With no stream, or with t at or past its end, the packet simply takes need. Otherwise each
// line's first `pixels` ns are busy: t skips past them, the free rest of the line is spent, and
// any remainder carries into the next line after its pixels.
uint64_t Dsim::link_done(uint64_t t, uint64_t need) const
{
	if (!stream_line_ns_)
		return t + need;
	uint64_t start = stream_start_ns_;
	uint64_t end = start + stream_line_ns_(stream_lines_);
	if (t >= end)
		return t + need;
	if (t < start) {
		if (start - t >= need)
			return t + need;
		need -= start - t;
		t = start;
	}
	const uint64_t pixels = line_pixels_ns();
	// the line t falls in: line periods are within a nanosecond of each other
	uint64_t period = stream_line_ns_(1);
	uint32_t n = uint32_t(std::min<uint64_t>((t - start) / period, stream_lines_ - 1));
	while (n > 0 && start + stream_line_ns_(n) > t)
		n--;
	for (; n < stream_lines_; n++) {
		uint64_t busy_until = start + stream_line_ns_(n) + pixels;
		uint64_t next = start + stream_line_ns_(n + 1);
		t = std::max(t, busy_until);
		if (t >= next)
			continue;
		if (next - t >= need)
			return t + need;
		need -= next - t;
		t = next;
	}
	return t + need;
}

void Dsim::begin_stream(uint64_t start_ns, uint32_t lines, uint64_t (*line_ns)(uint64_t))
{
	stream_start_ns_ = start_ns;
	stream_lines_ = lines;
	stream_line_ns_ = line_ns;
	// the packet on the wire now shares the link with the pixels
	if (sending_) {
		clock_.cancel(wire_event_);
		// sent is measured from wire_start_ns_ to start_ns; the unsent remainder then resumes in
		// the stream's gaps.
		uint64_t sent = start_ns - wire_start_ns_, need = packet_ns(on_wire_);
		uint64_t left = need > sent ? need - sent : 0;
		wire_event_ = clock_.schedule_at(link_done(start_ns, left), [this] { finish(); });
	}
}

void Dsim::finish()
{
	wire_event_ = 0;
	sending_ = false;
	headers_.pop_front();
	packets_sent_++;
	// With stall_after(2), the second packet finishing here sets stalled_ and resets the countdown
	// to -1.
	if (stall_left_ > 0 && --stall_left_ == 0) {
		stall_left_ = -1;
		stalled_ = true;
	}
	// The peer sees the packet after the queue is updated and before the next packet starts.
	if (peer_)
		peer_->dsi_packet(on_wire_);
	start_next();
}

void Dsim::stall_after(int64_t n)
{
	// n of 0 stalls at once; a negative n clears both the countdown and the stall, and start_next
	// resumes the queue.
	stall_left_ = n > 0 ? n : -1;
	stalled_ = n == 0;
	start_next();
}

void Dsim::set_never_drains(bool on)
{
	never_drains_ = on;
	start_next();
}

void Dsim::send_frame(const Picture &frame)
{
	// The frame goes straight to the peer; its link time is modelled only through begin_stream.
	if (peer_)
		peer_->dsi_frame(frame);
}

void Dsim::latch_errors(uint32_t bits)
{
	// Bits outside INT_ERRORS are dropped; the latched bits clear by writing 1s to
	// DSIM_INT_STATUS.
	regs_.value(DSIM_INT_STATUS) |= bits & INT_ERRORS;
}

} // namespace vesk::hw
