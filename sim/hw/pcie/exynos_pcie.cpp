/*
 * Models a PCIe root-port controller and its register windows: DBI configuration space with an ATU
 * viewport, ELBI glue registers, PHY and PCS blocks, and config and memory windows that forward
 * accesses through the outbound ATU to an attached endpoint. The PHY bring-up is checked as a
 * sequence: each required step stamps the shared increasing counter step_, and later checks
 * compare stamps to prove the order. Every register write except interrupt-status write-backs
 * first passes check_settled, which reports a write that comes inside the hold time of the last
 * step and marks the bring-up rushed. Setting the LTSSM enable starts training, which reports
 * register faults and, after TRAIN_NS, decides the outcome from the knobs, the wires and the
 * endpoint. The link state then drives the LTSSM and history registers, the link status in DBI,
 * the interrupt line and the windows, which read all ones while the link is down.
 */
#include "exynos_pcie.h"

#include <cstdio>
#include <cstring>

namespace vesk::hw {

namespace {

constexpr uint32_t ELBI_STS0 = 0x00, ELBI_STS1 = 0x04, ELBI_STS2 = 0x08;
constexpr uint32_t ELBI_EN0 = 0x0c, ELBI_EN1 = 0x10, ELBI_EN2 = 0x14;
constexpr uint32_t ELBI_L23_CTRL = 0x40;
constexpr uint32_t ELBI_LTSSM_EN = 0x2c, ELBI_PME_TURNOFF = 0x4c, ELBI_LTSSM = 0x74, ELBI_DSTATE = 0x88;
constexpr uint32_t ELBI_HISTORY = 0x138, ELBI_SOFT_RESET = 0x1d0, ELBI_HISTORY_CTRL = 0x274;
constexpr uint32_t ELBI_PHY_RESET0 = 0x288, ELBI_PHY_RESET1 = 0x28c, ELBI_PHY_RESET2 = 0x290;
// Status bits this model sets itself: PME_TO_ACK when the endpoint acknowledges turn-off,
// LINK_DOWN when a lost link is reported.
constexpr uint32_t STS0_PME_TO_ACK = 1u << 18, STS0_LINK_DOWN = 1u << 30;
constexpr uint32_t PCS_ELECIDLE = 0xec, PCS_ELECIDLE_BIT = 1u << 3;
constexpr uint32_t LTSSM_DETECT = 0x01, LTSSM_POLLING = 0x02, LTSSM_L1 = 0x14;
constexpr uint32_t DBI_RO_WR = 0x8bc, DBI_ATU_VIEWPORT = 0x900;
constexpr uint32_t RP_PCIE_CAP = 0x70;
constexpr uint32_t ELBI_RESET_CTRL = 0x18, ELBI_F4 = 0xf4, ELBI_1B8 = 0x1b8, ELBI_QCH = 0x2c8;
// Reset values that soft_reset restores in ELBI 0x18 and 0x2c8; training needs every bit of
// QCH_RESET cleared from 0x2c8.
constexpr uint32_t RESET_CTRL_RESET = 0x2, QCH_RESET = 0xfff;
constexpr uint32_t PCS_0C = 0x0c, PCS_0C_RESET = 0x2, PCS_D0 = 0xd0;
// Training must start at least 18 ms after PERST# is released; training_fault checks this.
constexpr uint64_t PERST_TO_TRAINING_NS = 18'000'000;

// The PHY configuration the SoC's PHY needs to lock and train, byte i at 4 * i.
constexpr std::array<uint8_t, 128> PHY_BYTES = {
	0x01, 0xE1, 0x05, 0x00, 0x88, 0x88, 0x88, 0x0C, 0x61, 0x45, 0x65, 0x24, 0x33, 0x18, 0xE3, 0xFC,
	0xD8, 0x05, 0xE6, 0x80, 0x00, 0x00, 0x00, 0x00, 0x60, 0x11, 0x00, 0xA0, 0x05, 0x04, 0x18, 0x88,
	0xC0, 0xFF, 0x9B, 0x52, 0x22, 0x30, 0x4F, 0xDC, 0x40, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x80,
	0x31, 0x40, 0x37, 0x99, 0x85, 0x00, 0xC0, 0xFF, 0xFF, 0x3F, 0x8C, 0xC8, 0x02, 0x01, 0x88, 0x80,
	0x06, 0x90, 0x6C, 0x66, 0x09, 0x61, 0x42, 0x44, 0xC6, 0x50, 0x0A, 0x33, 0x58, 0xE7, 0x20, 0x22,
	0x80, 0x38, 0x05, 0x85, 0x00, 0x00, 0x00, 0x7E, 0x00, 0x00, 0x55, 0x15, 0xAC, 0xAA, 0x3E, 0x00,
	0x00, 0x00, 0x20, 0x3F, 0x00, 0x03, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x05, 0x85, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Size in bytes to an all-ones mask: 1 gives 0xff and 2 gives 0xffff, while 4 or more gives 32
// ones, so callers handle 8-byte reads themselves.
uint32_t all_ones(unsigned size)
{
	return size >= 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
}

// Zero-padded hex with a 0x prefix, e.g. hex(0x15c) is "0x15c" and hex(5, 2) is "0x05".
std::string hex(uint32_t v, int width = 3)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "0x%0*x", width, v);
	return buf;
}

} // namespace

