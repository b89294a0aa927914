// The DSI master (DSIM) of DECON0 in command mode: a header FIFO and a
// payload FIFO that the CPU fills, a serializer that sends one packet at a
// time over four lanes to the panel, and the pixel stream of each frame. The
// link is shared: while a frame streams, each line's pixels hold it for
// their packet's time and commands go out in what is left of the line.
#pragma once

#include "support/clock.h"
#include "support/dsi_link.h"
#include "support/protocol_checker.h"
#include "support/register_block.h"

#include <cstdint>
#include <deque>

namespace vesk::hw {

class Dsim {
public:
	static constexpr uint32_t DSIM_INT_STATUS = 0x50;
	static constexpr uint32_t DSIM_HDR_FIFO = 0x58;
	static constexpr uint32_t DSIM_PAYLOAD_FIFO = 0x5c;
	static constexpr uint32_t DSIM_RX_FIFO = 0x60;
	static constexpr uint32_t FIFOCTRL = 0x68;

	static constexpr uint32_t INT_ERRORS = 0x08f80000;
	static constexpr uint32_t FIFOCTRL_PAYLOAD_FULL = 1u << 9;
	static constexpr uint32_t FIFOCTRL_HDR_EMPTY = 1u << 10;
	static constexpr uint32_t FIFOCTRL_HDR_FULL = 1u << 11;

	// 2 KiB of payload: the longest command (497 bytes) fits with room to spare.
	static constexpr size_t PAYLOAD_FIFO_WORDS = 512;
	static constexpr size_t HDR_FIFO_ENTRIES = 32;
	// Four lanes at 1.2 Gbit/s each, above the 899 Mbit/s per lane that the
	// 149.802 MHz RGB888 stream needs.
	static constexpr uint64_t LINK_BYTES_PER_S = 600'000'000;
	// LP-to-HS entry and HS-to-LP exit around each packet.
	static constexpr uint64_t PACKET_OVERHEAD_NS = 500;

	static uint64_t packet_ns(const DsiPacket &p)
	{
		return PACKET_OVERHEAD_NS + (p.wire_bytes() * 1'000'000'000ull + LINK_BYTES_PER_S - 1) / LINK_BYTES_PER_S;
	}

	Dsim(Clock &clock, ProtocolChecker &checker);

	RegisterBlock &regs() { return regs_; }
	void connect(DsiPeripheral *peer) { peer_ = peer; }
	DsiPeripheral *peer() const { return peer_; }

	// A frame's pixels stream from start_ns, line n leaving at start_ns + line_ns(n).
	void begin_stream(uint64_t start_ns, uint32_t lines, uint64_t (*line_ns)(uint64_t));
	// When a packet that needs need_ns of link time and may start at t is through.
	uint64_t link_done(uint64_t t, uint64_t need_ns) const;
	// The pixel stream of one frame has gone out.
	void send_frame(const Picture &frame);
	// Link time of one line of pixels (a long packet of 1080 RGB888 pixels).
	static uint64_t line_pixels_ns();
	void latch_errors(uint32_t bits);

	// Faults.
	void set_hdr_stuck_full(bool on) { hdr_stuck_full_ = on; }
	void set_payload_stuck_full(bool on) { payload_stuck_full_ = on; }
	void set_never_drains(bool on);
	// The link stalls once n more packets have gone out (0: at once); a
	// negative n lifts the stall and lets the queued packets go.
	void stall_after(int64_t n);

	uint64_t packets_sent() const { return packets_sent_; }
	size_t headers_queued() const { return headers_.size(); }
	size_t payload_words_queued() const { return payload_.size(); }

private:
	uint32_t fifoctrl() const;
	// True (and the write reported) when the FIFO's full bit is set.
	bool overflows(uint32_t full_bit, const char *fifo, uint32_t word);
	void push_header(uint32_t word);
	void push_payload(uint32_t word);
	void start_next();
	void finish();

	Clock &clock_;
	RegisterBlock regs_;
	DsiPeripheral *peer_ = nullptr;
	std::deque<uint32_t> headers_;
	std::deque<uint32_t> payload_;
	bool sending_ = false;
	DsiPacket on_wire_;
	uint64_t wire_start_ns_ = 0;
	Clock::EventId wire_event_ = 0;
	uint64_t stream_start_ns_ = 0;
	uint32_t stream_lines_ = 0;
	uint64_t (*stream_line_ns_)(uint64_t) = nullptr;
	bool hdr_stuck_full_ = false;
	bool payload_stuck_full_ = false;
	bool never_drains_ = false;
	int64_t stall_left_ = -1; // packets until the stall; -1: none coming
	bool stalled_ = false;
	uint64_t packets_sent_ = 0;
};

} // namespace vesk::hw
