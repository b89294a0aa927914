// Serves a fake /sys/power through FUSE's low-level API, the version defined before the FUSE
// header that reads it: a root directory and four files whose inode numbers index names. Every
// open, read, write and close is appended to a journal with monotonic and realtime microseconds
// and the caller's pid, and a "done" entry records each answer, so tests can wait on accesses with
// wait_for. Tests script failures, the wakeup count and the outcome of each state write;
// wakeup_count reads and state writes can be parked on a thread that waits on cv_ for a release,
// an interrupt, a timeout or teardown, then answers. All state is guarded by mu_.
#define FUSE_USE_VERSION 312
#include "fake_sys_power.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace
{
// Index equals inode: 0 is unused and 1 is the root, so wakeup_count is inode 2 and pm_wakeup_irq
// inode 5.
const char *const names[] = {nullptr, nullptr, "wakeup_count", "state", "mem_sleep",
			     "pm_wakeup_irq"};
constexpr fuse_ino_t first_file = 2, last_file = 5;

long long clock_us(clockid_t id)
{
	timespec ts{};
	clock_gettime(id, &ts);
	return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

FakeSysPower *self_of(fuse_req_t req)
{
	return static_cast<FakeSysPower *>(fuse_req_userdata(req));
}
} // namespace

struct FakeSysPower::Request {
	FakeSysPower *fs;
	fuse_req_t req;
	fuse_ino_t ino;
	pid_t pid;
	std::string data;
	size_t size;
	StateOutcome outcome;
	bool interrupted = false;
	bool answered = false;
	unsigned release_mark = 0;
	off_t offset = 0;
};

static void fill_attr(fuse_ino_t ino, struct stat *st)
{
	memset(st, 0, sizeof(*st));
	st->st_ino = ino;
	if (ino == FUSE_ROOT_ID) {
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
	} else {
		// pm_wakeup_irq is read-only, the others read-write; the size is a fixed 4096 whatever the
		// content.
		st->st_mode = S_IFREG | (ino == 5 ? 0444 : 0644);
		st->st_nlink = 1;
		st->st_size = 4096;
	}
}

extern "C" {
static void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	if (parent != FUSE_ROOT_ID) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	for (fuse_ino_t i = first_file; i <= last_file; i++) {
		if (strcmp(name, names[i]) != 0)
			continue;
		// pm_wakeup_irq exists only while a wakeup irq text is set.
		if (i == 5 && !self_of(req)->irq_present())
			break;
		fuse_entry_param e{};
		e.ino = i;
		fill_attr(i, &e.attr);
		fuse_reply_entry(req, &e);
		return;
	}
	fuse_reply_err(req, ENOENT);
}

static void ll_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
	struct stat st;
	fill_attr(ino, &st);
	fuse_reply_attr(req, &st, 0);
}

static void ll_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *)
{
	char buf[1024];
	size_t used = 0;
	for (fuse_ino_t i = first_file; i <= last_file; i++) {
		// Entry i's offset is its position + 1, so a call with off 2 resumes at mem_sleep.
		if (static_cast<off_t>(i - first_file) < off)
			continue;
		struct stat st;
		fill_attr(i, &st);
		size_t n = fuse_add_direntry(req, buf + used, sizeof(buf) - used, names[i], &st,
					     static_cast<off_t>(i - first_file + 1));
		// fuse_add_direntry reports the size an entry needs even when it does not fit, so the
		// check comes after the call.
		if (used + n > size || used + n > sizeof(buf))
			break;
		used += n;
	}
	fuse_reply_buf(req, buf, used);
}

static FakeSysPower::Request *new_request(fuse_req_t req, fuse_ino_t ino)
{
	// Heap-allocated because a parked request outlives its callback; whoever answers deletes it,
	// except that blocked_ keeps parked ones.
	auto *r = new FakeSysPower::Request{};
	r->fs = self_of(req);
	r->req = req;
	r->ino = ino;
	r->pid = fuse_req_ctx(req)->pid;
	return r;
}

static void ll_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
	auto *r = new_request(req, ino);
	// size carries the open flags to do_open.
	r->size = static_cast<size_t>(fi->flags);
	self_of(req)->do_open(r);
	// do_open has answered only when it sent a scripted error.
	if (!r->answered) {
		// direct_io sends every read to do_read with its offset, bypassing the page cache.
		fi->direct_io = 1;
		fi->nonseekable = 1;
		fuse_reply_open(req, fi);
	}
	delete r;
}

