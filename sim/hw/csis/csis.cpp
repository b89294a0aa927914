/*
 * Models a CSI-2 receiver and its write DMA, plus a common block holding the shared DMA top, PHY
 * and isolation registers. A frame from the transmitter is taken only if the receiver is enabled,
 * its gate clocks run and can_lock finds the link powered, out of reset and with matching lanes,
 * fixed words and settle count. When it fails, the lanes raise start errors instead. Accepted
 * lines are checksum-checked, unpacked from RAW10 to 16-bit words and written to memory from
 * WDMA_ADDR. Frame end raises frame done. Knobs inject stale status, checksum errors, lost frame
 * done, WDMA errors and a stuck reset.
 */
#include "csis.h"

#include "cmu/cmu_cam.h"
#include "sysreg/sysreg.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace vesk::hw {

namespace {

constexpr uint32_t CTRL = 0x004, INT_MSK0 = 0x010, INT_SRC0 = 0x014, INT_MSK1 = 0x018, INT_SRC1 = 0x01c;
constexpr uint32_t CH0_RES = 0x044, DPHY_CTRL = 0x704;
constexpr uint32_t W_CTRL = 0x000, W_ADDR = 0x010, W_WIDTH = 0x0a4, W_INT_EN = 0x404, W_INT_SRC = 0x408;
constexpr uint32_t SRC0_FRAME_START = 1u << 24, SRC0_CRC = 1u << 12, SRC0_NO_START = 1u << 16;
constexpr uint32_t W_FRAME_DONE = 1u << 8, W_ERROR = 1u << 12;

std::vector<RegisterInfo> csis_table()
{
	return {
		{.name = "CSIS_CTRL", .offset = CTRL},
		{.name = "CSIS_INT_MSK0", .offset = INT_MSK0},
		{.name = "CSIS_INT_SRC0", .offset = INT_SRC0, .w1c = ~0u},
		{.name = "CSIS_INT_MSK1", .offset = INT_MSK1},
		{.name = "CSIS_INT_SRC1", .offset = INT_SRC1, .w1c = ~0u},
		{.name = "CSIS_CH0_CFG", .offset = 0x040},
		{.name = "CSIS_CH0_RES", .offset = CH0_RES},
		{.name = "CSIS_CH1_CFG", .offset = 0x050},
		{.name = "CSIS_CH2_CFG", .offset = 0x060},
		{.name = "CSIS_CH3_CFG", .offset = 0x070},
		{.name = "CSIS_500", .offset = 0x500},
		{.name = "CSIS_DPHY_CTRL", .offset = DPHY_CTRL},
	};
}

std::vector<RegisterInfo> wdma_table()
{
	// The words that reset to 1 are ones constant_fault wants written to 0 before the receiver
	// locks, while WDMA_0B0 must go to 1.
	return {
		{.name = "WDMA_CTRL", .offset = W_CTRL},
		{.name = "WDMA_004", .offset = 0x004, .reset = 0x1},
		{.name = "WDMA_ADDR", .offset = W_ADDR},
		{.name = "WDMA_WIDTH", .offset = W_WIDTH},
		{.name = "WDMA_0B0", .offset = 0x0b0},
		{.name = "WDMA_400", .offset = 0x400, .reset = 0x1},
		{.name = "WDMA_INT_EN", .offset = W_INT_EN},
		{.name = "WDMA_INT_SRC", .offset = W_INT_SRC, .w1c = ~0u},
		{.name = "WDMA_41C", .offset = 0x41c, .reset = 0x1},
	};
}

std::vector<RegisterInfo> dma_top_table()
{
	// DMA_TOP_10 resets to 1 and DMA_TOP_20 to bit 31 set; constant_fault wants both cleared, so
	// software must write them.
	return {
		{.name = "DMA_TOP_00", .offset = 0x00}, {.name = "DMA_TOP_08", .offset = 0x08},
		{.name = "DMA_TOP_0C", .offset = 0x0c}, {.name = "DMA_TOP_10", .offset = 0x10, .reset = 0x1},
		{.name = "DMA_TOP_20", .offset = 0x20, .reset = 0x80000000},
	};
}

// The clock-lane block and data-lane blocks repeat every 0x100 bytes.
std::vector<RegisterInfo> phy_table()
{
	std::vector<RegisterInfo> t;
	static const uint32_t words[] = {0x00, 0x04, 0x08, 0x0c, 0x10, 0x14, 0x24, 0x30, 0x34, 0x40, 0x50};
	for (uint32_t block = 0; block < CsisCommon::PHY_SIZE; block += 0x100)
		for (uint32_t w : words) {
			char name[32];
			std::snprintf(name, sizeof(name), "PHY_%03X", block + w);
			t.push_back({.name = name, .offset = block + w});
		}
	return t;
}

std::vector<RegisterInfo> iso_table()
{
	return {{.name = "PMU_CSIS_ISO", .offset = 0x0}};
}

} // namespace