const std::array<uint8_t, 128> &Exynos9820Pcie::expected_phy_bytes()
{
	return PHY_BYTES;
}

Exynos9820Pcie::Dbi::Dbi(Exynos9820Pcie &pcie) : pcie_(pcie)
{
	reset();
}

void Exynos9820Pcie::Dbi::reset()
{
	cfg.fill(0);
	// Copies the low n bytes of v into the configuration bytes at the given offset.
	auto put = [this](uint32_t at, uint32_t v, unsigned n) { memcpy(&cfg[at], &v, n); };
	put(0x00, 0xecec144d, 4);    // Samsung root port
	put(0x08, 0x06040001, 4);    // PCI-to-PCI bridge
	put(0x0e, 0x01, 1);          // type 1 header
	put(0x06, 0x0010, 2);        // capability list
	put(0x34, 0x40, 1);
	put(0x40, 0x7001 | 0, 2);    // PM, next 0x70
	put(0x42, 0x0003, 2);
	put(RP_PCIE_CAP, 0x0010, 2); // PCIe, last
	put(RP_PCIE_CAP + 2, 0x0042, 2);
	put(RP_PCIE_CAP + 0x0c, 0x00000012, 4); // link cap: Gen2 x1
}

uint64_t Exynos9820Pcie::Dbi::read(uint64_t offset, unsigned size)
{
	// Aligned 4-byte accesses to 0x900-0x91f reach the ATU region chosen by the viewport word at
	// 0x900, masked to four regions. Other sizes, and offsets that are not multiples of 4, fall
	// through to the plain bytes.
	if (offset >= DBI_ATU_VIEWPORT && offset < DBI_ATU_VIEWPORT + 0x20 && size == 4) {
		uint32_t idx = 0;
		memcpy(&idx, &cfg[DBI_ATU_VIEWPORT], 4);
		const Atu &a = pcie_.atu_[idx & 3];
		switch (offset - DBI_ATU_VIEWPORT) {
		case 0x00: return idx;
		case 0x04: return a.cr1;
		case 0x08: return a.cr2;
		case 0x0c: return a.base_lo;
		case 0x10: return a.base_hi;
		case 0x14: return a.limit;
		case 0x18: return a.target_lo;
		case 0x1c: return a.target_hi;
		}
	}
	// Reads past the configuration bytes return all ones.
	if (offset + size > cfg.size())
		return all_ones(size);
	uint64_t v = 0;
	memcpy(&v, &cfg[offset], size);
	// Link status follows the link, whatever access covers it.
	constexpr uint32_t LNKSTA = RP_PCIE_CAP + 0x12;
	// Only an access covering both link-status bytes gets the live value; a 1-byte read of either
	// byte sees the stored zero. A 4-byte read at 0x80 puts width << 4 | speed at bit 16, and gets
	// 0 there while the link is down.
	if (offset <= LNKSTA && offset + size >= LNKSTA + 2) {
		uint64_t sta = pcie_.link_up_ && pcie_.ep_ ? (pcie_.ep_->link_width() << 4) | pcie_.ep_->link_speed() : 0;
		unsigned shift = 8 * (unsigned)(LNKSTA - offset);
		v = (v & ~(0xffffull << shift)) | (sta << shift);
	}
	return v;
}

void Exynos9820Pcie::Dbi::write(uint64_t offset, uint64_t value, unsigned size)
{
	if (offset >= DBI_ATU_VIEWPORT && offset < DBI_ATU_VIEWPORT + 0x20 && size == 4) {
		uint32_t idx = 0;
		memcpy(&idx, &cfg[DBI_ATU_VIEWPORT], 4);
		Atu &a = pcie_.atu_[idx & 3];
		uint32_t v = (uint32_t)value;
		switch (offset - DBI_ATU_VIEWPORT) {
		// Only the viewport index is stored in the configuration bytes; the other offsets go to
		// the selected ATU region. Unaligned offsets in this range are dropped.
		case 0x00: memcpy(&cfg[DBI_ATU_VIEWPORT], &v, 4); break;
		case 0x04: a.cr1 = v; break;
		case 0x08: a.cr2 = v; break;
		case 0x0c: a.base_lo = v; break;
		case 0x10: a.base_hi = v; break;
		case 0x14: a.limit = v; break;
		case 0x18: a.target_lo = v; break;
		case 0x1c: a.target_hi = v; break;
		}
		return;
	}
	if (offset + size > cfg.size())
		return;
	// Bit 0 of the byte at DBI_RO_WR unlocks the identity bytes and 0x10-0x17 for writes; while it
	// is clear, those bytes keep their reset values and the other bytes of the same access are
	// still written.
	bool ro_wr = cfg[DBI_RO_WR] & 1;
	for (unsigned i = 0; i < size; i++) {
		uint64_t at = offset + i;
		/* ids, class and header type are read-only unless DBI_RO_WR_EN */
		if (!ro_wr && (at < 0x04 || (at >= 0x08 && at < 0x0c) || at == 0x0e))
			continue;
		if (!ro_wr && at >= 0x10 && at < 0x18)
			continue; /* the root port has no BARs to size */
		cfg[at] = (uint8_t)(value >> (8 * i));
	}
}

