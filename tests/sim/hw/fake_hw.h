// The machine's services for model tests without a kernel: a clock that runs
// events in time order when told to, and RAM regions that count bus reads.
#pragma once

#include "support/clock.h"
#include "support/phys_memory.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace vesk::hw::test {

class FakeClock : public Clock {
public:
	uint64_t now_ns() const override { return now_; }
	EventId schedule_at(uint64_t ns, std::function<void()> fn) override
	{
		EventId id = ++next_id_;
		events_.emplace(std::make_pair(std::max(ns, now_), id), std::move(fn));
		return id;
	}
	bool cancel(EventId id) override
	{
		for (auto it = events_.begin(); it != events_.end(); ++it)
			if (it->first.second == id) {
				events_.erase(it);
				return true;
			}
		return false;
	}
	// Runs every event due up to t, then stands at t.
	void run_until(uint64_t t)
	{
		while (!events_.empty() && events_.begin()->first.first <= t) {
			auto node = events_.extract(events_.begin());
			now_ = node.key().first;
			node.mapped()();
		}
		now_ = std::max(now_, t);
	}
	void run_for(uint64_t ns) { run_until(now_ + ns); }

private:
	uint64_t now_ = 0;
	EventId next_id_ = 0;
	std::map<std::pair<uint64_t, EventId>, std::function<void()>> events_;
};

class FakeMemory : public PhysMemory {
public:
	std::vector<uint8_t> &add(uint64_t base, size_t size)
	{
		return regions_[base] = std::vector<uint8_t>(size);
	}
	bool read(uint64_t addr, std::span<uint8_t> out) override
	{
		reads++;
		uint8_t *p = find(addr, out.size());
		if (p)
			std::memcpy(out.data(), p, out.size());
		return p != nullptr;
	}
	bool write(uint64_t addr, std::span<const uint8_t> in) override
	{
		uint8_t *p = find(addr, in.size());
		if (p)
			std::memcpy(p, in.data(), in.size());
		return p != nullptr;
	}
	uint64_t reads = 0;

private:
	uint8_t *find(uint64_t addr, size_t len)
	{
		auto it = regions_.upper_bound(addr);
		if (it == regions_.begin())
			return nullptr;
		--it;
		if (addr - it->first + len > it->second.size())
			return nullptr;
		return it->second.data() + (addr - it->first);
	}
	std::map<uint64_t, std::vector<uint8_t>> regions_;
};

} // namespace vesk::hw::test