CsisCommon::CsisCommon(std::string name, ModelContext &ctx)
	: Model(std::move(name)), dma_top_("csis_dma_top", DMA_TOP_SIZE, dma_top_table(), &ctx.checker),
	  phy_("csis_phy", PHY_SIZE, phy_table(), &ctx.checker), iso_("csis_pmu_iso", ISO_SIZE, iso_table(), &ctx.checker)
{
	// The hook keeps PMU_CSIS_ISO at 0 while the knob is set and 1 otherwise.
	knobs().define("isolation", &isolation_, "the bootloader left the receivers isolated",
		       [this] { iso_.value(0) = isolation_ ? 0 : 1; });
}

MmioDevice *CsisCommon::mmio(size_t reg_index)
{
	switch (reg_index) {
	case 0:
		return &dma_top_;
	case 1:
		return &phy_;
	case 2:
		return &iso_;
	default:
		return nullptr;
	}
}

Csis::Csis(std::string name, ModelContext &ctx, unsigned phy_reset_bit)
	: Model(std::move(name)), ctx_(ctx), csis_("csis", CSIS_SIZE, csis_table(), &ctx.checker),
	  wdma_("wdma", WDMA_SIZE, wdma_table(), &ctx.checker), phy_reset_bit_(phy_reset_bit)
{
	for (uint32_t off : {INT_MSK0, INT_SRC0, INT_MSK1, INT_SRC1})
		csis_.reg(off).info.post_write = [this](Register &, uint32_t) { update_lines(); };
	for (uint32_t off : {W_INT_EN, W_INT_SRC})
		wdma_.reg(off).info.post_write = [this](Register &, uint32_t) { update_lines(); };
	csis_.reg(CTRL).info.post_write = [this](Register &r, uint32_t v) {
		// Clearing enable re-arms the one-time constants report from can_lock.
		if (!(v & 1))
			constants_warned_ = false;
		// Disabled or reset, the receiver forgets a frame it was taking.
		if (!(v & 1) || (v & 2))
			in_frame_ = writing_ = false;
		if (!(v & 2))
			return;
		// The software reset clears the status and then itself.
		csis_.value(INT_SRC0) = 0;
		csis_.value(INT_SRC1) = 0;
		update_lines();
		if (reset_stuck_)
			return;
		if (reset_event_)
			ctx_.clock.cancel(reset_event_);
		// The reset bit clears itself 5 µs later unless reset_stuck holds it; a second reset
		// restarts the timer.
		reset_event_ = ctx_.clock.schedule_in(5000, [this, &r] {
			reset_event_ = 0;
			r.value &= ~2u;
		});
	};
	auto check = [this](const char *block) {
		return [this, block](const RegisterAccess &) { check_access(block); };
	};
	csis_.trace = check("CSIS");
	wdma_.trace = check("WDMA");

	knobs().define("stale_status", &stale_status_, "status 0 bits the bootloader left set", [this] {
		csis_.value(INT_SRC0) = (uint32_t)stale_status_;
		// The WDMA status takes only bits 8, 12, 20 and 24 of the knob value.
		wdma_.value(W_INT_SRC) = (uint32_t)(stale_status_ & 0x01101100);
		update_lines();
	});
	knobs().define("crc_errors", &crc_errors_, "the next N lines arrive with a bad checksum");
	knobs().define("frame_done_lost", &frame_done_lost_, "the next N frames written raise no frame done");
	knobs().define("wdma_error", &wdma_error_, "the next N frames end with a WDMA error");
	knobs().define("reset_stuck", &reset_stuck_, "the software reset bit never clears");
}