static void ll_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
	auto *r = new_request(req, ino);
	self_of(req)->do_release(r);
	delete r;
	fuse_reply_err(req, 0);
}

static void ll_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
	auto *r = new_request(req, ino);
	r->size = size;
	r->offset = off;
	self_of(req)->do_read(r);
}

static void ll_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t,
		     fuse_file_info *)
{
	auto *r = new_request(req, ino);
	r->data.assign(buf, size);
	r->size = size;
	self_of(req)->do_write(r);
}
}

FakeSysPower::FakeSysPower(const char *mountpoint) : mountpoint_(mountpoint)
{
	// Built once and shared by every instance.
	static const fuse_lowlevel_ops ops = [] {
		fuse_lowlevel_ops o{};
		o.lookup = ll_lookup;
		o.getattr = ll_getattr;
		o.readdir = ll_readdir;
		o.open = ll_open;
		o.release = ll_release;
		o.read = ll_read;
		o.write = ll_write;
		return o;
	}();
	// allow_other lets processes of users other than the mounting one use the mount.
	const char *argv[] = {"vesk-sys-power", "-o",
			      "allow_other,fsname=vesk-sys-power,subtype=vesk-sys-power"};
	fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
	se_ = fuse_session_new(&args, &ops, sizeof(ops), this);
	fuse_opt_free_args(&args);
	if (!se_)
		throw std::runtime_error("fuse_session_new failed");
	if (fuse_session_mount(se_, mountpoint) != 0) {
		fuse_session_destroy(se_);
		throw std::runtime_error("cannot mount the fake /sys/power");
	}
	// This single loop thread runs every callback, so a handler that waited would stall all
	// others; waiting goes to serve_later's threads instead.
	loop_ = std::thread([this] { fuse_session_loop(se_); });
}

FakeSysPower::~FakeSysPower()
{
	{
		std::lock_guard lock(mu_);
		// Every parked request wakes, sees stopping_ and is answered with EINTR; the waiters are
		// joined before the session ends so their replies still reach it.
		stopping_ = true;
	}
	cv_.notify_all();
	for (auto &t : waiters_)
		t.join();
	fuse_session_exit(se_);
	fuse_session_unmount(se_);
	loop_.join();
	fuse_session_destroy(se_);
}

void FakeSysPower::log(const std::string &file, const std::string &op, const std::string &data,
		       int result, pid_t pid)
{
	// Callers hold mu_; the notify wakes wait_for and the parked waiters, which recheck their
	// conditions.
	journal_.push_back({clock_us(CLOCK_MONOTONIC), clock_us(CLOCK_REALTIME), pid, file, op,
			    data, result});
	cv_.notify_all();
}

void FakeSysPower::do_open(Request *r)
{
	std::lock_guard lock(mu_);
	const char *name = names[r->ino];
	int mode = static_cast<int>(r->size) & O_ACCMODE;
	auto it = open_err_.find(name);
	// A scripted error from fail_open is logged as its negative, e.g. EACCES as -13, and sent
	// instead of opening.
	int err = it == open_err_.end() ? 0 : it->second;
	log(name, "open", mode == O_RDONLY ? "r" : mode == O_WRONLY ? "w" : "rw",
	    err ? -err : 0, r->pid);
	if (err) {
		fuse_reply_err(r->req, err);
		r->answered = true;
	}
}

void FakeSysPower::do_release(Request *r)
{
	std::lock_guard lock(mu_);
	log(names[r->ino], "close", "", 0, r->pid);
}

static void on_interrupt(fuse_req_t, void *data)
{
	// a late interrupt may come after the answer: the request stays allocated
	auto *r = static_cast<FakeSysPower::Request *>(data);
	r->fs->interrupted(r);
}

void FakeSysPower::interrupted(Request *r)
{
	{
		std::lock_guard lock(mu_);
		r->interrupted = true;
	}
	cv_.notify_all();
}

