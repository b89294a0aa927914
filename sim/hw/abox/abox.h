// The ABOX audio block with its clock unit CMU_AUD: IP index once clocked,
// the SYSPOWER handshake, RDMA/WDMA engines moving samples between memory
// and the serial ports at the ports' frame rates, and the ports UAIF0 and
// UAIF1 clocking their buses from the CMU_AUD dividers.
//
// With its DSP: the SRAM (which the engines address at 0x18D00000), the
// 26 MHz TIMER, SYSREG MISC_CON, the DSP's program counter at SFR 0x507C, the
// ABOX GIC and the DSP firmware peer (calliope.h). Every other bus-master
// access goes through the memory the machine gives the block (SysMMU_AUD on
// the handset).
//
// Register windows in the order of the node's "reg": 0 "sfr", 1 "cmu",
// 2 "sram", 3 "timer", 4 "sysreg", 5 "gicd", 6 "gicc". Interrupt 0: the
// ABOX GIC's line to the AP.
#pragma once

#include "abox_gic.h"
#include "calliope.h"
#include "cmu_aud.h"

#include "support/audio_bus.h"
#include "support/model.h"
#include "support/register_block.h"

#include <array>
#include <functional>
#include <map>
#include <vector>

namespace vesk::hw {

class Pmu;

class Abox : public Model {
public:
	static constexpr uint32_t IP_INDEX = 0x0000;
	static constexpr uint32_t SYSPOWER_CTRL = 0x0010;
	static constexpr uint32_t SYSPOWER_STATUS = 0x0014;
	static constexpr uint32_t UAIF_ENABLE = 0x0038;
	static constexpr uint32_t ROUTE0 = 0x0040;
	static constexpr uint32_t ROUTE1 = 0x0044;
	static constexpr uint32_t UAIF_CTRL0(unsigned n) { return 0x0500 + 0x10 * n; }
	static constexpr uint32_t UAIF_CTRL1(unsigned n) { return 0x0504 + 0x10 * n; }
	static constexpr uint32_t RDMA(unsigned n) { return 0x1000 + 0x100 * n; }
	static constexpr uint32_t WDMA(unsigned n) { return 0x3000 + 0x100 * n; }
	static constexpr uint32_t DMA_CTRL0 = 0x00, DMA_START = 0x08, DMA_END = 0x0C, DMA_PERIOD = 0x10,
				  DMA_START_POS = 0x14, DMA_VOLUME = 0x18, DMA_STATUS = 0x30;
	static constexpr uint32_t DMA_RUNNING = 1u << 31;
	static constexpr uint32_t BURST_BYTES = 64;
	static constexpr uint64_t TICK_NS = 5000000; // STATUS reads catch up in between
	static constexpr uint64_t SYSPOWER_NS = 3000;
	static constexpr uint32_t DSP_PC = 0x507C;
	static constexpr uint64_t SRAM_IOVA = 0x18D00000;
	static constexpr uint32_t SRAM_SIZE = 0x40000;
	static constexpr uint32_t TIMER_CFG = 0x0604, TIMER_COUNT = 0x0630;
	static constexpr uint32_t SYSREG_MISC_CON = 0x0504;

	explicit Abox(ModelContext &ctx);

	MmioDevice *mmio(size_t reg_index) override;
	IrqLine *irq(size_t index) override { return index == 0 ? &gic_.ap_line() : nullptr; }

	AboxGic &gic() { return gic_; }
	Calliope &dsp() { return dsp_; }
	std::vector<uint8_t> &sram() { return sram_; }
	RegisterBlock &sysreg() { return sysreg_; }
	void connect_pmu(Pmu &pmu) { dsp_.connect_pmu(pmu); }
	// A bus master's access: the SRAM window, else the block's memory port.
	bool bus_read(uint64_t addr, std::span<uint8_t> out);
	bool bus_write(uint64_t addr, std::span<const uint8_t> in);

	CmuAud &cmu() { return cmu_; }
	RegisterBlock &sfr() { return sfr_; }
	// The chips on a port's bus (UAIF0: the codec; UAIF1: the amplifiers).
	void connect_port(unsigned port, AudioBusPeer &peer);
	// Audio pads held by the PMU's retention until it releases them.
	std::function<bool()> pads_released;