// Raw stored bytes, without the ATU redirect or the live link status that Dbi::read applies.
uint32_t Exynos9820Pcie::dbi_word(uint32_t offset) const
{
	uint32_t v = 0;
	memcpy(&v, &dbi_.cfg[offset], 4);
	return v;
}

Exynos9820Pcie::Exynos9820Pcie(std::string name, ModelContext &ctx, uint64_t mem_phys, uint64_t mem_size)
	: Model(std::move(name)), ctx_(ctx), mem_phys_(mem_phys), mem_size_(mem_size)
{
	// The ELBI block is built first, so the bootloader_link callback below finds the LTSSM enable
	// register.
	build_elbi();
	build_phy_pcs();
	knobs().define("link_trains_on_try", &link_trains_on_try_,
		       "training fails until this try (0: the first one trains)");
	knobs().define("link_never_trains", &link_never_trains_, "training never reaches L0");
	knobs().define("ltssm_stuck", &ltssm_stuck_,
		       "training stops in this LTSSM state instead of L0 (0: it does not)");
	knobs().define("link_drops", &link_drops_ms_,
		       "a trained link drops after this many ms (0: it stays)");
	knobs().define("no_pme_to_ack", &no_pme_to_ack_, "the endpoint never answers PME_Turn_Off");
	knobs().define("no_l23_ready", &no_l23_ready_, "the link never reaches L2/L3 ready");
	knobs().define("bootloader_link", &bootloader_link_,
		       "the bootloader left the PHY powered and the LTSSM enabled",
		       [this] {
			       // Sets the stored enable bit and the DETECT state only; this callback does not
			       // call start_training.
			       if (bootloader_link_) {
				       elbi_->value(ELBI_LTSSM_EN) = 1;
				       ltssm_ = LTSSM_DETECT;
			       }
		       });
}

MmioDevice *Exynos9820Pcie::mmio(size_t reg_index)
{
	switch (reg_index) {
	case DBI: return &dbi_;
	case ELBI: return elbi_.get();
	case PHY: return phy_.get();
	case PCS: return pcs_.get();
	case CONFIG: return &cfg_;
	}
	// Register indexes that name no block give no device.
	return nullptr;
}

void Exynos9820Pcie::attach_endpoint(PcieEndpoint *ep)
{
	ep_ = ep;
	// The INTx level is latched even while the link is down; update_irq passes it to the line only
	// once the link is up. ep must not be null.
	ep_->intx = [this](bool level) {
		intx_ = level;
		update_irq();
	};
}

// The stored state stays L0, so the endpoint going back to D0 shows L0 again without any event.
uint32_t Exynos9820Pcie::ltssm() const
{
	// An endpoint in D3hot takes the link to L1; it comes back with D0.
	if (link_up_ && ltssm_ == LTSSM_L0 && ep_ && ep_->dstate() == 3)
		return LTSSM_L1;
	return ltssm_;
}

void Exynos9820Pcie::wires_changed()
{
	bool perst = perst_asserted();
	// Only the asserted-to-released edge records a time, which training_fault measures the 18 ms
	// from.
	if (perst_was_ && !perst)
		perst_released_at_ = ctx_.clock.now_ns();
	perst_was_ = perst;
	// PERST# asserted on a live link drops it and sets the LINK_DOWN status.
	if (link_up_ && perst)
		link_down(true);
}

void Exynos9820Pcie::soc_power(bool on)
{
	if (on)
		return;
	// Only power-off acts. The link goes down without a LINK_DOWN report, then every block and all
	// bring-up state is reset. The try, PHY-configuration, PME turn-off and dead-access counters
	// are left as they are, so they count across power cycles.
	link_down(false);
	elbi_->reset();
	phy_->reset();
	pcs_->reset();
	dbi_.reset();
	atu_ = {};
	ltssm_ = 0;
	history_pos_ = 0;
	phy_bytes_.clear();
	phy_reset_pulsed_ = phy_configured_ = pll_stopped_ = false;
	step_ = bytes_done_ = pcs_values_ = pcs_0c_ = phy_done_ = elbi_18_ = 0;
	reset0_ = reset1_ = reset2_ = {};
	d0_phase_ = 0;
	settle_until_ = 0;
	rushed_ = start_fault_ = false;
	update_irq();
}

