// The simulated machine's kernel side: one object per run owns every kernel
// area's state, the scheduler and the virtual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

namespace vesk {

class Scheduler;

struct KernelConfig {
	uint64_t seed = 1;
	// Extra switch points at MMIO accesses and unlocks, chosen by the seed.
	bool shake = false;
	std::string firmware_dir;
	std::string cmdline;
	std::string module_dir;
	// A system call blocked this long in virtual time is a fault of the
	// run (tests, scenarios): it is reported and the caller gets a signal.
	// 0: no bound. A call may take another bound (User::within).
	uint64_t user_call_deadline_ns = 20'000'000'000ull;
};

// Every debug check reports here; tests fail on any report they did not expect.
struct BugReport {
	std::string kind;  // "sleep-in-atomic", "lock-order", "lock-held-at-exit", "leak", ...
	std::string text;
	// The driver, model or test code that led to the report, when known.
	std::string where;
};

// Base of a kernel area's state (device model, IRQs, sysfs ...).
struct Area {
	virtual ~Area() = default;
	// Runs first, while every area is still up: the modules are unloaded
	// here, as at a clean halt, before the cores they use go down.
	virtual void unload() {}
	// Runs before any area is destroyed, with the scheduler still alive.
	virtual void shutdown() {}
	// Runs after every area's shutdown(), for state that modules still
	// use while they are unloaded.
	virtual void late_shutdown() {}
};

class Kernel {
public:
	explicit Kernel(KernelConfig config = {});
	~Kernel();
	Kernel(const Kernel &) = delete;
	Kernel &operator=(const Kernel &) = delete;

	// The kernel of this run; there is exactly one alive at a time.
	static Kernel &get();
	static bool alive();

	const KernelConfig &config() const { return config_; }
	Scheduler &sched() { return *sched_; }

	// Per-area state, created on first use, destroyed in reverse order.
	template <typename T> T &area()
	{
		// Looked up on every register access: the last answer is kept
		// while neither the kernel nor its set of areas has changed.
		struct Cached {
			uint64_t stamp = 0;
			T *area = nullptr;
		};
		static Cached cached;
		if (cached.stamp == stamp_)
			return *cached.area;
		T *found;
		auto it = areas_.find(typeid(T));
		if (it != areas_.end()) {
			found = static_cast<T *>(it->second.get());
		} else {
			auto obj = std::make_unique<T>();
			found = obj.get();
			areas_.emplace(typeid(T), std::move(obj));
			order_.push_back(typeid(T));
		}
		cached = {stamp_, found};
		return *found;
	}
	template <typename T> T *find_area()
	{
		auto it = areas_.find(typeid(T));
		return it == areas_.end() ? nullptr : static_cast<T *>(it->second.get());
	}

	// Without `where`, the first caller outside the stand-in kernel is named.
	void report_bug(std::string kind, std::string text, std::string where = {});
	const std::vector<BugReport> &bugs() const { return bugs_; }
	// Forgets reports a test has checked: all of them, or those of one kind.
	std::vector<BugReport> take_bugs();
	std::vector<BugReport> take_bugs(const std::string &kind);
	// The kernel log prints each report as it comes.
	std::function<void(const BugReport &)> report_hook;

private:
	KernelConfig config_;
	std::unique_ptr<Scheduler> sched_;
	std::map<std::type_index, std::unique_ptr<Area>> areas_;
	std::vector<std::type_index> order_;
	std::vector<BugReport> bugs_;
	// New for each kernel and whenever an area goes: what area() caches is
	// valid while it stays the same.
	uint64_t stamp_;
};

void report_bug(std::string kind, std::string text, std::string where = {});
// "kind: text (at where)", as a failing test prints a report.
std::string describe(const BugReport &b);

} // namespace vesk
