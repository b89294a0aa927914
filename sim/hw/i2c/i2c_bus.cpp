/*
 * Connects a message-level I2C controller to peer chips keyed by 7-bit address, with per-address
 * fault injection exposed as knobs. transfer walks the messages in order and checks, for each one,
 * stop_after, then timeout, then absent or nacking chip, then a refused write. It records each
 * message it attempts and stops at the first failure. Every peer whose address was acknowledged
 * then gets exactly one i2c_stop.
 */
#include "i2c_bus.h"

#include <cstdio>
#include <set>
#include <stdexcept>

namespace vesk::hw {

namespace {
std::string addr_text(uint16_t addr)
{
	char buf[8];
	std::snprintf(buf, sizeof(buf), "0x%02x", addr);
	return buf;
}
} // namespace

void I2cBus::attach(uint16_t addr, I2cPeer &peer)
{
	// Address 0 and anything above 0x7f are rejected before anything is stored.
	if (addr == 0 || addr > 0x7f)
		throw std::logic_error(name() + ": no 7-bit address " + addr_text(addr));
	if (peers_.count(addr))
		throw std::logic_error(name() + ": two chips at " + addr_text(addr));
	peers_[addr] = &peer;
	// std::map references stay valid across later inserts, so the knobs can hold pointers into
	// faults_.
	Faults &f = faults_[addr];
	knobs().define("nack_" + addr_text(addr), &f.nack, "the chip at this address does not acknowledge it");
	knobs().define("timeout_" + addr_text(addr), &f.timeout,
		       "the chip at this address holds the clock low when addressed");
	knobs().define("stop_after_" + addr_text(addr), &f.stop_after,
		       "a stray stop condition ends every transfer to this address after that many messages (-1: none)");
}

void I2cBus::detach(uint16_t addr)
{
	peers_.erase(addr);
}

I2cPeer *I2cBus::peer(uint16_t addr) const
{
	auto it = peers_.find(addr);
	return it == peers_.end() ? nullptr : it->second;
}

I2cOutcome I2cBus::transfer(std::span<I2cMessage> msgs)
{
	transfers_++;
	std::set<I2cPeer *> addressed;
	I2cOutcome out{0, I2cOutcome::done};
	for (; out.messages_done < msgs.size(); out.messages_done++) {
		I2cMessage &m = msgs[out.messages_done];
		// Indexing creates default faults for unattached addresses, which then fail as
		// address_nack.
		const Faults &f = faults_[m.addr];
		I2cPeer *p = peer(m.addr);
		// The limit counts messages of the whole transfer, not per address. With stop_after 2,
		// messages 0 and 1 complete and messages_done is 2; with 0, nothing is sent.
		if (f.stop_after >= 0 && out.messages_done >= (size_t)f.stop_after) {
			out.status = I2cOutcome::early_stop;
			break;
		}
		if (f.timeout) {
			records_.push_back({m.addr, m.read, {}, false});
			out.status = I2cOutcome::bus_timeout;
			break;
		}
		if (!p || f.nack || !p->i2c_present()) {
			records_.push_back({m.addr, m.read, {}, false});
			out.status = I2cOutcome::address_nack;
			break;
		}
		// Inserted before the data check, so a chip that refuses a write still sees the closing
		// stop; the set stops a peer once even after several messages.
		addressed.insert(p);
		if (!m.read && !p->i2c_write_acked(m.data)) {
			records_.push_back({m.addr, m.read, {m.data.begin(), m.data.end()}, false});
			out.status = I2cOutcome::data_nack;
			break;
		}
		if (m.read)
			p->i2c_read(m.data);
		else
			p->i2c_write(m.data);
		records_.push_back({m.addr, m.read, {m.data.begin(), m.data.end()}, true});
	}
	// A controller ends every transfer with a stop, failed or not.
	for (I2cPeer *p : addressed)
		p->i2c_stop();
	return out;
}

} // namespace vesk::hw
