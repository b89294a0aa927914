// An I2C bus at the message level: a controller drives transfers (messages
// with repeated starts, a stop at the end) and each peer chip answers at its
// 7-bit address. Knobs per attached address: "nack_0xNN" (the chip does not
// acknowledge its address), "timeout_0xNN" (the chip holds the clock low
// when addressed, so the transfer hangs) and "stop_after_0xNN" (a stray stop
// condition ends every transfer to the chip after that many messages; -1:
// none).
#pragma once

#include "support/model.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace vesk::hw {

// A chip on the bus. It sees the bytes of each message addressed to it after
// its address was acknowledged.
class I2cPeer {
public:
	virtual ~I2cPeer() = default;
	// Whether the chip acknowledges its address now (an unpowered chip does not).
	virtual bool i2c_present() const { return true; }
	// Whether the chip acknowledges every byte of this write message; one it
	// does not ends the transfer there, the message not taken.
	virtual bool i2c_write_acked(std::span<const uint8_t> data) const
	{
		(void)data;
		return true;
	}
	// The data bytes of one write message.
	virtual void i2c_write(std::span<const uint8_t> data) = 0;
	// Fills one read message.
	virtual void i2c_read(std::span<uint8_t> data) = 0;
	// The stop at the end of a transfer that addressed the chip.
	virtual void i2c_stop() {}
};

struct I2cMessage {
	uint16_t addr;
	bool read;
	std::span<uint8_t> data;
};

struct I2cOutcome {
	// early_stop: a stop condition on the lines ended the transfer after
	// messages_done messages, every one of them acknowledged.
	enum Status { done, address_nack, data_nack, bus_timeout, early_stop };
	size_t messages_done; // the failing message's index when not done
	Status status;
};

// One message as the bus carried it.
struct I2cRecord {
	uint16_t addr;
	bool read;
	std::vector<uint8_t> data;
	bool acked;
};

class I2cBus : public Model {
public:
	explicit I2cBus(std::string name) : Model(std::move(name)) {}

	// Throws std::logic_error when the address is taken or not 7-bit.
	void attach(uint16_t addr, I2cPeer &peer);
	void detach(uint16_t addr);
	I2cPeer *peer(uint16_t addr) const;

	I2cOutcome transfer(std::span<I2cMessage> msgs);

	// Hardware conditions per address (also as knobs once attached).
	void set_nack(uint16_t addr, bool on) { faults_[addr].nack = on; }
	void set_timeout(uint16_t addr, bool on) { faults_[addr].timeout = on; }
	void set_stop_after(uint16_t addr, int64_t messages) { faults_[addr].stop_after = messages; }

	// Every message the bus carried, oldest first; the test's view.
	const std::vector<I2cRecord> &records() const { return records_; }
	void clear_records() { records_.clear(); }
	uint64_t transfers() const { return transfers_; }

private:
	struct Faults {
		bool nack = false;
		bool timeout = false;
		int64_t stop_after = -1;
	};
	std::map<uint16_t, I2cPeer *> peers_;
	std::map<uint16_t, Faults> faults_;
	std::vector<I2cRecord> records_;
	uint64_t transfers_ = 0;
};

} // namespace vesk::hw
