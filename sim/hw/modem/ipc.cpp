// The main firmware's side of the IPC rings in the SBD area: it reads the
// layout the AP built, fills downlink slots and takes the uplink.
#include "modem.h"

#include <algorithm>

namespace vesk::hw {

namespace {

// These are SBD byte offsets of four arrays of 16-bit ring indices, two bytes per link; 0xf20 -
// 0xf0c = 20 bytes covers the ten links.
constexpr uint64_t IDX_UL_RP = 0xf0c, IDX_UL_WP = 0xf20, IDX_DL_RP = 0xf34, IDX_DL_WP = 0xf48;
constexpr uint8_t CHANNELS[Modem::LINKS] = {0x23, 0xeb, 0xec, 0xf5, 0x01, 0x19, 0x1c, 0xf4, 0x0a, 0x0b};
// ul_poll takes only links 0 to 7 as IPC rings.
constexpr unsigned IPC_LINKS = 8;

} // namespace

uint8_t Modem::link_channel(unsigned link)
{
	return link < LINKS ? CHANNELS[link] : 0;
}

// The low two bits of cfg pick the header: 2 gives six bytes with a 32-bit length, 3 gives five
// ending in ctl, anything else gives four. Because the length counts the header, cfg 0 with 8
// payload bytes starts cfg, ch, 0x0c, 0x00.
std::vector<uint8_t> Modem::ipc_frame(uint8_t ch, const std::vector<uint8_t> &payload, uint8_t cfg, uint8_t ctl)
{
	size_t hlen = (cfg & 3) == 2 ? 6 : (cfg & 3) == 3 ? 5 : 4;
	uint32_t len = (uint32_t)(hlen + payload.size());
	std::vector<uint8_t> f(hlen, 0);
	f[0] = cfg;
	f[1] = ch;
	f[2] = (uint8_t)len;
	f[3] = (uint8_t)(len >> 8);
	if ((cfg & 3) == 2) {
		f[4] = (uint8_t)(len >> 16);
		f[5] = (uint8_t)(len >> 24);
	} else if ((cfg & 3) == 3) {
		f[4] = ctl;
	}
	f.insert(f.end(), payload.begin(), payload.end());
	return f;
}

uint16_t Modem::mem16(uint64_t offset)
{
	uint8_t b[2] = {};
	ctx_.memory.read(mem_base_ + offset, b);
	return (uint16_t)(b[0] | b[1] << 8);
}

void Modem::write_mem16(uint64_t offset, uint16_t v)
{
	const uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
	ctx_.memory.write(mem_base_ + offset, b);
}

// The firmware learns the rings from the table the AP wrote.
void Modem::ipc_attach()
{
	// For each link and direction (0 uplink, 1 downlink), the descriptor and address-table offsets
	// come from the table at SBD+0x80c, 16 bytes per link and 8 per direction. The size words
	// follow right after the n address words.
	for (unsigned i = 0; i < LINKS; i++)
		for (unsigned d = 0; d < 2; d++) {
			IpcRing &r = rings_[i][d];
			uint32_t desc = mem32(SBD + 0x80c + 16 * i + 8 * d);
			r.addr = mem32(SBD + 0x80c + 16 * i + 8 * d + 4);
			r.n = mem32(SBD + desc + 12) & 0xffff;
			r.buf_size = mem32(SBD + desc + 16) & 0xffff;
			r.size = r.addr + 4 * r.n;
			r.rp = (uint32_t)((d ? IDX_DL_RP : IDX_UL_RP) + 2 * i);
			r.wp = (uint32_t)((d ? IDX_DL_WP : IDX_UL_WP) + 2 * i);
		}
	ipc_ = true;
	flood();
}

uint64_t Modem::sbd_addr_entry(unsigned link, unsigned dir, unsigned slot)
{
	return mem32(SBD + rings_[link][dir].addr + 4 * slot);
}

uint32_t Modem::sbd_home(unsigned link, unsigned dir, unsigned slot)
{
	// Buffers lie from 0x10000 in link then direction order, n * buf_size each. With link 0's
	// uplink at 16 slots of 2048, its downlink starts at 0x18000.
	uint32_t b = 0x10000;
	for (unsigned i = 0; i < LINKS; i++)
		for (unsigned d = 0; d < 2; d++) {
			if (i == link && d == dir)
				return b + slot * rings_[i][d].buf_size;
			b += rings_[i][d].n * rings_[i][d].buf_size;
		}
	return 0;
}

uint32_t Modem::dl_rp(unsigned link) { return mem16(SBD + IDX_DL_RP + 2 * link); }
uint32_t Modem::dl_wp(unsigned link) { return mem16(SBD + IDX_DL_WP + 2 * link); }
uint32_t Modem::ul_rp(unsigned link) { return mem16(SBD + IDX_UL_RP + 2 * link); }
uint32_t Modem::ul_wp(unsigned link) { return mem16(SBD + IDX_UL_WP + 2 * link); }

void Modem::set_dl_index(unsigned link, bool write, uint32_t v)
{
	write_mem16(SBD + (write ? IDX_DL_WP : IDX_DL_RP) + 2 * link, (uint16_t)v);
}

void Modem::set_ul_index(unsigned link, bool write, uint32_t v)
{
	write_mem16(SBD + (write ? IDX_UL_WP : IDX_UL_RP) + 2 * link, (uint16_t)v);
}

bool Modem::dl_slot(unsigned link, const std::vector<uint8_t> &bytes, int64_t size_word, int64_t addr)
{
	if (!ipc_ || link >= LINKS)
		return false;
	IpcRing &r = rings_[link][1];
	uint32_t rp = mem16(SBD + r.rp), wp = mem16(SBD + r.wp);
	// One slot stays empty so that wp + 1 == rp means full. With n at 0, rp >= n rejects before
	// any modulo by zero.
	if (rp >= r.n || wp >= r.n || (wp + 1) % r.n == rp)
		return false;
	// A nonnegative addr or size_word overrides the slot's entry. The write index moves only after
	// both are stored.
	if (addr >= 0)
		write_mem32(SBD + r.addr + 4 * wp, (uint32_t)addr);
	uint32_t at = mem32(SBD + r.addr + 4 * wp);
	if (!bytes.empty())
		ctx_.memory.write(mem_base_ + SBD + at, bytes);
	write_mem32(SBD + r.size + 4 * wp, size_word >= 0 ? (uint32_t)size_word : (uint32_t)bytes.size());
	write_mem16(SBD + r.wp, (uint16_t)((wp + 1) % r.n));
	return true;
}

bool Modem::dl_send(unsigned link, const std::vector<uint8_t> &frame)
{
	if (!ipc_ || link >= LINKS)
		return false;
	IpcRing &r = rings_[link][1];
	uint32_t rp = mem16(SBD + r.rp), wp = mem16(SBD + r.wp);
	if (rp >= r.n || wp >= r.n || !r.buf_size)
		return false;
	// The send is all or nothing. With n 16, rp 3 and wp 14, room is 4, and a 5000-byte frame on
	// 2048-byte buffers needs 3 slots.
	size_t slots = (frame.size() + r.buf_size - 1) / r.buf_size;
	uint32_t room = (rp + r.n - wp - 1) % r.n;
	if (slots > room)
		return false;
	for (size_t at = 0; at < frame.size(); at += r.buf_size) {
		size_t n = std::min<size_t>(r.buf_size, frame.size() - at);
		dl_slot(link, std::vector<uint8_t>(frame.begin() + (long)at, frame.begin() + (long)(at + n)));
	}
	return true;
}

// The firmware's checks of what the AP put on an IPC uplink ring.
void Modem::ul_take_ipc(unsigned link)
{
	IpcRing &r = rings_[link][0];
	uint32_t rp = mem16(SBD + r.rp), wp = mem16(SBD + r.wp);
	if (rp >= r.n || wp >= r.n) {
		mbox_.report("uplink ring " + std::to_string(link) + " indices out of range");
		return;
	}
	// Echoes are sent only after the whole ring is taken, with one doorbell for all of them.
	std::vector<std::vector<uint8_t>> echoes;
	while (rp != wp) {
		uint32_t at = mem32(SBD + r.addr + 4 * rp), size = mem32(SBD + r.size + 4 * rp);
		// The payload comes from the slot's home buffer, not its address entry; an entry that
		// differs is only reported.
		uint32_t home = sbd_home(link, 0, rp);
		// Capped at buf_size so an oversized size word reads no further; the check below then
		// rejects it.
		std::vector<uint8_t> f(std::min<uint32_t>(size, r.buf_size));
		ctx_.memory.read(mem_base_ + SBD + home, f);
		if (at != home)
			mbox_.report("uplink ring " + std::to_string(link) + " slot " + std::to_string(rp) +
				     " address entry moved");
		if (size < 4 || size > r.buf_size || f[0] != 0xf8 || f[1] != CHANNELS[link] ||
		    (uint32_t)(f[2] | f[3] << 8) != size) {
			mbox_.report("uplink ring " + std::to_string(link) + " slot " + std::to_string(rp) +
				     " bad frame, size word " + std::to_string(size));
		} else {
			std::vector<uint8_t> payload(f.begin() + 4, f.end());
			if (knobs_.echo && link >= 1 && link <= 3)
				echoes.push_back(ipc_frame(CHANNELS[link], payload));
			ul_frames_.push_back({link, std::move(payload)});
		}
		// Good and bad slots alike are consumed, and the read index is stored after each.
		rp = (rp + 1) % r.n;
		write_mem16(SBD + r.rp, (uint16_t)rp);
	}
	bool sent = false;
	for (const auto &e : echoes)
		sent |= dl_send(link, e);
	if (sent)
		doorbell();
}

void Modem::ul_poll()
{
	if (!ipc_)
		return;
	for (unsigned link = 0; link < IPC_LINKS; link++)
		ul_take_ipc(link);
	ul_take_ps();
}

} // namespace vesk::hw
