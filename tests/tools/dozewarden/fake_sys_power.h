// /sys/power served by FUSE: every access journaled in order, the answers
// scripted by the test (blocking reads and writes, errors, short writes).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct fuse_session;

struct PowerAccess {
	long long mono_us; // CLOCK_MONOTONIC
	long long real_us; // CLOCK_REALTIME
	pid_t pid;
	std::string file; // "state", "wakeup_count", "mem_sleep", "pm_wakeup_irq"
	std::string op;   // "open", "read", "write", "done", "interrupted", "close"
	std::string data; // text written, or text a read returned
	int result;       // bytes, or -errno
};

// What one write to "state" does: blocks like a sleep, then succeeds or fails.
struct StateOutcome {
	int block_ms = 0;
	bool until_released = false;
	int err = 0;
	bool short_write = false;
	std::optional<std::string> wake_irq; // pm_wakeup_irq afterwards (none: absent)
	bool keep_irq = true;                // leave pm_wakeup_irq as it is
};

class FakeSysPower
{
public:
	explicit FakeSysPower(const char *mountpoint);
	~FakeSysPower();
	FakeSysPower(const FakeSysPower &) = delete;
	FakeSysPower &operator=(const FakeSysPower &) = delete;

	// wakeup_count
	void set_count(const std::string &count);
	void block_count_reads(bool block);
	void release_count_reads();
	void fail_count_reads(int err); // 0: answer again
	// A wakeup event right after each count read: the write back fails.
	void count_events_after_reads(bool on);

	// state
	void queue_state(StateOutcome outcome);
	void default_state(StateOutcome outcome);
	void release_state();

	void set_wakeup_irq(std::optional<std::string> text);
	bool irq_present();
	void fail_open(const std::string &file, int err); // 0: open again
	void fail_write(const std::string &file, int err, bool short_write = false);
	std::string mem_sleep();

	std::vector<PowerAccess> journal();
	// Wait (bounded, for safety only) until the journal has a matching entry
	// at or after index from; its index, or -1.
	int wait_for(const std::function<bool(const PowerAccess &)> &match, size_t from = 0,
		     std::chrono::milliseconds limit = std::chrono::seconds(20));
	int wait_for(const std::string &file, const std::string &op, size_t from = 0,
		     std::chrono::milliseconds limit = std::chrono::seconds(20));

	// FUSE callbacks (static trampolines call these)
	struct Request;
	void do_read(Request *r);
	void do_write(Request *r);
	void do_open(Request *r);
	void do_release(Request *r);
	void interrupted(Request *r);

private:
	void log(const std::string &file, const std::string &op, const std::string &data,
		 int result, pid_t pid);
	void finish_blocked(Request *r);
	void serve_later(Request *r, std::chrono::steady_clock::time_point until,
			 bool until_released);

	std::string mountpoint_;
	fuse_session *se_ = nullptr;
	std::thread loop_;
	std::mutex mu_;
	std::condition_variable cv_;
	std::vector<PowerAccess> journal_;
	std::vector<std::thread> waiters_;
	std::vector<std::unique_ptr<Request>> blocked_;
	bool stopping_ = false;

	std::string count_ = "1";
	bool block_count_ = false;
	unsigned count_release_ = 0;
	int count_err_ = 0;
	bool count_events_ = false;
	std::deque<StateOutcome> state_queue_;
	StateOutcome state_default_;
	unsigned state_release_ = 0;
	std::optional<std::string> wakeup_irq_;
	std::string mem_sleep_ = "s2idle";
	std::map<std::string, int> open_err_;
	std::map<std::string, std::pair<int, bool>> write_err_;
};
