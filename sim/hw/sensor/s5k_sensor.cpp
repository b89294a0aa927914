/*
 * Models the sensor as an I2C peer that routes register writes by page, either into the sensor's
 * register map or into a flat word memory. Its power state comes from the supply rails, the reset
 * line and the CMU's MCLK. Every supply, reset and clock change goes through power_changed, which
 * logs it, checks the order, and on reaching power opens a ready window during which accesses are
 * refused and reported; losing power wipes both stores. The high byte of mode select starts or
 * stops the CSI-2 transmitter, and later writes while streaming re-derive its settings. The
 * transmitter pulls each line through fill_line.
 */
#include "s5k_sensor.h"

#include "cmu/cmu_cam.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace vesk::hw {

namespace {

constexpr uint16_t MODEL_ID = 0x0000, REVISION = 0x0002, MODE_SELECT = 0x0100, EXTCLK = 0x0136;
constexpr uint16_t EXPOSURE = 0x0202, GAIN = 0x0204, FRAME_LENGTH = 0x0340, LINE_LENGTH = 0x0342;
constexpr uint16_t X_OUTPUT = 0x034C, Y_OUTPUT = 0x034E, TEST_PATTERN = 0x0600, TEST_DATA = 0x0602;
constexpr uint16_t LINK_RATE = 0x0820, PIXEL_CLOCK = 0x0F10;
constexpr uint16_t POINTER_HIGH = 0x6028, POINTER_LOW = 0x602A, DATA_PORT = 0x6F12, PAGE = 0xFCFC;
constexpr uint16_t SENSOR_PAGE = 0x4000, SOFT_RESET = 0x6010;

// Room light and what the flash LED adds per mA, in the scene's units.
constexpr double AMBIENT = 100.0, LED_PER_MA = 0.5;
// A white patch lit by the room reads about 700 after 16 ms at gain 1.
constexpr double RESPONSE = 700.0 / (AMBIENT * 0.016);

struct Rgb {
	double r, g, b;
};

// The scene: a chart of 6 x 4 coloured patches on a grey ground.
Rgb scene(double u, double v)
{
	static const Rgb patches[24] = {
		{0.45, 0.32, 0.26}, {0.77, 0.58, 0.50}, {0.36, 0.48, 0.61}, {0.35, 0.42, 0.26},
		{0.51, 0.50, 0.69}, {0.38, 0.74, 0.67}, {0.85, 0.47, 0.17}, {0.27, 0.36, 0.65},
		{0.76, 0.33, 0.38}, {0.36, 0.24, 0.42}, {0.62, 0.74, 0.25}, {0.89, 0.63, 0.18},
		{0.17, 0.24, 0.58}, {0.27, 0.58, 0.29}, {0.69, 0.19, 0.22}, {0.93, 0.78, 0.12},
		{0.73, 0.33, 0.59}, {0.00, 0.52, 0.63}, {0.96, 0.96, 0.96}, {0.78, 0.78, 0.78},
		{0.63, 0.63, 0.63}, {0.48, 0.48, 0.48}, {0.33, 0.33, 0.33}, {0.20, 0.20, 0.20},
	};
	// Maps the chart's area, u 0.08..0.92 and v 0.1..0.9, onto patch coordinates 0..6 and 0..4;
	// for example u 0.5 gives 0.42 / 0.84 x 6 = 3, the fourth column.
	double cu = (u - 0.08) / 0.84 * 6, cv = (v - 0.1) / 0.8 * 4;
	// Outside the chart the sample is the grey ground.
	if (cu < 0 || cv < 0 || cu >= 6 || cv >= 4)
		return {0.4, 0.4, 0.4};
	// A dark gap between patches.
	if (cu - std::floor(cu) > 0.9 || cv - std::floor(cv) > 0.9)
		return {0.05, 0.05, 0.05};
	// Row-major with 6 patches per row: cu 3.5 and cv 1.2 pick 1 x 6 + 3 = 9.
	return patches[(int)cv * 6 + (int)cu];
}

// SMIA colour bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr bool BARS[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};

// The colour a GRBG site samples: 0 red, 1 green, 2 blue.
int channel(uint32_t x, uint32_t y)
{
	// Sites of equal parity are green, so row 0 reads G R G R and row 1 reads B G B G.
	if ((x & 1) == (y & 1))
		return 1;
	// With mixed parity, an odd row means an even x, which is blue; an even row means an odd x,
	// which is red.
	return (y & 1) ? 2 : 0;
}

} // namespace