void Exynos9820Pcie::pme_turn_off()
{
	pme_turn_offs_++;
	// Every request is counted; the acknowledgement needs a live link, an endpoint that accepts
	// the message and the no_pme_to_ack knob off.
	if (!link_up_ || !ep_ || no_pme_to_ack_ || !ep_->pme_turn_off())
		return;
	elbi_->value(ELBI_STS0) |= STS0_PME_TO_ACK;
	/* the port enters L2/L3 ready only when told to (0x40) */
	if ((elbi_->value(ELBI_L23_CTRL) & 1) && !no_l23_ready_)
		ltssm_ = LTSSM_L2_READY;
	update_irq();
}

// PHY 0x15C = 0xFE, PHY 0x080 = 0xC1, PCS 0x100 bit 6, PCS 0x104 bit 7: the
// PHY's power-down; its PLL stays off until the PHY is configured again.
void Exynos9820Pcie::check_power_down()
{
	// Runs after every PHY write and every write to PCS 0xf8, 0x100 or 0x104, so whichever of the
	// four values is written last triggers the power-down. finish_phy_config must then run again
	// before training.
	if (phy_->value(0x15c) == 0xfe && phy_->value(0x080) == 0xc1 && (pcs_->value(0x100) & 0x40) &&
	    (pcs_->value(0x104) & 0x80)) {
		pll_stopped_ = true;
		phy_configured_ = false;
		if (link_up_)
			link_down(true);
	}
}

void Exynos9820Pcie::build_elbi()
{
	std::vector<RegisterInfo> t;
	auto plain = [&](uint32_t off) { t.push_back({.name = "elbi", .offset = off}); };
	// Status registers are write-one-to-clear, so guard_writes exempts them from the hold check.
	for (uint32_t off : {ELBI_STS0, ELBI_STS1, ELBI_STS2})
		t.push_back({.name = "status", .offset = off, .w1c = 0xffffffff,
			     .post_write = [this](Register &, uint32_t) { update_irq(); }});
	for (uint32_t off : {ELBI_EN0, ELBI_EN1, ELBI_EN2})
		t.push_back({.name = "enable", .offset = off,
			     .post_write = [this](Register &, uint32_t) { update_irq(); }});
	for (uint32_t off : {0x34u, 0x38u, ELBI_L23_CTRL, ELBI_F4, ELBI_1B8, 0x2f0u})
		plain(off);
	t.push_back({.name = "qch", .offset = ELBI_QCH, .reset = QCH_RESET});
	t.push_back({.name = "reset_ctrl", .offset = ELBI_RESET_CTRL, .reset = RESET_CTRL_RESET,
		     .post_write = [this](Register &, uint32_t v) {
			     // Clearing bit 1 only counts after the PHY configuration; the stamp must be later
			     // than phy_done_, or training_fault reports it.
			     if (!(v & RESET_CTRL_RESET) && phy_done_)
				     elbi_18_ = ++step_;
		     }});
	t.push_back({.name = "ltssm_en", .offset = ELBI_LTSSM_EN,
		     .post_write = [this](Register &, uint32_t v) {
			     // Writing 1 (re)starts training; writing 0 takes the link down without setting
			     // the LINK_DOWN status.
			     if (v & 1)
				     start_training();
			     else
				     link_down(false);
		     }});
	t.push_back({.name = "pme_turn_off", .offset = ELBI_PME_TURNOFF,
		     .post_write = [this](Register &, uint32_t v) {
			     if (v & 1)
				     pme_turn_off();
		     }});
	t.push_back({.name = "ltssm", .offset = ELBI_LTSSM, .ro = 0xffffffff,
		     .post_read = [this](Register &, uint32_t) { return ltssm(); }});
	t.push_back({.name = "dstate", .offset = ELBI_DSTATE, .ro = 0xffffffff,
		     .post_read = [this](Register &, uint32_t) {
			     return link_up_ && ep_ ? ep_->dstate() & 7 : 0u;
		     }});
	// 32 read-only history slots, filled by history() in order.
	for (uint32_t i = 0; i < 32; i++)
		t.push_back({.name = "history", .offset = ELBI_HISTORY + 4 * i, .ro = 0xffffffff});
	t.push_back({.name = "soft_reset", .offset = ELBI_SOFT_RESET,
		     .post_write = [this](Register &, uint32_t v) { soft_reset(v); }});
	t.push_back({.name = "history_ctrl", .offset = ELBI_HISTORY_CTRL,
		     .post_write = [this](Register &, uint32_t v) {
			     // Only writing 0 clears the slots and rewinds the position; other values are just
			     // stored.
			     if (v == 0) {
				     for (uint32_t i = 0; i < 32; i++)
					     elbi_->value(ELBI_HISTORY + 4 * i) = 0;
				     history_pos_ = 0;
			     }
		     }});
	t.push_back({.name = "phy_reset0", .offset = ELBI_PHY_RESET0,
		     .post_write = [this](Register &, uint32_t v) {
			     // Writing 0 restarts the bring-up bookkeeping, including the rushed flag, which
			     // nothing else clears. step_ keeps counting, so stamps from the new round are
			     // still later than anything before them.
			     if (!v) {
				     /* the pulse restarts the PHY's configuration */
				     phy_bytes_.clear();
				     phy_reset_pulsed_ = phy_configured_ = false;
				     bytes_done_ = pcs_values_ = pcs_0c_ = phy_done_ = elbi_18_ = 0;
				     reset1_.done = reset2_.done = 0;
				     rushed_ = false;
				     d0_phase_ = 0;
			     }
			     pulse(reset0_, v, 10, 10);
			     phy_reset_pulsed_ = reset0_.done != 0;
		     }});
	t.push_back({.name = "phy_reset1", .offset = ELBI_PHY_RESET1,
		     .post_write = [this](Register &, uint32_t v) { pulse(reset1_, v, 10, 100); }});
	t.push_back({.name = "phy_reset2", .offset = ELBI_PHY_RESET2,
		     .post_write = [this](Register &, uint32_t v) { pulse(reset2_, v, 10, 10); }});
	// Wraps the hooks after the table is complete, so each non-W1C entry gets the hold check.
	guard_writes(t, "ELBI");
	elbi_ = std::make_unique<RegisterBlock>("pcie-elbi", 0x1000, std::move(t), &ctx_.checker);
	elbi_->unknown_reads_zero = true;
}