void FakeSysPower::do_read(Request *r)
{
	std::unique_lock lock(mu_);
	const char *name = names[r->ino];
	log(name, "read", "", 0, r->pid);
	std::string text;
	switch (r->ino) {
	case 2:
		if (count_err_) {
			int err = count_err_;
			log(name, "done", "", -err, r->pid);
			lock.unlock();
			fuse_reply_err(r->req, err);
			delete r;
			return;
		}
		if (block_count_) {
			// Only release_count_reads calls made after this snapshot free the read.
			r->release_mark = count_release_;
			// The lock is dropped before fuse_req_interrupt_func, which calls on_interrupt at once
			// if the request was already interrupted, and on_interrupt takes mu_.
			lock.unlock();
			fuse_req_interrupt_func(r->req, on_interrupt, r);
			// A time of max waits only for a release, an interrupt or teardown.
			serve_later(r, std::chrono::steady_clock::time_point::max(), true);
			return;
		}
		text = count_ + "\n";
		// With count events on, each read at offset 0 bumps the count after its text is taken: "5"
		// answers "5\n" and leaves "6".
		if (count_events_ && r->offset == 0)
			count_ = std::to_string(std::stoul(count_) + 1);
		break;
	case 3:
		text = "freeze mem\n";
		break;
	case 4:
		// Brackets mark deep only when the last write was exactly "deep".
		text = mem_sleep_ == "deep" ? "s2idle [deep]\n" : "[s2idle] deep\n";
		break;
	case 5:
		text = wakeup_irq_ ? *wakeup_irq_ + "\n" : "";
		break;
	}
	// A read past the end, e.g. offset 2 of "5\n", answers empty; a smaller buffer truncates the
	// text.
	text = static_cast<size_t>(r->offset) < text.size() ? text.substr(r->offset) : "";
	if (text.size() > r->size)
		text.resize(r->size);
	log(name, "done", text, static_cast<int>(text.size()), r->pid);
	lock.unlock();
	fuse_reply_buf(r->req, text.data(), text.size());
	delete r;
}

void FakeSysPower::do_write(Request *r)
{
	std::unique_lock lock(mu_);
	const char *name = names[r->ino];
	log(name, "write", r->data, 0, r->pid);
	auto it = write_err_.find(name);
	// A fail_write of error 0 without short write clears the script for that file.
	if (it != write_err_.end() && (it->second.first || it->second.second)) {
		auto [err, short_write] = it->second;
		// Without an error a scripted write answers one byte short, e.g. 3 of "mem\n".
		int res = err ? -err : static_cast<int>(r->size) - 1;
		log(name, "done", "", res, r->pid);
		lock.unlock();
		if (err)
			fuse_reply_err(r->req, err);
		else
			fuse_reply_write(r->req, r->size - 1);
		delete r;
		return;
	}
	if (r->ino == 2) {
		std::string want = count_;
		std::string got = r->data;
		// Trailing newlines and spaces are ignored: "5\n" matches a count of "5"; any other value
		// gives EINVAL.
		while (!got.empty() && (got.back() == '\n' || got.back() == ' '))
			got.pop_back();
		int err = got == want ? 0 : EINVAL;
		log(name, "done", "", err ? -err : static_cast<int>(r->size), r->pid);
		lock.unlock();
		if (err)
			fuse_reply_err(r->req, err);
		else
			fuse_reply_write(r->req, r->size);
		delete r;
		return;
	}
	if (r->ino == 4) {
		mem_sleep_ = r->data;
		log(name, "done", "", static_cast<int>(r->size), r->pid);
		lock.unlock();
		fuse_reply_write(r->req, r->size);
		delete r;
		return;
	}
	if (r->ino == 3) {
		// Queued outcomes are used once each, in order; the default serves every write after them.
		if (!state_queue_.empty()) {
			r->outcome = state_queue_.front();
			state_queue_.pop_front();
		} else {
			r->outcome = state_default_;
		}
		// Only release_state calls after this snapshot free the write.
		r->release_mark = state_release_;
		auto until = std::chrono::steady_clock::now() +
			     std::chrono::milliseconds(r->outcome.block_ms);
		bool wait_release = r->outcome.until_released;
		lock.unlock();
		fuse_req_interrupt_func(r->req, on_interrupt, r);
		serve_later(r, wait_release ? std::chrono::steady_clock::time_point::max() : until,
			    wait_release);
		return;
	}
	// Writes to pm_wakeup_irq end here with EACCES.
	log(name, "done", "", -EACCES, r->pid);
	lock.unlock();
	fuse_reply_err(r->req, EACCES);
	delete r;
}

void FakeSysPower::serve_later(Request *r, std::chrono::steady_clock::time_point until,
			       bool until_released)
{
	std::lock_guard lock(mu_);
	blocked_.emplace_back(r);
	// One thread per parked request; the destructor joins them all.
	waiters_.emplace_back([this, r, until, until_released] {
		std::unique_lock lk(mu_);
		// A release counter that moved since the snapshot frees every request parked on that file
		// at once.
		auto released = [&] {
			return r->ino == 2 ? count_release_ != r->release_mark
					   : state_release_ != r->release_mark;
		};
		cv_.wait_until(lk, until, [&] {
			return stopping_ || r->interrupted || (until_released && released());
		});
		// finish_blocked runs with lk held, as it requires.
		finish_blocked(r);
	});
}