MmioDevice *Csis::mmio(size_t reg_index)
{
	// Windows 0 and 1 are the receiver's own; the shared ones belong to the common block.
	return reg_index == 0 ? &csis_ : reg_index == 1 ? &wdma_ : nullptr;
}

void Csis::connect(CsisCommon *common, uint32_t phy_offset, CmuCam *cmu, std::vector<unsigned> gates)
{
	common_ = common;
	phy_offset_ = phy_offset;
	cmu_ = cmu;
	gates_ = std::move(gates);
}

bool Csis::clocks_on() const
{
	if (!cmu_)
		return true;
	for (unsigned g : gates_)
		if (!cmu_->gate_on(g))
			return false;
	return true;
}

void Csis::check_access(const char *block)
{
	if (!clocks_on())
		ctx_.checker.report(name(), std::string(block) + " accessed with its gate clocks off");
}

void Csis::update_lines()
{
	// The receiver line is raised when any unmasked bit is set in either status register, and the
	// DMA line likewise for the WDMA status.
	bool c = (csis_.value(INT_SRC0) & csis_.value(INT_MSK0)) || (csis_.value(INT_SRC1) & csis_.value(INT_MSK1));
	bool d = wdma_.value(W_INT_SRC) & wdma_.value(W_INT_EN);
	csis_irq_.set_level(c);
	dma_irq_.set_level(d);
}

unsigned Csis::settle_for(unsigned mbps)
{
	// Outside 1500 to 2999 Mb/s the settle is 0; e.g. the default 2054 Mb/s falls in the 1811 to
	// 2060 band and needs 10.
	if (mbps < 1500 || mbps > 2999)
		return 0;
	if (mbps <= 1810)
		return 9;
	if (mbps <= 2060)
		return 10;
	if (mbps <= 2180)
		return 11;
	return 12;
}

// The words the receiver's silicon needs at fixed values (their bits are the
// SoC's); the first one found otherwise, empty when all hold.
std::string Csis::constant_fault(const Csi2LinkConfig &link)
{
	char text[96];
	// want returns true and formats the mismatch into text when the masked word differs from the
	// value.
	auto want = [&](const char *block, RegisterBlock &b, uint32_t off, uint32_t mask, uint32_t value) {
		uint32_t v = b.value(off);
		if ((v & mask) == value)
			return false;
		std::snprintf(text, sizeof(text), "%s 0x%03x = 0x%08x (wants 0x%x under 0x%x)", block, off, v, value, mask);
		return true;
	};
	RegisterBlock &phy = common_->phy();
	static const std::pair<uint32_t, uint32_t> clock_lane[] = {{0x00, 1}, {0x04, 0x1450}, {0x08, 4}, {0x0c, 0x9000},
								   {0x10, 5}, {0x14, 0x600}, {0x30, 0x301}};
	for (auto [off, v] : clock_lane)
		if (want("PHY", phy, phy_offset_ + off, ~0u, v))
			return text;
	// Data lane n sits in block n+1 after the clock lane; its word 0x10 depends on the rate, 0x205
	// from 2000 Mb/s up.
	for (unsigned n = 0; n < link.lanes; n++) {
		uint32_t base = phy_offset_ + 0x100 * (n + 1);
		const std::pair<uint32_t, uint32_t> data_lane[] = {
			{0x00, 1},     {0x04, 0x1450}, {0x08, 4}, {0x0c, 0x9000},
			{0x10, link.lane_mbps >= 2000 ? 0x205u : 0x305u}, {0x14, 0x600}, {0x34, 3}, {0x50, 0x81a}};
		for (auto [off, v] : data_lane)
			if (want("PHY", phy, base + off, ~0u, v))
				return text;
		if (want("PHY", phy, base + 0x40, 1, 1))
			return text;
		// With the combo PHY flag, the first three data lanes also need word 0x24 at 0x40.
		if (dc_combo_phy_ && n < 3 && want("PHY", phy, base + 0x24, ~0u, 0x40))
			return text;
	}
	static const std::array<std::pair<uint32_t, uint32_t>, 5> csis_words = {
		{{0x040, 0x10ac}, {0x050, 0x10af}, {0x060, 0x10af}, {0x070, 0x10af}, {0x500, 1}}};
	for (auto [off, v] : csis_words)
		if (want("CSIS", csis_, off, ~0u, v))
			return text;
	// Only the CTRL bits under 0x2f0c00 are checked: bits 19:16 and 11 must be set, and bits 21
	// and 10 clear.
	if (want("CSIS", csis_, CTRL, 0x2f0c00, 0x0f0800))
		return text;
	for (uint32_t off : {0x004u, 0x400u, 0x41cu})
		if (want("WDMA", wdma_, off, ~0u, 0))
			return text;
	if (want("WDMA", wdma_, 0x0b0, ~0u, 1))
		return text;
	RegisterBlock &top = common_->dma_top();
	if (want("DMA top", top, 0x00, ~0u, 6) || want("DMA top", top, 0x08, 2, 2) ||
	    want("DMA top", top, 0x0c, ~0u, 0x04800480) || want("DMA top", top, 0x10, ~0u, 0) ||
	    want("DMA top", top, 0x20, 1u << 31, 0))
		return text;
	if (Sysreg *sys = common_->sysreg(); sys && id_ < Sysreg::CSIS_COUNT &&
					      want("sysreg", sys->regs(), Sysreg::CSIS_CTRL0 + 4 * id_, ~0u, 0))
		return text;
	return "";
}