const S5kSensor::Chip &S5kSensor::s5k3p9()
{
	// The fields are positional, in Chip's order: no MCLK-before-reset rule, line length in plain
	// pixels, no PD width, 1.1 ms ready time after power-up and no software-reset wait.
	static const Chip c{"S5K3P9", 0x3109, 0xa001, {"vddext", "avdd", "dvdd", "dovdd"}, 0, 1, 0, 1'100'000, 0};
	return c;
}

const S5kSensor::Chip &S5kSensor::s5k3j1()
{
	static const Chip c{"S5K3J1", 0x30a1, 0xa001, {"vddext", "afvdd", "avdd", "dovdd", "dvdd"}, 0, 1, 0, 9'000'000,
			    3'000'000};
	return c;
}

const S5kSensor::Chip &S5kSensor::s5k2l4()
{
	// MCLK must run 1.5 ms before reset is released, line length counts in units of 4, 4032-wide
	// output carries PD lines, 3 ms ready after power-up, 5 ms after a software reset.
	static const Chip c{"S5K2L4", 0x20c4, 0xb002,
			    {"vddret", "avdd", "avdd2", "dvdd", "afvdd", "dovdd", "vddq"}, 1'500'000, 4, 4032,
			    3'000'000, 5'000'000};
	return c;
}

// rails_ starts all null, so a supply that is never connected is skipped by powered() and counts
// as on.
S5kSensor::S5kSensor(std::string name, const Chip &chip, ModelContext &ctx)
	: Model(std::move(name)), ctx_(ctx), chip_(chip), rails_(chip.supplies.size(), nullptr),
	  rail_on_(chip.supplies.size(), false), tx_(ctx.clock),
	  model_id_(chip.model_id), revision_(chip.revision)
{
	// The transmitter asks for every line through this hook, so the pixels always reflect the
	// registers and the light at the moment of sending.
	tx_.line = [this](uint32_t frame, uint32_t y, std::span<uint16_t> out) { fill_line(frame, y, out); };
	knobs().define("model_id", &model_id_, "what the chip answers at 0x0000");
	knobs().define("revision", &revision_, "what the chip answers at 0x0002");
	knobs().define("no_answer", &no_answer_, "the chip never acknowledges its address");
	knobs().define("nack_register", &nack_register_,
		       "a write message to this register is not acknowledged (-1: none)");
}

S5kSensor::~S5kSensor()
{
	tx_.stop();
}

void S5kSensor::connect_supply(const std::string &name, PowerRail *rail)
{
	// An unknown supply name or a null rail is ignored without a report.
	auto it = std::find(chip_.supplies.begin(), chip_.supplies.end(), name);
	if (it == chip_.supplies.end() || !rail)
		return;
	size_t i = size_t(it - chip_.supplies.begin());
	rails_[i] = rail;
	// A rail the bootloader left on is simply on; a new setting on a rail
	// that stays on is no power step.
	rail_on_[i] = rail->on();
	// A new voltage on a rail that stays on leaves r.on() equal to rail_on_[i], so only on/off
	// edges reach power_changed.
	rail->watch([this, name, i](const PowerRail &r) {
		if (r.on() == rail_on_[i])
			return;
		rail_on_[i] = r.on();
		power_changed(name + (r.on() ? " on" : " off"));
	});
}

void S5kSensor::connect_mclk(CmuCam *cmu, unsigned output)
{
	cmu_ = cmu;
	mclk_output_ = output;
	if (!cmu)
		return;
	cmu->watch_mclk([this](unsigned n) {
		// The CMU reports every output, so only ours is logged; the label comes from the rate at
		// callback time.
		if (n == mclk_output_)
			power_changed(mclk_hz() ? "mclk on" : "mclk off");
	});
}

void S5kSensor::set_reset(bool held)
{
	// Setting the same level again leaves no entry in the log.
	if (held == in_reset_)
		return;
	in_reset_ = held;
	power_changed(held ? "reset held" : "reset released");
}

void S5kSensor::connect_link(Csi2Receiver *rx, unsigned lanes)
{
	tx_.connect(rx);
	// Zero lanes falls back to 4.
	lanes_ = lanes ? lanes : 4;
}

uint64_t S5kSensor::mclk_hz() const
{
	return cmu_ ? cmu_->mclk_hz(mclk_output_) : 0;
}

bool S5kSensor::powered() const
{
	// Unconnected (null) rails are skipped, so they never hold the chip unpowered.
	for (const PowerRail *r : rails_)
		if (r && !r->on())
			return false;
	return !in_reset_ && mclk_hz() != 0;
}

