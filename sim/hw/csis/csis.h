// The Exynos 9820's CSI-2 receivers: per receiver a CSIS block (the link
// layer) and a WDMA block (writes each frame to memory), and a block shared
// by all receivers with the D-PHY, DMA top and PMU isolation words; the
// system register's PHY resets come from the camera system register.
//
// CSIS: control 0x004 (bit 0 enable, bit 1 software reset, clears itself;
// bits 9:8 lanes - 1), interrupt enables 0x010 / 0x018, status 0x014 / 0x01C
// (write 1 to clear; 0x014 bit 24 frame start, bits 0-3 start-of-transmission
// errors per lane, bit 12 checksum error, bit 16 frame without its start;
// 0x01C bit 8 overflow), channel words 0x040-0x070, resolution 0x044,
// D-PHY control 0x704 (bit 0 on, bits 4:1 lane enables). WDMA: control 0x000
// (3: write the coming frame to the address in 0x010, latched at its start),
// line width 0x0A4 in pixels, interrupt enable 0x404 and status 0x408
// (write 1 to clear; bit 8 frame done, 12 / 20 / 24 errors). Both
// interrupt lines are levels: status AND enable.
//
// A frame start is taken (status bit 24) only with the isolation released,
// the PHY out of reset, the receiver and its lanes enabled, the lane count
// and lane mask equal to the link's, every lane's settle count in the band
// of the link's rate and the constant-only words of the PHY, CSIS, WDMA, DMA
// top and system register at their values (a wrong one is reported); an
// enabled receiver that cannot lock sets the lanes' error bits instead. Pixels are written as 16-bit words (value in
// bits 9:0), never past the programmed width and height.
#pragma once

#include "csi2_link.h"
#include "support/model.h"
#include "support/register_block.h"

#include <functional>
#include <vector>

namespace vesk::hw {

class Sysreg;
class CmuCam;

class CsisCommon : public Model {
public:
	// Register windows of the node: DMA top, PHY, PMU isolation.
	static constexpr uint32_t DMA_TOP_SIZE = 0x100;
	static constexpr uint32_t PHY_SIZE = 0x2000;
	static constexpr uint32_t ISO_SIZE = 0x10;

	CsisCommon(std::string name, ModelContext &ctx);
	MmioDevice *mmio(size_t reg_index) override;

	RegisterBlock &dma_top() { return dma_top_; }
	RegisterBlock &phy() { return phy_; }
	RegisterBlock &iso() { return iso_; }
	void set_sysreg(Sysreg *s) { sysreg_ = s; }
	Sysreg *sysreg() const { return sysreg_; }
	bool isolated() { return !(iso_.value(0) & 1); }

private:
	RegisterBlock dma_top_, phy_, iso_;
	Sysreg *sysreg_ = nullptr;
	bool isolation_ = true; // as the bootloader leaves it
};

class Csis : public Model, public Csi2Receiver {
public:
	static constexpr uint32_t CSIS_SIZE = 0x1000;
	static constexpr uint32_t WDMA_SIZE = 0x1000;

	// phy_reset_bit: the receiver's bit in the system register's word 0x500.
	Csis(std::string name, ModelContext &ctx, unsigned phy_reset_bit);

	MmioDevice *mmio(size_t reg_index) override;
	IrqLine *irq(size_t index) override { return index == 0 ? &csis_irq_ : index == 1 ? &dma_irq_ : nullptr; }

	// phy_offset: where this receiver's PHY window starts in the shared PHY block.
	void connect(CsisCommon *common, uint32_t phy_offset, CmuCam *cmu, std::vector<unsigned> gates);
	// The receiver's number: its word in the camera system register.
	void set_id(unsigned id) { id_ = id; }
	// A D/C combo PHY: its data lanes 0 to 2 need word 0x24 set as well.
	void set_dc_combo_phy(bool combo) { dc_combo_phy_ = combo; }

	RegisterBlock &csis() { return csis_; }
	RegisterBlock &wdma() { return wdma_; }
	IrqLine &csis_line() { return csis_irq_; }
	IrqLine &dma_line() { return dma_irq_; }

	void frame_start(unsigned vc, uint16_t frame, const Csi2LinkConfig &link) override;
	void long_packet(unsigned vc, uint8_t dt, std::span<const uint8_t> payload, uint16_t crc) override;
	void frame_end(unsigned vc, uint16_t frame) override;

	unsigned frame_starts() const { return frame_starts_; }
	unsigned frames_written() const { return frames_written_; }
	unsigned frames_dropped() const { return frames_dropped_; }
	// The settle count a lane rate needs.
	static unsigned settle_for(unsigned mbps);

private:
	void update_lines();
	bool clocks_on() const;
	bool can_lock(const Csi2LinkConfig &link, std::string &why);
	std::string constant_fault(const Csi2LinkConfig &link);
	void check_access(const char *block);

	ModelContext &ctx_;
	RegisterBlock csis_, wdma_;
	IrqLine csis_irq_, dma_irq_;
	CsisCommon *common_ = nullptr;
	CmuCam *cmu_ = nullptr;
	std::vector<unsigned> gates_;
	uint32_t phy_offset_ = 0;
	unsigned phy_reset_bit_;
	unsigned id_ = ~0u;
	bool dc_combo_phy_ = false;
	bool constants_warned_ = false;
	Clock::EventId reset_event_ = 0;

	// The frame being received.
	bool in_frame_ = false;
	bool writing_ = false;
	uint32_t addr_ = 0;
	uint32_t line_ = 0;
	bool wrapped_ = false;
	std::vector<uint8_t> out_;
	unsigned frame_starts_ = 0, frames_written_ = 0, frames_dropped_ = 0;

	// Knobs.
	uint64_t stale_status_ = 0;
	uint64_t crc_errors_ = 0;
	uint64_t frame_done_lost_ = 0;
	uint64_t wdma_error_ = 0;
	bool reset_stuck_ = false;
};

} // namespace vesk::hw
