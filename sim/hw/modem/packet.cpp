// The firmware's packet side: IP packets the AP sends on link 9's uplink
// ring, echo replies to pings, and packets down one of the three downlink
// paths (the packet ring of link 8, link 9's zero-copy ring in modem_spare,
// or the packet processor's descriptor ring in modem_spare).
#include "modem.h"

#include <algorithm>

namespace vesk::hw {

namespace {

// Models the modem firmware's packet traffic with the AP. ul_take_ps drains link 9's uplink ring,
// checking each slot, keeps the packets and turns any echo requests into replies. Those replies,
// like all downlink traffic, go through dl_packets. dl_packets uses one of three writers per call:
// the link 8 ring through dl_slot, link 9's zero-copy ring, or the packet processor's descriptor
// ring in modem_spare. It stops at the first packet that does not fit and then rings the doorbell.
// flood re-arms itself every millisecond while dl_flood_pps is set.
constexpr uint64_t IDX_DL_RP = 0xf34, IDX_DL_WP = 0xf48;
constexpr unsigned PS_LINK = 8, ZC_LINK = 9;
constexpr uint32_t ZC_ADDR0 = 0x05f00082, ZC_STRIDE = 2560, ZC_AREA = 0x1100000, ZC_DATA = 130, ZC_MAX = 2430;
constexpr uint32_t PP_FORE = 0x0c, PP_REAR = 0x10, PP_RING = 0x100, PP_DESC = 24, PP_DESCS = 8192;
constexpr uint32_t PP_CP_BASE = 0x50000000, PP_CP_DATA = 0x50100000, PP_DATA_SIZE = 0x1000000;

// Carries above 16 bits are added back until none remain, then the sum is inverted; e.g. 0x1fffe
// folds to 0xffff, giving 0.
uint16_t fold(uint32_t sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

// Sums big-endian 16-bit words, and an odd last byte counts as a high byte padded with zero. The
// sum argument carries in the IPv6 pseudo-header.
uint32_t add_words(const uint8_t *p, size_t n, uint32_t sum = 0)
{
	for (size_t i = 0; i + 1 < n; i += 2)
		sum += (uint32_t)(p[i] << 8 | p[i + 1]);
	if (n & 1)
		sum += (uint32_t)p[n - 1] << 8;
	return sum;
}

void put16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}

} // namespace

// The far side answers pings: an IPv4 or IPv6 echo request becomes its reply.
bool Modem::echo_reply(const std::vector<uint8_t> &in, std::vector<uint8_t> &out)
{
	if (in.size() >= 28 && (in[0] >> 4) == 4) {
		size_t ihl = (size_t)(in[0] & 15) * 4;
		size_t total = (size_t)(in[2] << 8 | in[3]);
		// Needs a header of at least 20 bytes, a total length equal to the buffer's, protocol 1
		// and ICMP type 8; anything else gives no reply.
		if (ihl < 20 || total != in.size() || ihl + 8 > total || in[9] != 1 || in[ihl] != 8)
			return false;
		out = in;
		// Source and destination addresses trade places. The header checksum is zeroed before it
		// is recomputed, so it does not sum itself.
		std::swap_ranges(out.begin() + 12, out.begin() + 16, out.begin() + 16);
		out[8] = 64;
		out[10] = out[11] = 0;
		put16(&out[10], fold(add_words(out.data(), ihl)));
		// Type 0 makes it a reply, with the ICMP checksum recomputed over everything after the
		// header.
		out[ihl] = 0;
		out[ihl + 2] = out[ihl + 3] = 0;
		put16(&out[ihl + 2], fold(add_words(out.data() + ihl, total - ihl)));
		return true;
	}
	if (in.size() >= 48 && (in[0] >> 4) == 6) {
		size_t plen = (size_t)(in[4] << 8 | in[5]);
		// Next header must be 58 directly, so a packet with extension headers is not answered;
		// type 128 is the echo request.
		if (plen + 40 != in.size() || in[6] != 58 || in[40] != 128)
			return false;
		out = in;
		std::swap_ranges(out.begin() + 8, out.begin() + 24, out.begin() + 24);
		out[7] = 64;
		out[40] = 129;
		out[42] = out[43] = 0;
		// Pseudo-header: both 16-byte addresses, the payload length and next header 58.
		uint32_t sum = add_words(out.data() + 8, 32) + (uint32_t)plen + 58;
		put16(&out[42], fold(add_words(out.data() + 40, plen, sum)));
		return true;
	}
	return false;
}

// Link 9 uplink: the packets rmnet sent, each checked as the firmware takes it.
void Modem::ul_take_ps()
{
	IpcRing &r = rings_[ZC_LINK][0];
	uint32_t rp = mem16(SBD + r.rp), wp = mem16(SBD + r.wp);
	// On a bad index nothing is taken and the indices stay as they were.
	if (rp >= r.n || wp >= r.n) {
		mbox_.report("uplink ring 9 indices out of range");
		return;
	}
	std::vector<std::vector<uint8_t>> replies;
	while (rp != wp) {
		uint32_t at = mem32(SBD + r.addr + 4 * rp), size = mem32(SBD + r.size + 4 * rp);
		// Low 16 bits of the size word are the length and the high bits are the channel. A moved
		// address entry is reported, but the packet is still read from its layout home.
		uint32_t home = sbd_home(ZC_LINK, 0, rp), len = size & 0xffff, ch = size >> 16;
		if (at != home)
			mbox_.report("uplink ring 9 slot " + std::to_string(rp) + " address entry moved");
		if (!len || len > r.buf_size || ch < 10 || ch > 17) {
			mbox_.report("uplink ring 9 slot " + std::to_string(rp) + " bad size word " + std::to_string(size));
		} else {
			std::vector<uint8_t> p(len);
			ctx_.memory.read(mem_base_ + SBD + home, p);
			std::vector<uint8_t> reply;
			if (echo_reply(p, reply))
				replies.push_back(std::move(reply));
			ul_bytes_ += len;
			if (ul_packets_.size() < UL_PACKETS_KEPT)
				ul_packets_.push_back({ch, std::move(p)});
		}
		// The read index advances past rejected slots too, so a bad slot is skipped, not retried.
		rp = (rp + 1) % r.n;
		write_mem16(SBD + r.rp, (uint16_t)rp);
	}
	if (!replies.empty())
		dl_packets(replies, 10);
}

bool Modem::dl_ps_slot(const std::vector<uint8_t> &pkt, unsigned ch)
{
	if (knobs_.dl_bad_slot)
		return dl_slot(PS_LINK, pkt, (int64_t)(rings_[PS_LINK][1].buf_size + 1) | (int64_t)ch << 16);
	return dl_slot(PS_LINK, pkt, (int64_t)(pkt.size() | ch << 16));
}

bool Modem::dl_zc_slot(const std::vector<uint8_t> &pkt, unsigned ch)
{
	if (!ipc_ || !spare_base_)
		return false;
	IpcRing &r = rings_[ZC_LINK][1];
	uint32_t rp = mem16(SBD + IDX_DL_RP + 2 * ZC_LINK), wp = mem16(SBD + IDX_DL_WP + 2 * ZC_LINK);
	if (rp >= r.n || wp >= r.n) {
		mbox_.report("zero-copy ring indices out of range: read " + std::to_string(rp));
		return false;
	}
	// One slot stays empty, so the ring is full when wp+1 equals rp.
	if ((wp + 1) % r.n == rp)
		return false;
	// The slot's 8-byte buffer holds the address word of its receive buffer.
	uint64_t word_at = mem_base_ + SBD + mem32(SBD + r.addr + 4 * wp);
	uint8_t w[8] = {};
	ctx_.memory.read(word_at, w);
	uint64_t word = 0;
	for (int i = 7; i >= 0; i--)
		word = word << 8 | w[i];
	// Slot wp must hold its buffer's address; e.g. for wp 2 that is 0x05f00082 + 5120 =
	// 0x05f01482.
	if (word != ZC_ADDR0 + (uint64_t)wp * ZC_STRIDE) {
		mbox_.report("zero-copy slot " + std::to_string(wp) + " not re-armed: word " + std::to_string(word));
		return false;
	}
	// Oversize writes up to 2430 bytes but claims 2431 in the size word.
	uint32_t len = std::min<uint32_t>((uint32_t)pkt.size(), knobs_.zc_oversize ? ZC_STRIDE - ZC_DATA : ZC_MAX);
	ctx_.memory.write(spare_base_ + ZC_AREA + (uint64_t)wp * ZC_STRIDE + ZC_DATA,
			  std::span<const uint8_t>(pkt.data(), len));
	write_mem32(SBD + r.size + 4 * wp, (knobs_.zc_oversize ? ZC_MAX + 1 : len) | ch << 16);
	// Taken: the word is the AP's to write again.
	const uint8_t zero[8] = {};
	ctx_.memory.write(word_at, zero);
	write_mem16(SBD + IDX_DL_WP + 2 * ZC_LINK, (uint16_t)((wp + 1) % r.n));
	return true;
}

bool Modem::dl_pktproc(const std::vector<uint8_t> &pkt, unsigned ch)
{
	if (!spare_base_)
		return false;
	uint32_t fore = 0, rear = 0;
	ctx_.memory.read32(spare_base_ + PP_FORE, fore);
	ctx_.memory.read32(spare_base_ + PP_REAR, rear);
	// fore is the index this side writes; rear is the index the AP advances.
	if (fore >= PP_DESCS || rear >= PP_DESCS) {
		mbox_.report("pktproc rear out of range: " + std::to_string(rear));
		return false;
	}
	if ((fore + 1) % PP_DESCS == rear || pkt.size() > 0xffff)
		return false;
	// Packets lie one after the other in the data area, 64-byte aligned.
	if (pp_data_ + pkt.size() > PP_DATA_SIZE)
		pp_data_ = 0;
	uint32_t addr = PP_CP_DATA + pp_data_;
	pp_data_ = (uint32_t)((pp_data_ + pkt.size() + 63) & ~63u);
	if (knobs_.pktproc_bad_addr)
		addr = PP_CP_DATA - 1;
	else
		ctx_.memory.write(spare_base_ + (addr - PP_CP_BASE), pkt);
	uint8_t d[PP_DESC] = {};
	// Descriptor bytes 0-3 hold the little-endian address, 16-17 the length and 18 the channel.
	for (int i = 0; i < 4; i++)
		d[i] = (uint8_t)(addr >> (8 * i));
	d[16] = (uint8_t)pkt.size();
	d[17] = (uint8_t)(pkt.size() >> 8);
	d[18] = (uint8_t)ch;
	ctx_.memory.write(spare_base_ + PP_RING + (uint64_t)fore * PP_DESC, d);
	ctx_.memory.write32(spare_base_ + PP_FORE, (fore + 1) % PP_DESCS);
	return true;
}

size_t Modem::dl_packets(const std::vector<std::vector<uint8_t>> &pkts, unsigned ch, std::string path)
{
	if (!ipc_)
		return 0;
	if (path.empty())
		path = knobs_.dl_path;
	if (path == "rotate") {
		static const char *const order[] = {"ring", "zerocopy", "pktproc"};
		// The path rotates once per call, not once per packet.
		path = order[rotate_++ % 3];
	}
	if ((path == "zerocopy" || path == "pktproc") && !spare_base_)
		path = "ring";
	size_t sent = 0;
	for (const auto &p : pkts) {
		bool ok = path == "zerocopy" ? dl_zc_slot(p, ch) : path == "pktproc" ? dl_pktproc(p, ch) : dl_ps_slot(p, ch);
		if (!ok)
			break;
		sent++;
	}
	// Writes an index equal to n, one past the last slot, and rings the doorbell even if nothing
	// was sent.
	if (knobs_.dl_ring_dirty)
		set_dl_index(PS_LINK, true, rings_[PS_LINK][1].n);
	if (sent || knobs_.dl_ring_dirty)
		doorbell();
	return sent;
}

void Modem::flood()
{
	if (flooding_ || !knobs_.dl_flood_pps || !ipc_)
		return;
	// flooding_ keeps at most one pending timer; the callback clears it before re-arming.
	flooding_ = true;
	after(1, [this] {
		flooding_ = false;
		if (!knobs_.dl_flood_pps)
			return;
		// One millisecond's worth, as IPv4 datagrams of 1400 bytes.
		std::vector<std::vector<uint8_t>> batch((size_t)std::max<uint64_t>(1, knobs_.dl_flood_pps / 1000),
							std::vector<uint8_t>(1400, 0x5a));
		for (auto &p : batch) {
			// Version 4 with a 20-byte header, total length 1400, protocol 17; the other bytes
			// stay 0x5a.
			p[0] = 0x45;
			p[2] = (uint8_t)(1400 >> 8);
			p[3] = (uint8_t)(1400 & 0xff);
			p[9] = 17;
		}
		flooded_ += dl_packets(batch, 10);
		flood();
	});
}

} // namespace vesk::hw