// Called with mu_ held: answer a request that waited.
void FakeSysPower::finish_blocked(Request *r)
{
	const char *name = names[r->ino];
	r->answered = true;
	// An interrupt is logged as "interrupted" and teardown as "done", both answering EINTR.
	if (r->interrupted || stopping_) {
		log(name, r->interrupted ? "interrupted" : "done", "", -EINTR, r->pid);
		fuse_reply_err(r->req, EINTR);
		return;
	}
	if (r->ino == 2) {
		// Same as an unblocked read, except that any nonzero offset answers empty.
		std::string text = r->offset ? "" : count_ + "\n";
		if (count_events_ && !r->offset)
			count_ = std::to_string(std::stoul(count_) + 1);
		log(name, "done", text, static_cast<int>(text.size()), r->pid);
		fuse_reply_buf(r->req, text.data(), text.size());
		return;
	}
	const StateOutcome &o = r->outcome;
	// pm_wakeup_irq takes the outcome's irq before the write returns, so a read after the sleep
	// sees it.
	if (!o.keep_irq)
		wakeup_irq_ = o.wake_irq;
	if (o.err) {
		log(name, "done", "", -o.err, r->pid);
		fuse_reply_err(r->req, o.err);
	} else {
		// short_write answers one byte less than was written.
		size_t n = o.short_write ? r->size - 1 : r->size;
		log(name, "done", "", static_cast<int>(n), r->pid);
		fuse_reply_write(r->req, n);
	}
}

void FakeSysPower::set_count(const std::string &count)
{
	std::lock_guard lock(mu_);
	count_ = count;
}

void FakeSysPower::block_count_reads(bool block)
{
	std::lock_guard lock(mu_);
	block_count_ = block;
}

void FakeSysPower::release_count_reads()
{
	{
		std::lock_guard lock(mu_);
		// Bumping the counter frees the reads parked so far; later ones wait for the next release.
		count_release_++;
	}
	cv_.notify_all();
}

void FakeSysPower::count_events_after_reads(bool on)
{
	std::lock_guard lock(mu_);
	count_events_ = on;
}

void FakeSysPower::fail_count_reads(int err)
{
	std::lock_guard lock(mu_);
	count_err_ = err;
}

void FakeSysPower::queue_state(StateOutcome outcome)
{
	std::lock_guard lock(mu_);
	state_queue_.push_back(std::move(outcome));
}

void FakeSysPower::default_state(StateOutcome outcome)
{
	std::lock_guard lock(mu_);
	state_default_ = std::move(outcome);
}

void FakeSysPower::release_state()
{
	{
		std::lock_guard lock(mu_);
		state_release_++;
	}
	cv_.notify_all();
}

void FakeSysPower::set_wakeup_irq(std::optional<std::string> text)
{
	std::lock_guard lock(mu_);
	wakeup_irq_ = std::move(text);
}

bool FakeSysPower::irq_present()
{
	std::lock_guard lock(mu_);
	return wakeup_irq_.has_value();
}

void FakeSysPower::fail_open(const std::string &file, int err)
{
	std::lock_guard lock(mu_);
	open_err_[file] = err;
}

void FakeSysPower::fail_write(const std::string &file, int err, bool short_write)
{
	std::lock_guard lock(mu_);
	write_err_[file] = {err, short_write};
}

std::string FakeSysPower::mem_sleep()
{
	std::lock_guard lock(mu_);
	return mem_sleep_;
}

std::vector<PowerAccess> FakeSysPower::journal()
{
	std::lock_guard lock(mu_);
	return journal_;
}

// Returns the index of the first match at or after from, or -1 if none appears within limit; the
// predicate is rechecked on each notify, such as each new journal entry.
int FakeSysPower::wait_for(const std::function<bool(const PowerAccess &)> &match, size_t from,
			   std::chrono::milliseconds limit)
{
	std::unique_lock lock(mu_);
	int found = -1;
	cv_.wait_for(lock, limit, [&] {
		for (size_t i = from; i < journal_.size(); i++)
			if (match(journal_[i])) {
				found = static_cast<int>(i);
				return true;
			}
		return false;
	});
	return found;
}

int FakeSysPower::wait_for(const std::string &file, const std::string &op, size_t from,
			   std::chrono::milliseconds limit)
{
	return wait_for([&](const PowerAccess &a) { return a.file == file && a.op == op; }, from,
			limit);
}