void Exynos9820Pcie::build_phy_pcs()
{
	std::vector<RegisterInfo> t;
	// Each PHY write appends its low byte in write order, whatever its offset, so writing 0x004
	// before 0x000 puts that byte at index 0. The bytes count only when the 128th write comes
	// after a reset pulse, and later writes do not restamp them.
	for (uint32_t i = 0; i < 128; i++)
		t.push_back({.name = "phy", .offset = 4 * i,
			     .post_write = [this](Register &, uint32_t v) {
				     phy_bytes_.push_back((uint8_t)v);
				     if (phy_reset_pulsed_ && phy_bytes_.size() == 128) {
					     phy_configs_++;
					     bytes_done_ = ++step_;
				     }
				     check_power_down();
			     }});
	guard_writes(t, "PHY");
	phy_ = std::make_unique<RegisterBlock>("pcie-phy", 0x200, std::move(t), &ctx_.checker);
	std::vector<RegisterInfo> p;
	p.push_back({.name = "pcs_0c", .offset = PCS_0C, .reset = PCS_0C_RESET,
		     .post_write = [this](Register &, uint32_t v) {
			     // Needs bit 1 clear and bit 4 set after the PHY bytes; phy_config_fault also
			     // wants this after the PCS values.
			     if (!(v & 0x2) && (v & 0x10) && bytes_done_)
				     pcs_0c_ = ++step_;
		     }});
	p.push_back({.name = "pcs_d0", .offset = PCS_D0,
		     .post_write = [this](Register &, uint32_t v) {
			     /* bits 7:6 go 11b, (20 us) 10b, 00b */
			     unsigned bits = (v >> 6) & 3;
			     // The 10b write must come at least 20 us after 11b, which the hold check
			     // enforces. 10b from any phase but 1 resets the sequence, and only 00b after 10b
			     // finishes the PHY configuration.
			     if (bits == 3) {
				     d0_phase_ = 1;
				     settle("PCS 0xd0 bits 7:6 at 11b", 20);
			     } else if (bits == 2) {
				     d0_phase_ = d0_phase_ == 1 ? 2 : 0;
			     } else if (bits == 0 && d0_phase_ == 2) {
				     d0_phase_ = 0;
				     finish_phy_config();
			     }
		     }});
	p.push_back({.name = "elecidle", .offset = PCS_ELECIDLE});
	for (uint32_t off : {0xf8u, 0x100u, 0x104u})
		p.push_back({.name = "pcs", .offset = off,
			     .post_write = [this](Register &, uint32_t) {
				     // The three values are checked whenever any of them is written, so they may
				     // come in any order, as long as the last lands after the PHY bytes.
				     if (pcs_->value(0xf8) == 0x70 && pcs_->value(0x100) == 0x87 &&
					 pcs_->value(0x104) == 0x50 && bytes_done_)
					     pcs_values_ = ++step_;
				     check_power_down();
			     }});
	guard_writes(p, "PCS");
	pcs_ = std::make_unique<RegisterBlock>("pcie-pcs", 0x200, std::move(p), &ctx_.checker);
	pcs_->unknown_reads_zero = true;
}

void Exynos9820Pcie::pulse(Pulse &p, uint32_t v, unsigned hold_us, unsigned last_hold_us)
{
	// Per-line state machine: 1 then 0 then 1 completes a pulse, stamping done and arming
	// last_hold_us. Any other value returns to phase 0. Every step, even a wrong one, arms a hold
	// of hold_us.
	if (v == 1 && p.phase == 2) {
		p.phase = 0;
		p.done = ++step_;
		settle("a PHY reset line's release", last_hold_us);
		return;
	}
	p.phase = v == 1 ? 1 : (v == 0 && p.phase == 1 ? 2 : 0);
	settle("a PHY reset line's step", hold_us);
}