void S5kSensor::power_changed(const std::string &what)
{
	uint64_t now = ctx_.clock.now_ns();
	power_log_.push_back({now, what});
	// "mclk on" also ends in " on" but is not a supply. The loop walks the supplies listed before
	// the one just switched on and reports each connected one still off; for example "dvdd on"
	// with avdd off gives "dvdd on before avdd".
	if (what.ends_with(" on") && what != "mclk on") {
		// Each supply only after the ones the chip needs before it.
		for (size_t i = 0; i < rails_.size(); i++) {
			if (chip_.supplies[i] + " on" == what)
				break;
			if (rails_[i] && !rails_[i]->on())
				ctx_.checker.report(name(), what + " before " + chip_.supplies[i]);
		}
	}
	// Every connected supply that is still off is reported, whatever the chip's order.
	if (what == "reset released") {
		for (size_t i = 0; i < rails_.size(); i++)
			if (rails_[i] && !rails_[i]->on())
				ctx_.checker.report(name(), "reset released before " + chip_.supplies[i] + " is on");
		if (chip_.mclk_before_reset_ns) {
			uint64_t since = cmu_ ? cmu_->mclk_on_since_ns(mclk_output_) : 0;
			// A since of 0 is treated as MCLK not running. On the S5K2L4, MCLK started 1.2 ms
			// earlier reports "reset released 1200 us after MCLK started (needs 1500)".
			if (!since || now - since < chip_.mclk_before_reset_ns) {
				char text[96];
				std::snprintf(text, sizeof(text), "reset released %llu us after MCLK started (needs %llu)",
					      since ? (unsigned long long)((now - since) / 1000) : 0ULL,
					      (unsigned long long)(chip_.mclk_before_reset_ns / 1000));
				ctx_.checker.report(name(), text);
			}
		}
	}
	// Only the edges matter: a fall wipes the state, and a rise opens the power-up ready window.
	bool now_powered = powered();
	if (was_powered_ && !now_powered)
		lose_power();
	if (!was_powered_ && now_powered) {
		busy_until_ = now + chip_.ready_ns;
		busy_need_ = chip_.ready_ns;
		busy_why_ = "its power-up";
	}
	was_powered_ = now_powered;
}

void S5kSensor::lose_power()
{
	// Identity survives because reg() serves it from the knobs. The write and power logs are kept.
	tx_.stop();
	regs_.clear();
	memory_.clear();
	read_addr_ = 0;
	pointer_ = 0;
}

bool S5kSensor::i2c_present() const
{
	// Reports the access and leaves it unacknowledged.
	if (!powered()) {
		ctx_.checker.report(name(), "addressed while unpowered");
		return false;
	}
	// ready() reports an early access itself, so the caller only sees a missing acknowledge.
	return ready() && !no_answer_;
}

bool S5kSensor::ready() const
{
	uint64_t now = ctx_.clock.now_ns();
	if (now >= busy_until_)
		return true;
	char text[96];
	// busy_until_ - busy_need_ is when the window opened. With a 3 ms ready time, an access 1 ms
	// after power-up prints "addressed 1000 us after its power-up (needs 3000)".
	std::snprintf(text, sizeof(text), "addressed %llu us after %s (needs %llu)",
		      (unsigned long long)((now - (busy_until_ - busy_need_)) / 1000), busy_why_,
		      (unsigned long long)(busy_need_ / 1000));
	ctx_.checker.report(name(), text);
	return false;
}

bool S5kSensor::i2c_write_acked(std::span<const uint8_t> data) const
{
	// The message's first two bytes form the register address; a message shorter than that is
	// always acknowledged.
	return nack_register_ < 0 || data.size() < 2 || (int64_t)(data[0] << 8 | data[1]) != nack_register_;
}

uint16_t S5kSensor::reg(uint16_t addr) const
{
	if (addr == MODEL_ID)
		return (uint16_t)model_id_;
	if (addr == REVISION)
		return (uint16_t)revision_;
	auto it = regs_.find(addr);
	if (it != regs_.end())
		return it->second;
	// Unwritten PAGE reads as the sensor page, so plain addresses reach sensor registers after
	// power-up; unwritten GAIN reads 32, which is 1x.
	return addr == PAGE ? SENSOR_PAGE : addr == GAIN ? 32 : 0;
}

