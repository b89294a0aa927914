// The Exynos 9820 GEN2 PCIe controller in root-port mode: the DesignWare
// core's DBI space (the root port's configuration space, port logic and iATU
// viewport), the SoC's ELBI glue registers, the PHY and PCS blocks, the
// configuration window and the memory window. The endpoint is reached only
// while the link is up; every request on a dead link reads all-ones and is
// counted.
//
// The PHY locks only after its whole configuration in order: the ELBI 0x288
// reset pulse, the 128 bytes, the PCS values, PCS 0x0C, the ELBI 0x290 and
// 0x28C pulses (each level held 10 us, the last 100 us) and the PCS 0xD0
// sequence. The controller's soft reset (ELBI 0x1D0 held 20 us, entered in
// electrical idle) returns its link words ELBI 0x18, 0xF4, 0x1B8 and 0x2C8 to
// their reset values; each needs its setting again before training.
// Training (started by ELBI 0x2C = 1) completes after a few ms when all that
// holds, ELBI 0x18 was cleared after the PHY configuration, electrical idle is
// clear, PERST# was released 18 ms before, the PHY is powered (PMU 0x71C bit 0
// and the sysreg bits, through `phy_powered`), the pads are out of retention
// and the endpoint can train. A register step missing, out of order or too
// quick is reported.
#pragma once

#include "pcie_endpoint.h"

#include "support/model.h"
#include "support/register_block.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::hw {

class Exynos9820Pcie : public Model {
public:
	// "reg" order of the board node: dbi, elbi, phy, pcs, config.
	enum Reg { DBI, ELBI, PHY, PCS, CONFIG, REG_COUNT };
	static constexpr uint32_t LTSSM_L0 = 0x11;
	static constexpr uint32_t LTSSM_L2_READY = 0x15;
	static constexpr uint64_t TRAIN_NS = 3'000'000;

	Exynos9820Pcie(std::string name, ModelContext &ctx, uint64_t mem_phys, uint64_t mem_size);

	MmioDevice *mmio(size_t reg_index) override;
	IrqLine *irq(size_t index) override { return index == 0 ? &irq_ : nullptr; }
	std::vector<Window> windows() override { return {{mem_phys_, mem_size_, &mem_}}; }

	void attach_endpoint(PcieEndpoint *ep);
	// Wiring: whether PERST# is asserted, the PHY's power (PMU, sysreg) is on
	// and the FSYS1 pads (PERST#, the lanes) are held in retention.
	std::function<bool()> perst_asserted = [] { return false; };
	std::function<bool()> phy_powered = [] { return true; };
	std::function<bool()> pads_held = [] { return false; };
	// PERST# changed on the wire: asserting it drops the link.
	void wires_changed();
	// A SoC sleep: the controller, PHY and PCS lose their registers.
	void soc_power(bool on) override;

	// The test side.
	bool link_up() const { return link_up_; }
	// The PHY's configuration completed in order since its last reset pulse.
	bool phy_configured() const { return phy_configured_; }
	uint32_t ltssm() const;
	unsigned training_tries() const { return tries_; }
	// Requests that found the link down (read all-ones or dropped).
	unsigned dead_link_accesses() const { return dead_accesses_; }
	// PHY bytes written since the last reset pulse, in order.
	const std::vector<uint8_t> &phy_bytes() const { return phy_bytes_; }
	// Takes the link down as the hardware would on a link failure.
	void drop_link();
	// Full PHY configurations (128 bytes after a reset pulse) seen so far.
	unsigned phy_configurations() const { return phy_configs_; }
	// The PHY's power-down writes stopped its PLL; a full configuration restarts it.
	bool pll_stopped() const { return pll_stopped_; }
	// PME_Turn_Off messages sent on the link.
	unsigned pme_turn_offs() const { return pme_turn_offs_; }
	RegisterBlock &elbi() { return *elbi_; }
	RegisterBlock &phy() { return *phy_; }
	RegisterBlock &pcs() { return *pcs_; }
	// The root port's configuration space as the DBI holds it.
	uint32_t dbi_word(uint32_t offset) const;