	bool powered() const { return syspower_on_; }
	// The bus a port clocks now; slots 0 when its clock is stopped.
	AudioBusFormat port_format(unsigned port) const { return ports_[port].fmt; }
	// Byte offset of an engine in its buffer.
	uint64_t dma_position(bool write, unsigned index) const;
	// Bytes an engine has moved since it was enabled.
	uint64_t dma_consumed(bool write, unsigned index) const;

	// The DSP programs the engines of a call itself: a ring at `start`
	// (device address) of `len` bytes. Engines without a port run at `rate`.
	struct EngineSetup {
		uint32_t start, len, period;
		unsigned channels, bits, rate;
	};
	void dsp_engine_start(bool write, unsigned index, const EngineSetup &s);
	void dsp_engine_stop(bool write, unsigned index);
	bool dma_running(bool write, unsigned index) const { return engines_[(write ? 8 : 0) + index].running; }

private:
	struct Engine {
		bool write = false;
		unsigned index = 0;
		uint32_t base = 0;
		bool running = false;
		bool stopping = false;
		uint64_t pos = 0;
		uint64_t consumed = 0;
		Clock::EventId stop_event = 0;
		// Set by the DSP for engines that no port clocks.
		uint64_t free_hz = 0;
		uint64_t free_t0 = 0;
		uint64_t free_frames = 0;
	};
	struct Port {
		AudioBusFormat fmt;
		bool clocked = false;
		uint64_t t0 = 0;
		uint64_t frames = 0;
		std::vector<AudioBusPeer *> peers;
	};

	std::vector<RegisterInfo> table();
	bool clocked() const { return cmu_.audif_hz() != 0; }
	void access(const RegisterAccess &a);
	void syspower_write(uint32_t v);
	// Reports, once per power-up, the configuration words the power-up left wrong.
	void check_setup();
	void gateway_write(uint32_t offset, uint32_t value);
	void power_down();
	Engine *engine_at(uint32_t offset);
	void ctrl0_write(Engine &e, uint32_t v);
	uint32_t status_of(const Engine &e) const;
	void update_ports();
	void ensure_tick();
	void tick();
	void run_port(unsigned n, uint64_t frames);
	void advance(Engine &e, uint64_t frames, std::vector<int32_t> *words, unsigned slots);
	void finish_stop(Engine &e);
	void run_free(Engine &e);
	uint64_t engine_frame_hz(const Engine &e) const;
	uint64_t timer_count() const;
	unsigned engine_channels(const Engine &e);
	unsigned engine_sample_bytes(const Engine &e);

	class Sram : public MmioDevice {
	public:
		explicit Sram(std::vector<uint8_t> &mem) : mem_(mem) {}
		uint64_t read(uint64_t offset, unsigned size) override;
		void write(uint64_t offset, uint64_t value, unsigned size) override;

	private:
		std::vector<uint8_t> &mem_;
	};

	ModelContext &ctx_;
	CmuAud cmu_;
	RegisterBlock sfr_;
	std::vector<uint8_t> sram_ = std::vector<uint8_t>(SRAM_SIZE);
	Sram sram_window_{sram_};
	RegisterBlock timer_;
	RegisterBlock sysreg_;
	AboxGic gic_;
	Calliope dsp_;
	uint64_t ip_index_ = 0x41424F58;
	uint64_t timer_start_ = 0;
	bool syspower_stuck_ = false;
	bool dma_stop_stuck_ = false;
	bool syspower_on_ = false;
	Clock::EventId syspower_event_ = 0;
	std::map<uint32_t, uint32_t> first_write_; // since SYSPOWER came up
	bool setup_checked_ = false;
	// The uplink gateway: ctrl1, ctrl2, SIFS2 count, NSRC1's rate words.
	static constexpr std::array<uint32_t, 5> GATEWAY_WORDS = {ROUTE1, 0x0048, 0x0298, 0x4610, 0x4614};
	struct LastWrite {
		uint64_t ns = ~0ull;
		uint32_t old = 0;
	};
	std::array<LastWrite, 5> gw_last_{};
	std::array<uint32_t, 5> gw_before_{};
	bool gw_applied_ = false;
	unsigned gw_call_ = 0;
	Clock::EventId gw_check_ = 0;
	Clock::EventId tick_event_ = 0;
	uint64_t last_tick_ = 0;
	std::array<Engine, 16> engines_;
	std::array<Port, 2> ports_;
	uint64_t free_run_t0_ = 0; // RDMA6 has no port: it runs on the 48 kHz reference
};

} // namespace vesk::hw