void S5kSensor::store(uint16_t addr, uint16_t value)
{
	uint64_t now = ctx_.clock.now_ns();
	// Data-port words go through the pointer, which advances by 2. A pointer inside page 0x4000
	// makes the word a register write at its low 16 bits.
	if (addr == DATA_PORT) {
		writes_.push_back({now, DATA_PORT, value});
		uint32_t at = pointer_;
		pointer_ += 2;
		if (at >> 16 == SENSOR_PAGE)
			sensor_write((uint16_t)at, value);
		else
			memory_[at] = value;
		return;
	}
	uint16_t page = reg(PAGE);
	// PAGE and the pointer halves always hit sensor registers, whatever the current page;
	// otherwise a page could never be left.
	bool direct = addr == PAGE || addr == POINTER_HIGH || addr == POINTER_LOW;
	if (!direct && page != SENSOR_PAGE) {
		// For example page 0x2000 and address 0x1234 store at memory 0x20001234.
		uint32_t at = (uint32_t)page << 16 | addr;
		writes_.push_back({now, at, value});
		memory_[at] = value;
		return;
	}
	writes_.push_back({now, (uint32_t)SENSOR_PAGE << 16 | addr, value});
	sensor_write(addr, value);
}

void S5kSensor::sensor_write(uint16_t addr, uint16_t value)
{
	// Identity writes are dropped, so the knob values keep answering.
	if (addr == MODEL_ID || addr == REVISION)
		return;
	regs_[addr] = value;
	// A software reset only opens a busy window; the stored registers stay as they are.
	if (addr == SOFT_RESET && (value & 1) && chip_.soft_reset_ns) {
		busy_until_ = ctx_.clock.now_ns() + chip_.soft_reset_ns;
		busy_need_ = chip_.soft_reset_ns;
		busy_why_ = "its software reset";
	}
	if (addr == POINTER_HIGH || addr == POINTER_LOW)
		pointer_ = (uint32_t)reg(POINTER_HIGH) << 16 | reg(POINTER_LOW);
	// A nonzero high byte streams and a zero high byte stops, so an orientation-only write with a
	// zero high byte stops the stream. While streaming, any other register write re-derives the
	// transmitter's settings.
	if (addr == MODE_SELECT) {
		if (value >> 8)
			start_stream();
		else
			tx_.stop();
	} else if (tx_.streaming()) {
		update_stream();
	}
}

void S5kSensor::i2c_write(std::span<const uint8_t> data)
{
	if (data.size() < 2)
		return;
	uint16_t addr = (uint16_t)(data[0] << 8 | data[1]);
	// Set even for a message with no data, so a 2-byte write picks the address for a following
	// read.
	read_addr_ = addr;
	// A trailing odd byte is ignored. The data port's address never advances, so every word goes
	// through the pointer.
	for (size_t i = 2; i + 1 < data.size(); i += 2) {
		store(addr, (uint16_t)(data[i] << 8 | data[i + 1]));
		if (addr != DATA_PORT)
			addr = (uint16_t)(addr + 2);
	}
}

void S5kSensor::i2c_read(std::span<uint8_t> data)
{
	// Reads go through reg(), so they always see the sensor page whatever PAGE holds; an odd
	// length gets only the high byte of the last value.
	for (size_t i = 0; i < data.size(); i += 2) {
		uint16_t v = reg(read_addr_);
		data[i] = (uint8_t)(v >> 8);
		if (i + 1 < data.size())
			data[i + 1] = (uint8_t)v;
		read_addr_ = (uint16_t)(read_addr_ + 2);
	}
}

double S5kSensor::fps() const
{
	double line = (double)reg(LINE_LENGTH) * chip_.line_length_unit;
	double frame = reg(FRAME_LENGTH);
	double pixel_hz = (double)u32_pair(PIXEL_CLOCK) * 1000.0;
	return line && frame ? pixel_hz / (line * frame) : 0;
}

void S5kSensor::start_stream()
{
	uint64_t mclk = mclk_hz();
	// 0x0136 is MHz in 8.8: 0x1800 = 6144 gives 6144 x 1e6 / 256 = 24 MHz. A mismatch is reported,
	// but the stream still starts.
	uint64_t stated = (uint64_t)reg(EXTCLK) * 1000000 / 256;
	if (stated != mclk) {
		char text[96];
		std::snprintf(text, sizeof(text), "stream on with 0x0136 = %#06x (%llu Hz) but MCLK at %llu Hz", reg(EXTCLK),
			      (unsigned long long)stated, (unsigned long long)mclk);
		ctx_.checker.report(name(), text);
	}
	// Missing size, timing or link rate is reported and no stream starts.
	if (!reg(X_OUTPUT) || !reg(Y_OUTPUT) || !fps() || !u32_pair(LINK_RATE)) {
		ctx_.checker.report(name(), "stream on without output size, timing or link rate");
		return;
	}
	update_stream();
	stream_on_ns_ = ctx_.clock.now_ns();
	tx_.start();
}