	static const std::array<uint8_t, 128> &expected_phy_bytes();

private:
	struct Atu {
		uint32_t cr1 = 0, cr2 = 0, base_lo = 0, base_hi = 0, limit = 0, target_lo = 0, target_hi = 0;
	};
	class Dbi final : public MmioDevice {
	public:
		explicit Dbi(Exynos9820Pcie &pcie);
		void reset();
		uint64_t read(uint64_t offset, unsigned size) override;
		void write(uint64_t offset, uint64_t value, unsigned size) override;
		std::array<uint8_t, 0x1000> cfg{};

	private:
		Exynos9820Pcie &pcie_;
	};
	class Window final : public MmioDevice {
	public:
		Window(Exynos9820Pcie &pcie, bool config) : pcie_(pcie), config_(config) {}
		uint64_t read(uint64_t offset, unsigned size) override;
		void write(uint64_t offset, uint64_t value, unsigned size) override;

	private:
		Exynos9820Pcie &pcie_;
		bool config_;
	};

	// One PHY-side reset line pulsed 1, 0, 1; `done` orders it among the steps.
	struct Pulse {
		unsigned phase = 0;
		uint64_t done = 0;
	};
	void pulse(Pulse &p, uint32_t v, unsigned hold_us, unsigned last_hold_us);
	void settle(const char *what, unsigned us);
	void check_settled(const char *block, uint32_t offset);
	void guard_writes(std::vector<RegisterInfo> &table, const char *block);
	void soft_reset(uint32_t v);
	void finish_phy_config();
	std::string phy_config_fault() const;
	std::string training_fault() const;
	void build_elbi();
	void pme_turn_off();
	void check_power_down();
	void build_phy_pcs();
	void start_training();
	void finish_training(unsigned try_no);
	void link_down(bool report);
	void history(uint32_t state);
	void update_irq();
	bool ready_to_train() const;
	const Atu *atu_for(uint64_t phys, bool config) const;
	bool config_target(uint64_t offset, uint32_t &dev_offset);
	uint64_t mem_bus_addr(uint64_t phys) const;

	ModelContext &ctx_;
	uint64_t mem_phys_, mem_size_;
	uint64_t cfg_phys_ = 0;
	std::unique_ptr<RegisterBlock> elbi_, phy_, pcs_;
	Dbi dbi_{*this};
	Window cfg_{*this, true}, mem_{*this, false};
	std::array<Atu, 4> atu_{};
	IrqLine irq_;
	PcieEndpoint *ep_ = nullptr;
	bool intx_ = false;

	bool link_up_ = false;
	uint32_t ltssm_ = 0;
	unsigned tries_ = 0;
	uint64_t train_event_ = 0;
	unsigned dead_accesses_ = 0;
	std::vector<uint8_t> phy_bytes_;
	bool phy_reset_pulsed_ = false;
	bool phy_configured_ = false;
	// Order of the configuration steps (0: not seen since the reset pulse).
	uint64_t step_ = 0, bytes_done_ = 0, pcs_values_ = 0, pcs_0c_ = 0, phy_done_ = 0, elbi_18_ = 0;
	Pulse reset0_, reset1_, reset2_;
	unsigned d0_phase_ = 0;
	uint64_t settle_until_ = 0;
	const char *settle_what_ = "";
	unsigned settle_us_ = 0;
	bool perst_was_ = true, rushed_ = false, start_fault_ = false;
	uint64_t perst_released_at_ = 0;
	unsigned history_pos_ = 0;
	unsigned phy_configs_ = 0;
	bool pll_stopped_ = false;
	unsigned pme_turn_offs_ = 0;

	// knobs
	int64_t link_trains_on_try_ = 0;
	bool link_never_trains_ = false;
	int64_t link_drops_ms_ = 0;
	bool bootloader_link_ = false;
	int64_t ltssm_stuck_ = 0;
	bool no_pme_to_ack_ = false;
	bool no_l23_ready_ = false;

public:
	uint64_t cfg_phys() const { return cfg_phys_; }
	void set_cfg_phys(uint64_t phys) { cfg_phys_ = phys; }
};

} // namespace vesk::hw
