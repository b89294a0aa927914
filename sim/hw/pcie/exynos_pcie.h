// The Exynos 9820 GEN2 PCIe controller in root-port mode: the DesignWare
// core's DBI space (the root port's configuration space, port logic and iATU
// viewport), the SoC's ELBI glue registers, the PHY and PCS blocks, the
// configuration window and the memory window. The endpoint is reached only
// while the link is up; every request on a dead link reads all-ones and is
// counted.
//
// Training (started by ELBI 0x2C = 1) completes after a few ms when the PHY
// was configured with the expected 128 bytes after its reset pulses, the PCS
// sequence ran, the controller's soft reset is released, electrical idle is
// clear, PERST# is released, the PHY is powered (PMU 0x71C bit 0 and the
// sysreg bits, through `phy_powered`) and the endpoint can train.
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
	bool pcs_done_ = false;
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