void Exynos9820Pcie::settle(const char *what, unsigned us)
{
	// Only one hold is pending at a time; a new step replaces the previous one.
	settle_until_ = ctx_.clock.now_ns() + us * 1000ull;
	settle_what_ = what;
	settle_us_ = us;
}

// A write that comes before the previous step had its time.
void Exynos9820Pcie::check_settled(const char *block, uint32_t offset)
{
	uint64_t now = ctx_.clock.now_ns();
	if (now >= settle_until_)
		return;
	// Time since the hold began. A 20 us hold armed at t = 1000 us and a write at 1005 us reports
	// "written 5 us after ... (needs 20 us)".
	uint64_t since = now - (settle_until_ - settle_us_ * 1000ull);
	ctx_.checker.report(name(), std::string(block) + " " + hex(offset) + " written " + std::to_string(since / 1000) +
					    " us after " + settle_what_ + " (needs " + std::to_string(settle_us_) + " us)");
	// Cleared so one early write is reported once; rushed_ then blocks finish_phy_config and
	// ready_to_train until ELBI 0x288 is written with 0.
	settle_until_ = 0;
	rushed_ = true; // the step did not take: no lock, no link until it is done again
}

// Every write but the interrupt status write-backs waits for the last step's time.
void Exynos9820Pcie::guard_writes(std::vector<RegisterInfo> &table, const char *block)
{
	for (auto &r : table) {
		if (r.w1c)
			continue;
		uint32_t off = r.offset;
		auto inner = std::move(r.pre_write);
		// The check runs before any earlier pre_write hook, whose result still decides the stored
		// value.
		r.pre_write = [this, block, off, inner](Register &reg, uint32_t v) {
			check_settled(block, off);
			return inner ? inner(reg, v) : v;
		};
	}
}

void Exynos9820Pcie::soft_reset(uint32_t v)
{
	// Writing 0 holds the controller in reset: four ELBI registers return to their reset values
	// and the ELBI 0x18 stamp is dropped, so bit 1 must be cleared again. training_fault wants 1
	// here.
	if (v == 0) {
		if (!(pcs_->value(PCS_ELECIDLE) & PCS_ELECIDLE_BIT))
			ctx_.checker.report(name(), "controller reset outside electrical idle (PCS 0xec bit 3 clear)");
		for (uint32_t off : {ELBI_RESET_CTRL, ELBI_F4, ELBI_1B8, ELBI_QCH})
			elbi_->value(off) = elbi_->reg(off).info.reset;
		elbi_18_ = 0;
		settle("the controller's soft reset", 20);
	}
}

void Exynos9820Pcie::finish_phy_config()
{
	// A rushed sequence ends with no configuration and no report beyond the earlier timing report.
	if (rushed_)
		return;
	std::string fault = phy_config_fault();
	if (!fault.empty()) {
		ctx_.checker.report(name(), "PHY configured " + fault);
		return;
	}
	phy_configured_ = true;
	phy_done_ = ++step_;
	// The stamp is what ELBI 0x18 must be cleared after, and a fresh configuration restarts a PLL
	// stopped by power-down.
	pll_stopped_ = false;
}

std::string Exynos9820Pcie::phy_config_fault() const
{
	// The order checks compare stamps: PHY bytes < PCS values < PCS 0x0c < 0x290 pulse < 0x28c
	// pulse. Writing PCS 0x0c before the PCS values leaves pcs_0c_ at or below pcs_values_, which
	// is reported.
	if (!phy_reset_pulsed_)
		return "without the ELBI 0x288 reset pulse";
	if (phy_bytes_.size() != PHY_BYTES.size())
		return "with " + std::to_string(phy_bytes_.size()) + " PHY bytes, not 128";
	for (size_t i = 0; i < PHY_BYTES.size(); i++)
		if (phy_bytes_[i] != PHY_BYTES[i])
			return "with PHY " + hex((uint32_t)(4 * i)) + " = " + hex(phy_bytes_[i], 2) + ", not " +
			       hex(PHY_BYTES[i], 2);
	if (pcs_values_ <= bytes_done_)
		return "without PCS 0xf8, 0x100, 0x104 = 0x70, 0x87, 0x50 after the PHY bytes";
	if (pcs_0c_ <= pcs_values_)
		return "without PCS 0x0c bit 4 set and bit 1 clear after the PCS values";
	if (reset2_.done <= pcs_0c_)
		return "without the ELBI 0x290 pulse after PCS 0x0c";
	if (reset1_.done <= reset2_.done)
		return "without the ELBI 0x28c pulse after ELBI 0x290";
	return "";
}