bool Csis::can_lock(const Csi2LinkConfig &link, std::string &why)
{
	if (!common_) {
		why = "no PHY";
		return false;
	}
	if (common_->isolated()) {
		why = "isolated";
		return false;
	}
	Sysreg *sys = common_->sysreg();
	if (!sys || !(sys->regs().value(Sysreg::MIPI_PHY_CON) & (1u << phy_reset_bit_))) {
		why = "PHY in reset";
		return false;
	}
	uint32_t ctrl = csis_.value(CTRL), dphy = csis_.value(DPHY_CTRL);
	// CTRL bits 9:8 hold lanes minus one, and DPHY_CTRL needs bit 0 plus one enable bit per lane
	// in bits 4:1; e.g. 4 lanes need CTRL 0x300 and DPHY_CTRL 0x1f.
	unsigned lanes = ((ctrl >> 8) & 3) + 1;
	if (!(dphy & 1) || lanes != link.lanes || ((dphy >> 1) & 0xf) != (1u << link.lanes) - 1) {
		why = "lanes";
		return false;
	}
	if (std::string fault = constant_fault(link); !fault.empty()) {
		// A constants fault is reported once until the receiver is disabled, but it still blocks
		// locking on every frame.
		if (!constants_warned_)
			ctx_.checker.report(name(), "receiver enabled with " + fault);
		constants_warned_ = true;
		why = "constants";
		return false;
	}
	unsigned settle = settle_for(link.lane_mbps);
	for (unsigned n = 0; n < link.lanes; n++) {
		uint32_t off = phy_offset_ + 0x100 * (n + 1) + 0x30;
		// Each data lane's word 0x30 must hold the settle count in its low nine bits.
		if (off >= CsisCommon::PHY_SIZE || (common_->phy().value(off) & 0x1ff) != settle) {
			why = "settle";
			return false;
		}
	}
	return true;
}

