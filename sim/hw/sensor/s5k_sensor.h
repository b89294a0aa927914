// Samsung's S5K3P9, S5K3J1 and S5K2L4 image sensors: one class, the chips'
// constants apart.
//
// I2C: 16-bit register addresses, 16-bit big-endian values, the address
// advancing by 2 per value within a message. 0xFCFC selects the page of
// plain addresses (0x4000: the sensor's registers; any other page is memory
// the chip keeps); 0x6028 / 0x602A set a 32-bit pointer that the data port
// 0x6F12 writes through, advancing by 2 per word. Registers the model reads:
// identity 0x0000 / 0x0002; mode select in the high byte of 0x0100 and the
// image orientation (bit 0 mirror, bit 1 flip; the Bayer order stays GRBG) in
// its low byte; master clock 0x0136 (MHz 8.8); exposure 0x0202 (lines);
// analogue gain 0x0204 (32 = 1x); frame length 0x0340 (lines); line length
// 0x0342 (pixels, or units of 4 on the S5K2L4); output size 0x034C / 0x034E;
// test pattern 0x0600 (1 solid colour from 0x0602-0x0608, 2 colour bars,
// 3 colour bars fading to grey, 4 PN9); pixel clock 0x0F10 / 0x0F12 (kHz);
// link bit rate per lane 0x0820 / 0x0822 (Mbps 16.16). Every other register
// is kept without effect.
//
// It answers only while powered: every supply on, reset released and MCLK
// running. Streaming sends RAW10 frames of the output size at pixel clock /
// (line length x frame length) over the board's lanes; unbinned full-width
// output (the S5K2L4's 4032-wide modes) also sends phase-detection lines on
// virtual channel 1. The picture is a scene lit by the room and by the flash
// LED, scaled by exposure time and gain.
//
// Checks: supplies on out of the chip's order, reset released before every
// supply is on (and, where the chip needs it, before MCLK has run long
// enough), an access while unpowered or before the chip is ready after its
// power-up or its software reset (it does not acknowledge then), 0x0136 not
// stating the MCLK at stream on. Data-port writes into page 0x4000 are
// register writes.
// Knobs: "model_id", "revision" (identity), "no_answer" (the chip never
// acknowledges), "nack_register" (a write message to this register is not
// acknowledged; -1: none).
#pragma once

#include "csis/csi2_link.h"
#include "i2c/i2c_bus.h"
#include "support/model.h"
#include "support/power_rail.h"

#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk::hw {

class CmuCam;

class S5kSensor : public Model, public I2cPeer {
public:
	struct Chip {
		const char *name; // "S5K2L4"
		uint16_t model_id, revision;
		std::vector<std::string> supplies; // in the order the chip needs them on
		uint64_t mclk_before_reset_ns;     // MCLK must run this long before reset is released (0: no rule)
		unsigned line_length_unit;         // pixels per unit of 0x0342
		uint32_t full_width;               // unbinned output width, which carries PD data (0: none)
		uint64_t ready_ns;                 // after power-up (supplies, reset, MCLK) before it answers
		uint64_t soft_reset_ns;            // after a software reset (0x6010 bit 0) before it answers
	};
	static const Chip &s5k3p9();
	static const Chip &s5k3j1();
	static const Chip &s5k2l4();

	S5kSensor(std::string name, const Chip &chip, ModelContext &ctx);
	~S5kSensor() override;

	// The board's wiring. A supply left unconnected counts as on.
	void connect_supply(const std::string &name, PowerRail *rail);
	void connect_mclk(CmuCam *cmu, unsigned output);
	// The reset line as the chip sees it (true: held in reset).
	void set_reset(bool held);
	void connect_link(Csi2Receiver *rx, unsigned lanes);
	// The flash LED's current lighting the scene (rear cameras).
	void set_light(std::function<uint32_t()> led_mA) { led_mA_ = std::move(led_mA); }

	// I2C.
	bool i2c_present() const override;
	bool i2c_write_acked(std::span<const uint8_t> data) const override;
	void i2c_write(std::span<const uint8_t> data) override;
	void i2c_read(std::span<uint8_t> data) override;

	const Chip &chip() const { return chip_; }
	bool powered() const;
	bool streaming() const { return tx_.streaming(); }
	// A register of the sensor's page (0x4000).
	uint16_t reg(uint16_t addr) const;
	// What the chip saw happen to its power, in order: "avdd on", "reset
	// released", "mclk on" ... with the virtual time.
	struct PowerEvent {
		uint64_t ns;
		std::string what;
	};
	const std::vector<PowerEvent> &power_log() const { return power_log_; }
	// Every register write while powered: plain registers as their page
	// address (0x4000xxxx for the sensor's), data-port words as 0x6F12.
	struct Write {
		uint64_t ns;
		uint32_t addr;
		uint16_t value;
	};
	const std::vector<Write> &writes() const { return writes_; }
	void clear_log()
	{
		power_log_.clear();
		writes_.clear();
	}
	const Csi2Transmitter &link() const { return tx_; }
	// The frame rate the registers give now.
	double fps() const;
	// One pixel of the frame as the chip forms it.
	uint16_t pixel(uint32_t frame, uint32_t x, uint32_t y) const;
	// One line of the frame: the registers and the light are read once.
	void fill_line(uint32_t frame, uint32_t y, std::span<uint16_t> out) const;
	// When the last stream on took effect (0: never).
	uint64_t stream_on_ns() const { return stream_on_ns_; }

private:
	void power_changed(const std::string &what);
	void lose_power();
	void store(uint16_t addr, uint16_t value);
	void sensor_write(uint16_t addr, uint16_t value);
	bool ready() const;
	void start_stream();
	void update_stream();
	uint64_t mclk_hz() const;
	uint32_t u32_pair(uint16_t high) const { return (uint32_t)reg(high) << 16 | reg(high + 2); }
	// What every pixel of a frame shares; nothing changes while a frame's lines are formed.
	struct Look {
		uint32_t w, h;
		uint16_t pattern, orient;
		uint16_t test_data[4]; // red, green on red rows, blue, green on blue rows
		double light, t, gain;
	};
	Look look() const;
	uint16_t pixel(const Look &look, uint32_t frame, uint32_t x, uint32_t y) const;

	ModelContext &ctx_;
	const Chip &chip_;
	std::vector<PowerRail *> rails_; // by the chip's supply order
	std::vector<bool> rail_on_;      // as last seen, by the same order
	CmuCam *cmu_ = nullptr;
	unsigned mclk_output_ = 0;
	bool in_reset_ = true;
	bool was_powered_ = false;
	std::function<uint32_t()> led_mA_;
	Csi2Transmitter tx_;
	unsigned lanes_ = 4;

	std::unordered_map<uint16_t, uint16_t> regs_; // the sensor's page
	std::unordered_map<uint32_t, uint16_t> memory_; // other pages and the data port
	uint16_t read_addr_ = 0;
	uint32_t pointer_ = 0;
	uint64_t stream_on_ns_ = 0;
	uint64_t busy_until_ = 0, busy_need_ = 0;
	const char *busy_why_ = "";

	std::vector<PowerEvent> power_log_;
	std::vector<Write> writes_;

	// Knobs.
	uint64_t model_id_, revision_;
	bool no_answer_ = false;
	int64_t nack_register_ = -1;
};

} // namespace vesk::hw
