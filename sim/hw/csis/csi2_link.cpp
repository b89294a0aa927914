#include "csi2_link.h"

#include <algorithm>
#include <array>

namespace vesk::hw {

namespace {

std::array<uint16_t, 256> crc_table()
{
	std::array<uint16_t, 256> t{};
	for (unsigned i = 0; i < 256; i++) {
		uint16_t c = (uint16_t)i;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? (uint16_t)((c >> 1) ^ 0x8408) : (uint16_t)(c >> 1);
		t[i] = c;
	}
	return t;
}

} // namespace

uint16_t csi2_crc16(std::span<const uint8_t> data)
{
	static const std::array<uint16_t, 256> table = crc_table();
	uint16_t crc = 0xffff;
	for (uint8_t b : data)
		crc = (uint16_t)((crc >> 8) ^ table[(crc ^ b) & 0xff]);
	return crc;
}

uint16_t Csi2Transmitter::value(uint32_t frame, uint32_t x, uint32_t y) const
{
	if (pixel)
		return pixel(frame, x, y) & 0x3ff;
	return (uint16_t)((frame * 37 + x * 3 + y * 7) & 0x3ff);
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
			line_.resize((width * 10 + 7) / 8);
			values_.resize(width);
			for (uint32_t y = 0; y < height; y++) {
				if (line)
					line(index, y, values_);
				else
					for (uint32_t x = 0; x < width; x++)
						values_[x] = value(index, x, y);
				for (uint32_t x = 0; x + 3 < width; x += 4) {
					uint16_t p[4];
					for (int k = 0; k < 4; k++)
						p[k] = values_[x + (uint32_t)k] & 0x3ff;
					uint8_t *o = &line_[x / 4 * 5];
					o[0] = (uint8_t)(p[0] >> 2);
					o[1] = (uint8_t)(p[1] >> 2);
					o[2] = (uint8_t)(p[2] >> 2);
					o[3] = (uint8_t)(p[3] >> 2);
					o[4] = (uint8_t)((p[0] & 3) | (p[1] & 3) << 2 | (p[2] & 3) << 4 | (p[3] & 3) << 6);
				}
				uint16_t crc = csi2_crc16(line_);
				if (corrupt_lines) {
					corrupt_lines--;
					crc ^= 0x5a5a;
				}
				rx_->long_packet(vc, CSI2_DT_RAW10, line_, crc);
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