void Csis::frame_start(unsigned, uint16_t, const Csi2LinkConfig &link)
{
	if (!(csis_.value(CTRL) & 1) || !clocks_on())
		return;
	std::string why;
	if (!can_lock(link, why)) {
		// The lanes never synchronise: start-of-transmission errors.
		csis_.value(INT_SRC0) |= (1u << link.lanes) - 1;
		update_lines();
		return;
	}
	// A start while the previous frame never ended sets SRC0_NO_START, and the open frame is
	// abandoned.
	if (in_frame_)
		csis_.value(INT_SRC0) |= SRC0_NO_START;
	in_frame_ = true;
	frame_starts_++;
	line_ = 0;
	wrapped_ = false;
	// The frame is written only if WDMA_CTRL is exactly 3 at frame start. The address is latched
	// here, so later writes to either register affect only the next frame.
	writing_ = wdma_.value(W_CTRL) == 3;
	addr_ = wdma_.value(W_ADDR);
	if (!writing_)
		frames_dropped_++;
	csis_.value(INT_SRC0) |= SRC0_FRAME_START;
	update_lines();
}

void Csis::long_packet(unsigned, uint8_t dt, std::span<const uint8_t> payload, uint16_t crc)
{
	if (!in_frame_)
		return;
	// The line index counts every packet in the frame, including bad ones and those on other
	// virtual channels.
	uint32_t y = line_++;
	bool bad = csi2_crc16(payload) != crc || dt != CSI2_DT_RAW10;
	if (crc_errors_) {
		crc_errors_--;
		bad = true;
	}
	if (bad) {
		csis_.value(INT_SRC0) |= SRC0_CRC;
		update_lines();
	}
	if (!writing_ || wrapped_)
		return;
	uint32_t res = csis_.value(CH0_RES);
	uint32_t height = res >> 16, width = wdma_.value(W_WIDTH);
	// Lines beyond the height in CH0_RES bits 31:16 are not written.
	if (y >= height)
		return;
	// The pixel count is the whole groups of four in the payload, capped at WDMA_WIDTH; e.g. 2400
	// bytes give 1920.
	uint32_t pixels = std::min<uint32_t>((uint32_t)(payload.size() / 5 * 4), width);
	out_.resize((size_t)pixels * 2);
	uint8_t *o = out_.data();
	uint32_t x = 0;
	const uint8_t *g = payload.data();
	for (; x + 3 < pixels; x += 4, o += 8, g += 5) {
		// four pixels to four little-endian 16-bit words in one store
		uint64_t high = (uint64_t)g[0] | (uint64_t)g[1] << 16 | (uint64_t)g[2] << 32 | (uint64_t)g[3] << 48;
		uint64_t low = g[4];
		// Each 2-bit field of the low byte moves to bit 0, 16, 32 or 48, so once high is shifted
		// left by 2, each 16-bit lane holds one pixel's high<<2 | low.
		low = (low & 3) | (low & 0xc) << 14 | (low & 0x30) << 28 | (low & 0xc0) << 42;
		uint64_t four = high << 2 | low;
		std::memcpy(o, &four, 8);
	}
	for (; x < pixels; x++, o += 2) {
		const uint8_t *g = &payload[x / 4 * 5];
		uint16_t v = (uint16_t)(g[x % 4] << 2 | ((g[4] >> (2 * (x % 4))) & 3));
		o[0] = (uint8_t)v;
		o[1] = (uint8_t)(v >> 8);
	}
	uint64_t at = (uint64_t)addr_ + (uint64_t)y * width * 2;
	// A line that would cross 4 GiB stops writing for the rest of the frame.
	if (at + out_.size() > 0x100000000ULL) {
		wrapped_ = true;
		ctx_.checker.report(name(), "WDMA address wraps past 4 GiB in line " + std::to_string(y));
		return;
	}
	if (!ctx_.memory.write(at, out_))
		ctx_.checker.report(name(), "WDMA write to unbacked address " + std::to_string(at));
}

void Csis::frame_end(unsigned, uint16_t)
{
	if (!in_frame_)
		return;
	in_frame_ = false;
	if (!writing_)
		return;
	writing_ = false;
	frames_written_++;
	if (wdma_error_) {
		wdma_error_--;
		wdma_.value(W_INT_SRC) |= W_ERROR;
	}
	// A WDMA error and frame done can both be raised for one frame; the lost knob suppresses only
	// frame done.
	if (frame_done_lost_)
		frame_done_lost_--;
	else
		wdma_.value(W_INT_SRC) |= W_FRAME_DONE;
	update_lines();
}

} // namespace vesk::hw