// The register side of training; the wires and the endpoint fail it silently.
std::string Exynos9820Pcie::training_fault() const
{
	// These faults are reported at the start of training, which then still runs and fails through
	// start_fault_.
	if (!phy_configured_ || pll_stopped_)
		return "an unconfigured PHY";
	if (elbi_->value(ELBI_SOFT_RESET) != 1)
		return "the controller in reset";
	if ((elbi_->value(ELBI_F4) & 0x11) != 0x11)
		return "ELBI 0xf4 = " + hex(elbi_->value(ELBI_F4), 8);
	if (elbi_->value(ELBI_1B8) != 2)
		return "ELBI 0x1b8 = " + hex(elbi_->value(ELBI_1B8), 8);
	if (elbi_->value(ELBI_QCH) & QCH_RESET)
		return "ELBI 0x2c8 = " + hex(elbi_->value(ELBI_QCH), 8);
	if (elbi_18_ <= phy_done_)
		return "ELBI 0x18 bit 1 not cleared after the PHY configuration";
	if (pcs_->value(PCS_ELECIDLE) & PCS_ELECIDLE_BIT)
		return "electrical idle held (PCS 0xec bit 3)";
	// Checked only while PERST# is released; a release 5 ms earlier reports "PERST# released only
	// 5000 us before".
	if (!perst_asserted() && ctx_.clock.now_ns() - perst_released_at_ < PERST_TO_TRAINING_NS)
		return "PERST# released only " + std::to_string((ctx_.clock.now_ns() - perst_released_at_) / 1000) +
		       " us before";
	return "";
}

bool Exynos9820Pcie::ready_to_train() const
{
	// Adds the wire and endpoint conditions, which make training fail without any report.
	return !start_fault_ && !rushed_ && phy_powered() && !pads_held() && !perst_asserted() && ep_ &&
	       ep_->link_capable();
}

void Exynos9820Pcie::start_training()
{
	std::string fault = training_fault();
	start_fault_ = !fault.empty();
	if (start_fault_)
		ctx_.checker.report(name(), "training started with " + fault);
	// try_no is captured, so link_trains_on_try_ = 2 sends tries 0 and 1 to POLLING and lets try 2
	// train. A pending training event is replaced, so only the latest start decides.
	unsigned try_no = tries_++;
	ltssm_ = LTSSM_DETECT;
	history(ltssm_);
	if (train_event_)
		ctx_.clock.cancel(train_event_);
	train_event_ = ctx_.clock.schedule_in(TRAIN_NS, [this, try_no] {
		train_event_ = 0;
		finish_training(try_no);
	});
}

void Exynos9820Pcie::finish_training(unsigned try_no)
{
	// An enable cleared while training was under way leaves the state as link_down set it.
	if (!(elbi_->value(ELBI_LTSSM_EN) & 1))
		return;
	if (link_never_trains_ || (int64_t)try_no < link_trains_on_try_ || !ready_to_train()) {
		ltssm_ = LTSSM_POLLING;
		history(ltssm_);
		return;
	}
	if (ltssm_stuck_ > 0) {
		/* the link partner got this far and no further */
		ltssm_ = (uint32_t)ltssm_stuck_ & 0x1f;
		history(ltssm_);
		return;
	}
	ltssm_ = LTSSM_L0;
	link_up_ = true;
	history(ltssm_);
	update_irq(); /* an INTx message pending at the endpoint now gets through */
	// drop_link checks link_up_, so a timer that fires after the link already went down does
	// nothing.
	if (link_drops_ms_ > 0)
		ctx_.clock.schedule_in((uint64_t)link_drops_ms_ * 1'000'000, [this] { drop_link(); });
}

void Exynos9820Pcie::drop_link()
{
	if (!link_up_)
		return;
	link_down(true);
	// Unlike link_down, which leaves 0, a dropped link reads DETECT afterwards.
	ltssm_ = LTSSM_DETECT;
}

void Exynos9820Pcie::link_down(bool report)
{
	// A pending training outcome is cancelled whether or not the link was up.
	if (train_event_) {
		ctx_.clock.cancel(train_event_);
		train_event_ = 0;
	}
	bool was_up = link_up_;
	link_up_ = false;
	ltssm_ = 0;
	// Only a live link logs history, tells the endpoint and raises the status, so repeated calls
	// are quiet.
	if (was_up) {
		history(ltssm_);
		if (ep_)
			ep_->link_lost();
		if (report)
			elbi_->value(ELBI_STS0) |= STS0_LINK_DOWN;
		update_irq();
	}
}

void Exynos9820Pcie::history(uint32_t state)
{
	// Only the first 32 transitions are kept, until history_ctrl is written with 0. Each entry
	// holds the state in bits 21:16 and the D-state in bits 10:8; DETECT with the link down gives
	// 0x00010000.
	if (history_pos_ >= 32)
		return;
	uint32_t d = link_up_ && ep_ ? ep_->dstate() & 7 : 0;
	elbi_->value(ELBI_HISTORY + 4 * history_pos_++) = (state & 0x3f) << 16 | d << 8;
}

