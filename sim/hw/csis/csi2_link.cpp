#include "csi2_link.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vesk::hw {

namespace {

// Slicing by sixteen: table k holds a byte's checksum followed by k zero
// bytes, so sixteen bytes fold in with sixteen independent lookups.
using CrcTables = std::array<std::array<uint16_t, 256>, 16>;

CrcTables crc_tables()
{
	CrcTables t{};
	for (unsigned i = 0; i < 256; i++) {
		uint16_t c = (uint16_t)i;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? (uint16_t)((c >> 1) ^ 0x8408) : (uint16_t)(c >> 1);
		t[0][i] = c;
	}
	for (unsigned k = 1; k < 16; k++)
		for (unsigned i = 0; i < 256; i++)
			t[k][i] = (uint16_t)((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff]);
	return t;
}

} // namespace

uint16_t csi2_crc16(std::span<const uint8_t> data)
{
	static const CrcTables t = crc_tables();
	uint16_t crc = 0xffff;
	const uint8_t *p = data.data();
	size_t n = data.size();
	for (; n >= 16; p += 16, n -= 16) {
		uint8_t b0 = (uint8_t)(p[0] ^ crc), b1 = (uint8_t)(p[1] ^ (crc >> 8));
		crc = (uint16_t)(t[15][b0] ^ t[14][b1] ^ t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^ t[10][p[5]] ^
				 t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^
				 t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]]);
	}
	for (; n; p++, n--)
		crc = (uint16_t)((crc >> 8) ^ t[0][(crc ^ *p) & 0xff]);
	return crc;
}

uint16_t Csi2Transmitter::value(uint32_t frame, uint32_t x, uint32_t y) const
{
	if (pixel)
		return pixel(frame, x, y) & 0x3ff;
	return (uint16_t)((frame * 37 + x * 3 + y * 7) & 0x3ff);
}

// Four 10-bit pixels in five bytes: their high eight bits, then the low two bits of each.
void pack_raw10(std::span<const uint16_t> values, std::vector<uint8_t> &out)
{
	out.resize((values.size() * 10 + 7) / 8);
	uint8_t *o = out.data();
	for (size_t x = 0; x + 3 < values.size(); x += 4, o += 5) {
		uint32_t p0 = values[x] & 0x3ffu, p1 = values[x + 1] & 0x3ffu, p2 = values[x + 2] & 0x3ffu,
			 p3 = values[x + 3] & 0x3ffu;
		uint32_t high = (p0 >> 2) | (p1 >> 2) << 8 | (p2 >> 2) << 16 | (p3 >> 2) << 24;
		std::memcpy(o, &high, 4);
		o[4] = (uint8_t)((p0 & 3) | (p1 & 3) << 2 | (p2 & 3) << 4 | (p3 & 3) << 6);
	}
}

// The default pattern's line depends only on where it starts, modulo 1024:
// each of those lines is packed and summed once.
const Csi2Transmitter::PackedLine &Csi2Transmitter::default_line(uint32_t frame, uint32_t y)
{
	if (default_lines_width_ != width) {
		default_lines_.assign(1024, {});
		default_lines_width_ = width;
	}
	uint32_t start = (frame * 37 + y * 7) & 0x3ff;
	PackedLine &l = default_lines_[start];
	if (l.bytes.empty()) {
		values_.resize(width);
		for (uint32_t x = 0; x < width; x++)
			values_[x] = (uint16_t)((start + x * 3) & 0x3ff);
		pack_raw10(values_, l.bytes);
		l.crc = csi2_crc16(l.bytes);
	}
	return l;
}

uint64_t Csi2Transmitter::line_ns() const
{
	// Payload plus header, checksum and the lane's start and end of transmission.
	uint64_t bits = ((uint64_t)width * 10 + 8 * 12) ;
	uint64_t rate = (uint64_t)std::max(1u, link.lanes) * std::max(1u, link.lane_mbps);
	return bits * 1000 / rate + 1;
}

void Csi2Transmitter::start()
{
	if (streaming_)
		return;
	streaming_ = true;
	next_ = clock_.schedule_in(1000, [this] { send_frame(); });
}

void Csi2Transmitter::stop()
{
	streaming_ = false;
	if (next_)
		clock_.cancel(next_);
	if (end_)
		clock_.cancel(end_);
	next_ = end_ = 0;
}

void Csi2Transmitter::send_frame()
{
	next_ = 0;
	if (!streaming_)
		return;
	uint64_t period = (uint64_t)(1e9 / fps);
	uint64_t active = line_ns() * height;
	uint16_t fn = frame_no_++;
	uint32_t index = frames_sent_++;
	if (rx_)
		rx_->frame_start(vc, fn, link);
	// The lines and the frame end arrive once the active part has been sent.
	end_ = clock_.schedule_in(std::min(active, period), [this, fn, index] {
		end_ = 0;
		if (rx_) {
			for (uint32_t y = 0; y < height; y++) {
				std::span<const uint8_t> payload;
				uint16_t crc;
				if (line || pixel) {
					values_.resize(width);
					if (line)
						line(index, y, values_);
					else
						for (uint32_t x = 0; x < width; x++)
							values_[x] = value(index, x, y);
					pack_raw10(values_, line_);
					payload = line_;
					crc = csi2_crc16(line_);
				} else {
					const PackedLine &l = default_line(index, y);
					payload = l.bytes;
					crc = l.crc;
				}
				if (corrupt_lines) {
					corrupt_lines--;
					crc ^= 0x5a5a;
				}
				rx_->long_packet(vc, CSI2_DT_RAW10, payload, crc);
				if (pd_every && pd_width && (y + 1) % pd_every == 0) {
					// PD samples: a flat mid-level line.
					std::vector<uint8_t> pd((pd_width + 3) / 4 * 5, 0x80);
					for (size_t i = 4; i < pd.size(); i += 5)
						pd[i] = 0;
					rx_->long_packet(1, CSI2_DT_RAW10, pd, csi2_crc16(pd));
				}
			}
			rx_->frame_end(vc, fn);
		}
		// Back to back, the next frame starts as this one ends.
		if (back_to_back)
			send_frame();
	});
	if (!back_to_back)
		next_ = clock_.schedule_in(period, [this] { send_frame(); });
}

} // namespace vesk::hw