void S5kSensor::update_stream()
{
	tx_.width = reg(X_OUTPUT);
	tx_.height = reg(Y_OUTPUT);
	// A write that zeroes the timing while streaming falls back to 1 fps instead of 0.
	tx_.fps = fps() > 0 ? fps() : 1;
	tx_.link.lanes = lanes_;
	// 16.16 fixed point: 1200 x 65536 rounds to 1200 Mbps.
	tx_.link.lane_mbps = (unsigned)std::lround(u32_pair(LINK_RATE) / 65536.0);
	// PD lines go only with full-width output: every 16th line, width / 8 wide, so 4032 gives 504.
	bool pd = chip_.full_width && tx_.width == chip_.full_width;
	tx_.pd_every = pd ? 16 : 0;
	tx_.pd_width = pd ? tx_.width / 8 : 0;
}

S5kSensor::Look S5kSensor::look() const
{
	Look k{};
	// At least 1, so pixel() never divides by zero before a stream has set a size.
	k.w = tx_.width ? tx_.width : 1;
	k.h = tx_.height ? tx_.height : 1;
	k.pattern = reg(TEST_PATTERN);
	k.orient = reg(MODE_SELECT) & 0xff;
	for (unsigned i = 0; i < 4; i++)
		k.test_data[i] = reg(TEST_DATA + 2 * i);
	k.light = AMBIENT + (led_mA_ ? led_mA_() * LED_PER_MA : 0);
	double pixel_hz = (double)u32_pair(PIXEL_CLOCK) * 1000.0;
	// Exposure in seconds: 2000 lines x 4800 pixels at 480 MHz gives 0.02 s; with no pixel clock
	// the time is 0 and the image is black.
	k.t = pixel_hz ? reg(EXPOSURE) * (double)reg(LINE_LENGTH) * chip_.line_length_unit / pixel_hz : 0;
	k.gain = reg(GAIN) / 32.0;
	return k;
}

uint16_t S5kSensor::pixel(uint32_t frame, uint32_t x, uint32_t y) const
{
	return pixel(look(), frame, x, y);
}

void S5kSensor::fill_line(uint32_t frame, uint32_t y, std::span<uint16_t> out) const
{
	Look k = look();
	for (uint32_t x = 0; x < out.size(); x++)
		out[x] = pixel(k, frame, x, y);
}

uint16_t S5kSensor::pixel(const Look &k, uint32_t frame, uint32_t x, uint32_t y) const
{
	uint32_t w = k.w, h = k.h;
	int c = channel(x, y);
	switch (k.pattern) {
	case 1: {
		// Red, green on red rows, blue, green on blue rows.
		unsigned at = c == 0 ? 0 : c == 2 ? 2 : (y & 1) ? 3 : 1;
		return k.test_data[at] & 0x3ff;
	}
	case 2:
		// The bar is x x 8 / w: with w 4000, x 1999 falls in bar 3.
		return BARS[x * 8 / w][c] ? 0x3ff : 0;
	case 3: {
		int bar = BARS[x * 8 / w][c] ? 0x3ff : 0;
		// Each bar fades from its value on row 0 toward 0x200; a full bar at y = h / 2 gives 1023
		// + (-511) / 2 = 768.
		return (uint16_t)(bar + (0x200 - bar) * (int)y / (int)h);
	}
	case 4: {
		// PN9 (x^9 + x^5 + 1): one state per pixel in raster order, ten bits of it.
		static const std::array<uint16_t, 511> pn9 = [] {
			std::array<uint16_t, 511> t{};
			uint32_t state = 0x1ff;
			for (auto &v : t) {
				v = (uint16_t)(state << 1 | (state & 1));
				state = ((state << 1) | (((state >> 8) ^ (state >> 4)) & 1)) & 0x1ff;
			}
			return t;
		}();
		// The index runs in raster order and adds the frame number, so each frame starts one state
		// further on.
		return pn9[((uint64_t)y * w + x + frame) % pn9.size()];
	}
	default:
		break;
	}
	// Mirror and flip sample the scene at the pixel's centre from the opposite edge.
	double u = (k.orient & 1) ? 1.0 - (x + 0.5) / w : (x + 0.5) / w;
	double v = (k.orient & 2) ? 1.0 - (y + 0.5) / h : (y + 0.5) / h;
	Rgb s = scene(u, v);
	double refl = c == 0 ? s.r : c == 1 ? s.g : s.b;
	double value = refl * k.light * k.t * k.gain * RESPONSE;
	// value = reflectance x light x time x gain x RESPONSE, clamped to 10 bits; a white patch at
	// ambient light, 0.016 s and gain 1 gives about 700.
	return (uint16_t)std::clamp(value, 0.0, 1023.0);
}

} // namespace vesk::hw