void Exynos9820Pcie::update_irq()
{
	// Does nothing until the ELBI block exists, since the level is read from its registers.
	if (!elbi_)
		return;
	bool glue = (elbi_->value(ELBI_STS0) & elbi_->value(ELBI_EN0)) ||
		    (elbi_->value(ELBI_STS1) & elbi_->value(ELBI_EN1)) ||
		    (elbi_->value(ELBI_STS2) & elbi_->value(ELBI_EN2));
	// Any status bit enabled in its matching enable register raises the line, as does INTx, but
	// INTx only while the link is up.
	irq_.set_level(glue || (intx_ && link_up_));
}

const Exynos9820Pcie::Atu *Exynos9820Pcie::atu_for(uint64_t phys, bool config) const
{
	// A region needs cr2 bit 31. Types 4 and 5 are treated as config regions and all others as
	// memory. The limit shares the base's upper 32 bits, and the first matching region of the four
	// wins.
	for (const Atu &a : atu_) {
		if (!(a.cr2 & (1u << 31)))
			continue;
		uint32_t type = a.cr1 & 0x1f;
		if (config != (type == 4 || type == 5))
			continue;
		uint64_t base = (uint64_t)a.base_hi << 32 | a.base_lo;
		uint64_t limit = (uint64_t)a.base_hi << 32 | a.limit;
		if (phys >= base && phys <= limit)
			return &a;
	}
	return nullptr;
}

bool Exynos9820Pcie::config_target(uint64_t offset, uint32_t &dev_offset)
{
	const Atu *a = atu_for(cfg_phys_ + offset, true);
	if (!a || !link_up_ || !ep_)
		return false;
	uint64_t base = (uint64_t)a->base_hi << 32 | a->base_lo;
	uint32_t target = a->target_lo;
	uint32_t bus = target >> 24, devfn = (target >> 16) & 0xff;
	uint32_t secondary = dbi_.cfg[0x19];
	// Only device 0 on the bus named by DBI byte 0x19 is reached. target_lo 0x01000000 means bus
	// 1, devfn 0, and matches when that byte is 1.
	if (bus != secondary || devfn != 0)
		return false;
	dev_offset = (uint32_t)(cfg_phys_ + offset - base);
	return dev_offset < 0x1000;
}

uint64_t Exynos9820Pcie::mem_bus_addr(uint64_t phys) const
{
	const Atu *a = atu_for(phys, false);
	if (!a)
		return ~0ull;
	uint64_t base = (uint64_t)a->base_hi << 32 | a->base_lo;
	uint64_t target = (uint64_t)a->target_hi << 32 | a->target_lo;
	// Base 0x40000000, target 0 and phys 0x40001000 give bus address 0x1000; ~0 means no region
	// matched.
	return phys - base + target;
}

uint64_t Exynos9820Pcie::Window::read(uint64_t offset, unsigned size)
{
	if (config_) {
		uint32_t at = 0;
		if (!pcie_.config_target(offset, at)) {
			// Counted as dead only while the link is down; an ATU miss on a live link just reads
			// all ones.
			pcie_.dead_accesses_ += !pcie_.link_up_;
			return all_ones(size);
		}
		uint32_t word = pcie_.ep_->cfg_read(at & ~3u);
		// Reads the aligned dword and extracts the field: a 2-byte read at 0x06 takes dword 0x04,
		// shifts it right by 16 and masks it to 0xffff.
		return (word >> (8 * (at & 3))) & all_ones(size);
	}
	uint64_t bus = pcie_.mem_bus_addr(pcie_.mem_phys_ + offset);
	uint64_t v = 0;
	if (!pcie_.link_up_ || !pcie_.ep_ || bus == ~0ull || !pcie_.ep_->mem_read(bus, size, v)) {
		pcie_.dead_accesses_ += !pcie_.link_up_;
		// A failed 8-byte read returns all 64 ones; smaller ones use all_ones.
		return size >= 8 ? ~0ull : all_ones(size);
	}
	return v;
}

void Exynos9820Pcie::Window::write(uint64_t offset, uint64_t value, unsigned size)
{
	if (config_) {
		uint32_t at = 0;
		if (!pcie_.config_target(offset, at)) {
			pcie_.dead_accesses_ += !pcie_.link_up_;
			return;
		}
		uint32_t shift = 8 * (at & 3);
		// Byte enables for the aligned dword: a 2-byte write at 0x06 shifts the value by 16 and
		// uses mask 0b11 << 2 = 0xc.
		uint32_t mask = ((size >= 4 ? 0xfu : (1u << size) - 1) << (at & 3)) & 0xf;
		pcie_.ep_->cfg_write(at & ~3u, (uint32_t)(value << shift), mask);
		return;
	}
	uint64_t bus = pcie_.mem_bus_addr(pcie_.mem_phys_ + offset);
	// Memory writes that fail are dropped and counted as dead only while the link is down.
	if (!pcie_.link_up_ || !pcie_.ep_ || bus == ~0ull || !pcie_.ep_->mem_write(bus, value, size))
		pcie_.dead_accesses_ += !pcie_.link_up_;
}

} // namespace vesk::hw
