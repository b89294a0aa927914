/*
 * Runs a simulated user process's system calls against the simulated kernel. A User owns a table
 * of open files numbered from 3 up and a list of mmap regions. Calls such as open, read, ioctl and
 * mmap run inside a Syscall guard, which checks locks and the preempt count on return, and a
 * Bound, which arms a deadline that reports a hung call and then signals the task. Results pass
 * through finish, which maps restart codes to -EINTR and clears the pending signal. ioctl records
 * its User per task, so fd_install_current and fget_current can reach that table, and every User
 * is listed globally so exit_all can release them all.
 */
#include "user.h"

#include "file.h"
#include "node.h"

#include "core/kernel.h"
#include "core/lockdep_internal.h"
#include "core/sched.h"
#include "core/task.h"

#include <linux/errno.h>
#include <linux/mm.h>
#include <linux/poll.h>
#include <linux/sched.h>

#include <fnmatch.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace vesk {

namespace {
// A system call leaves the kernel as it entered it: no lock taken on the way
// still held, the preempt count back where it was. A call made from inside
// the kernel (a test's callback) checks only what it took itself.
struct Syscall {
	// Taken when the guard is built and checked in its destructor, so every return path of a call
	// is covered.
	CallbackFrame entry = callback_enter();
	~Syscall() { check_return_to_user(entry); }
};

// Once the kernel is gone, only the memory of the last reference is left to free.
void put(fs::OpenFile *of)
{
	// While the kernel lives, fput does the full put, including the file's release; afterwards
	// only the count drops.
	if (Kernel::alive())
		fs::fput(of);
	else if (--of->refs == 0)
		delete of;
}

// A call holds its file to its end, as the kernel's fdget does for a shared
// file table: a close or an exit meanwhile leaves the last put to the call.
struct FileHeld {
	fs::OpenFile *of;
	// This extra reference keeps of alive while the call runs, even if its descriptor is closed
	// meanwhile.
	explicit FileHeld(fs::OpenFile *f) : of(f) { of->refs++; }
	~FileHeld() { put(of); }
	FileHeld(const FileHeld &) = delete;
	FileHeld &operator=(const FileHeld &) = delete;
};
} // namespace

struct User::Mapping {
	struct vm_area_struct vma = {};
	fs::OpenFile *of = nullptr;
};

User::Bound::Bound(User &u, const char *call, fs::OpenFile *of, std::string_view path, long cmd)
    : call_(call), node_(of ? of->node : nullptr), path_(path), cmd_(cmd), task_(sched().current())
{
	// A deadline set for the next call applies once and is then reset; a negative value takes the
	// configured default, and 0 arms nothing.
	int64_t ns = u.next_deadline_ns_;
	u.next_deadline_ns_ = -1;
	if (ns < 0)
		ns = (int64_t)Kernel::get().config().user_call_deadline_ns;
	if (ns > 0)
		arm((uint64_t)ns, false);
}

User::Bound::~Bound()
{
	// Once the kernel is gone the scheduler is no longer asked to cancel.
	if (event_ && Kernel::alive())
		sched().cancel_event(event_);
}

void User::Bound::arm(uint64_t ns, bool second)
{
	// Counted while the machine is awake: a suspend that a test asked for
	// may last hours, and a sleep that never ends has no wakeup to wait for.
	event_ = sched().add_event(sched().now() + ns, EventClass::Kernel, [this, ns, second] {
		// Cleared first, so the destructor does not cancel an event that already fired.
		event_ = 0;
		std::string text =
		    describe() + " still blocked after " + std::to_string(ns / 1000000) + " ms of virtual time";
		if (second) {
			// An uninterruptible wait: nothing can end the call.
			std::fprintf(stderr, "vesk: %s, a signal too; stopping the run\n", text.c_str());
			std::abort();
		}
		report_bug("hung-user-call", text, "user space");
		// The first expiry reports and signals the task, then arms the same span again; a call
		// still blocked at the second expiry stops the run.
		sched().signal(task_);
		arm(ns, true);
	});
}

std::string User::Bound::describe() const
{
	std::string what = std::string(call_) + "(";
	what += node_ ? node_->path() : std::string(path_);
	// Only a non-negative cmd is printed, as eight hex digits.
	if (cmd_ >= 0) {
		char hex[24];
		std::snprintf(hex, sizeof(hex), ", 0x%08x", (unsigned int)cmd_);
		what += hex;
	}
	return what + ")";
}

namespace {

std::set<User *> &processes()
{
	static std::set<User *> all;
	return all;
}

} // namespace

User::User()
{
	processes().insert(this);
}

User::~User()
{
	processes().erase(this);
	// Files and mappings still held are dropped as at process exit.
	release_all();
}

void User::release_all()
{
	bool alive = Kernel::alive();
	for (auto &m : maps_) {
		// The vm_ops close runs only while the kernel lives; the file reference mmap took is
		// dropped either way.
		if (alive && m->vma.vm_ops && m->vma.vm_ops->close)
			m->vma.vm_ops->close(&m->vma);
		put(m->of);
	}
	maps_.clear();
	for (auto &[fd, of] : fds_)
		put(of);
	fds_.clear();
}

void User::exit_all()
{
	// release_all empties the tables, so a later destructor finds nothing to put again.
	for (User *u : processes())
		u->release_all();
}

fs::OpenFile *User::get(int fd)
{
	auto it = fds_.find(fd);
	return it == fds_.end() ? nullptr : it->second;
}

// What user space sees of a call's result; a signal that came in is
// delivered (and so consumed) on the way out.
long User::finish(long ret)
{
	switch (ret) {
	// These restart codes reach user space as -EINTR.
	case -ERESTARTSYS:
	case -513: /* ERESTARTNOINTR */
	case -514: /* ERESTARTNOHAND */
	case -516: /* ERESTART_RESTARTBLOCK */
		ret = -EINTR;
		break;
	// A driver's -ENOIOCTLCMD, an unknown command, reaches user space as -ENOTTY.
	case -ENOIOCTLCMD:
		ret = -ENOTTY;
		break;
	}
	task_struct *t = sched().current();
	// Clearing sigpending is the delivery: the next call starts without the signal.
	t->sigpending = false;
	return ret;
}

int User::open(std::string_view path, int flags)
{
	Syscall sc;
	might_sleep();
	Bound bound(*this, "open", nullptr, path);
	int err = 0;
	// open follows a symlink at the end of the path.
	fs::NodePtr node = fs::lookup(path, true, &err);
	if (!node)
		return (int)finish(err);
	fs::OpenFile *of = nullptr;
	int ret = fs::vfs_open(node, flags, &of);
	if (ret)
		return (int)finish(ret);
	// Descriptors start at 3 and the lowest free one is taken: with 3 and 5 open, the next is 4.
	int fd = 3;
	while (fds_.count(fd))
		fd++;
	fds_[fd] = of;
	return (int)finish(fd);
}

int User::close(int fd)
{
	Syscall sc;
	fs::OpenFile *of = get(fd);
	// An unknown descriptor returns -EBADF directly, without a Bound or finish.
	if (!of)
		return -EBADF;
	Bound bound(*this, "close", of);
	// The table entry goes first, then its reference; a read in progress keeps its own through
	// FileHeld.
	fds_.erase(fd);
	fs::fput(of);
	return (int)finish(0);
}

ssize_t User::read(int fd, void *buf, size_t count)
{
	Syscall sc;
	fs::OpenFile *of = get(fd);
	if (!of)
		return -EBADF;
	FileHeld held(of);
	Bound bound(*this, "read", of);
	return finish(fs::vfs_read(of, buf, count));
}

ssize_t User::write(int fd, const void *buf, size_t count)
{
	Syscall sc;
	fs::OpenFile *of = get(fd);
	if (!of)
		return -EBADF;
	FileHeld held(of);
	Bound bound(*this, "write", of);
	return finish(fs::vfs_write(of, buf, count));
}

loff_t User::lseek(int fd, loff_t offset, int whence)
{
	Syscall sc;
	fs::OpenFile *of = get(fd);
	if (!of)
		return -EBADF;
	FileHeld held(of);
	// lseek runs without a Bound, so it has no deadline.
	return finish(fs::vfs_llseek(of, offset, whence));
}

namespace {

// Which process each task is running a system call for.
struct CallersArea : Area {
	// A task appears here only while InCall is alive on it.
	std::map<struct task_struct *, User *> users;
};

class InCall {
public:
	explicit InCall(User *u) : task_(vesk_current())
	{
		auto &m = Kernel::get().area<CallersArea>().users;
		// The previous entry is saved, so a nested call on the same task restores it on return.
		prev_ = m.count(task_) ? m[task_] : nullptr;
		m[task_] = u;
	}
	~InCall()
	{
		auto &m = Kernel::get().area<CallersArea>().users;
		if (prev_)
			m[task_] = prev_;
		else
			m.erase(task_);
	}

private:
	struct task_struct *task_;
	User *prev_;
};

User *calling_user()
{
	auto &m = Kernel::get().area<CallersArea>().users;
	auto it = m.find(vesk_current());
	return it == m.end() ? nullptr : it->second;
}

} // namespace

int User::install(fs::OpenFile *of)
{
	// The same lowest-free rule from 3 up as in open.
	int fd = 3;
	while (fds_.count(fd))
		fd++;
	fds_[fd] = of;
	return fd;
}

long User::ioctl(int fd, unsigned int cmd, unsigned long arg)
{
	Syscall sc;
	fs::OpenFile *of = get(fd);
	if (!of)
		return -EBADF;
	FileHeld held(of);
	Bound bound(*this, "ioctl", of, {}, cmd);
	// Registers this User for the task, so fd_install_current or fget_current during the ioctl
	// uses this table.
	InCall call(this);
	return finish(fs::vfs_ioctl(of, cmd, arg));
}

int fs::fd_install_current(OpenFile *of)
{
	User *u = calling_user();
	// Outside such a call no process is known, and -EBADF is returned.
	return u ? u->install(of) : -EBADF;
}

fs::OpenFile *fs::fget_current(int fd)
{
	User *u = calling_user();
	OpenFile *of = u ? u->lookup(fd) : nullptr;
	// The caller gets a reference of its own to drop.
	if (of)
		of->refs++;
	return of;
}

namespace {

// Gathers the wait queues the drivers' poll operations name.
struct PollWaits : poll_table {
	std::vector<const void *> chans;
	PollWaits()
	{
		// Records each wait queue a driver's poll passes to poll_wait; the process then blocks on
		// all of them at once.
		_qproc = [](struct file *, wait_queue_head_t *wq, poll_table *p) {
			static_cast<PollWaits *>(p)->chans.push_back(wq);
		};
		// Asks for every event until a file narrows it below.
		_key = ~0U;
	}
};

} // namespace

int User::poll(std::vector<PollFd> &fds, int timeout_ms)
{
	Syscall sc;
	might_sleep();
	// A poll with a time-out of its own is bound by it.
	std::optional<Bound> bound;
	if (timeout_ms < 0)
		bound.emplace(*this, "poll", fds.size() == 1 ? get(fds[0].fd) : nullptr,
			      fds.size() == 1 ? std::string_view() : std::string_view("several files"));
	else
		next_deadline_ns_ = -1;
	Scheduler &s = sched();
	// Time-outs are in ms and the clock in ns: 50 ms gives now + 50,000,000.
	uint64_t deadline = timeout_ms < 0 ? 0 : s.now() + (uint64_t)timeout_ms * 1000000ULL;
	bool timed_out = false;
	for (;;) {
		PollWaits waits;
		int count = 0;
		for (auto &p : fds) {
			p.revents = 0;
			// Negative descriptors are skipped with revents 0.
			if (p.fd < 0)
				continue;
			fs::OpenFile *of = get(p.fd);
			if (!of) {
				p.revents = EPOLLNVAL;
			} else {
				// Drivers may look only at what was asked for; errors and hang-ups always count.
				waits._key = p.events | EPOLLERR | EPOLLHUP;
				p.revents = fs::vfs_poll(of, &waits) & (p.events | EPOLLERR | EPOLLHUP);
			}
			count += p.revents != 0;
		}
		// After a time-out the files are checked once more, so readiness that arrived with the
		// deadline is still reported.
		if (count || timeout_ms == 0 || timed_out)
			return (int)finish(count);
		int64_t left = timeout_ms < 0 ? -1 : (int64_t)(deadline - s.now());
		if (timeout_ms >= 0 && left <= 0) {
			timed_out = true;
			continue;
		}
		// The waits are gathered again on each pass, because each pass polls the drivers anew.
		auto r = s.block_any(waits.chans, left, true);
		if (r == Scheduler::WaitResult::Signal)
			return (int)finish(-514);
		if (r == Scheduler::WaitResult::Timeout)
			timed_out = true;
	}
}

long User::poll(int fd, unsigned int events, int timeout_ms)
{
	std::vector<PollFd> one{{fd, events, 0}};
	int ret = poll(one, timeout_ms);
	// A negative result is the error; otherwise the single revents is returned.
	return ret < 0 ? ret : (long)one[0].revents;
}

int User::mmap(int fd, size_t length, int prot, loff_t offset, void **addr)
{
	Syscall sc;
	fs::OpenFile *of = get(fd);
	if (!of)
		return -EBADF;
	FileHeld held(of);
	// offset must be page aligned: with 4096-byte pages, 4096 passes and 100 gives -EINVAL.
	if (!length || (offset & (loff_t)~PAGE_MASK))
		return -EINVAL;
	Bound bound(*this, "mmap", of);
	auto m = std::make_unique<Mapping>();
	// Each region gets the next address in a private range with a page gap after it: with
	// 4096-byte pages, a 5000-byte map takes 8192, and the next starts 12288 further on.
	unsigned long len = PAGE_ALIGN(length);
	m->vma.vm_start = next_addr_;
	m->vma.vm_end = next_addr_ + len;
	next_addr_ += len + PAGE_SIZE;
	m->vma.vm_pgoff = (unsigned long)offset >> PAGE_SHIFT;
	m->vma.vm_flags = VM_SHARED | ((prot & PROT_READ) ? VM_READ : 0) | ((prot & PROT_WRITE) ? VM_WRITE : 0);
	m->vma.vm_file = &of->file;
	int ret = fs::vfs_mmap(of, &m->vma);
	if (ret)
		return (int)finish(ret);
	// The driver said yes but put no memory we can reach behind the range.
	if (!m->vma.vesk_host) {
		if (m->vma.vm_ops && m->vma.vm_ops->close)
			m->vma.vm_ops->close(&m->vma);
		return (int)finish(-ENXIO);
	}
	m->of = of;
	// The mapping takes its own reference, so closing the fd leaves the file open until munmap.
	of->refs++;
	*addr = m->vma.vesk_host;
	maps_.push_back(std::move(m));
	return (int)finish(0);
}

int User::munmap(void *addr)
{
	Syscall sc;
	// Mappings are found by the host address handed out in *addr, so only that exact address
	// unmaps.
	auto it = std::find_if(maps_.begin(), maps_.end(), [addr](auto &m) { return m->vma.vesk_host == addr; });
	if (it == maps_.end())
		return -EINVAL;
	auto m = std::move(*it);
	maps_.erase(it);
	if (m->vma.vm_ops && m->vma.vm_ops->close)
		m->vma.vm_ops->close(&m->vma);
	fs::fput(m->of);
	return (int)finish(0);
}

int User::read_file(std::string_view path, std::string *out)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return fd;
	out->clear();
	char buf[4096];
	ssize_t n;
	// Reads in 4096-byte pieces until 0 or an error; the fd is closed either way and a read error
	// is returned.
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		out->append(buf, (size_t)n);
	close(fd);
	return n < 0 ? (int)n : 0;
}

std::string User::read_file(std::string_view path)
{
	std::string out;
	// Any failure gives an empty string, the same as an empty file.
	return read_file(path, &out) == 0 ? out : std::string();
}

int User::write_file(std::string_view path, std::string_view text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	// A single write; a short count is not retried and still returns 0.
	ssize_t n = write(fd, text);
	close(fd);
	return n < 0 ? (int)n : 0;
}

bool User::exists(std::string_view path)
{
	// Looks up the path directly, without a Syscall guard or Bound.
	return fs::lookup(path) != nullptr;
}

int User::stat(std::string_view path, FileStat *st, bool follow)
{
	int err = 0;
	fs::NodePtr n = fs::lookup(path, follow, &err);
	if (!n)
		return err;
	// Indexed by the node's kind.
	static const FileStat::Type types[] = {FileStat::Type::Dir, FileStat::Type::Regular,
					       FileStat::Type::Symlink, FileStat::Type::CharDev};
	*st = {types[(int)n->kind], n->perm(), n->inode.i_rdev};
	return 0;
}

int User::readlink(std::string_view path, std::string *target)
{
	int err = 0;
	fs::NodePtr n = fs::lookup(path, false, &err);
	if (!n)
		return err;
	if (n->kind != fs::Kind::Symlink)
		return -EINVAL;
	// Stored link text is returned as is; otherwise the target node's path relative to the link's
	// directory.
	if (!n->link_text.empty()) {
		*target = n->link_text;
		return 0;
	}
	fs::NodePtr t = n->link.lock();
	if (!t || t->removed)
		return -ENOENT;
	*target = fs::relative_path(n->parent, t.get());
	return 0;
}

std::vector<std::string> User::readdir(std::string_view path, int *err)
{
	int e = 0;
	std::vector<std::string> names;
	fs::NodePtr n = fs::lookup(path, true, &e);
	if (n && n->kind != fs::Kind::Dir)
		e = -ENOTDIR;
	else if (n)
		for (auto &[name, child] : n->children)
			names.push_back(name);
	// err is 0 only for an existing directory; otherwise it is lookup's error or -ENOTDIR.
	if (err)
		*err = n && !e ? 0 : e;
	return names;
}

std::vector<std::string> User::glob(std::string_view pattern)
{
	std::vector<std::string> parts;
	for (std::string_view part : fs::split_path(pattern))
		parts.emplace_back(part);
	std::vector<std::string> out;
	std::function<void(const std::string &, size_t)> walk = [&](const std::string &dir, size_t k) {
		if (k == parts.size()) {
			out.push_back(dir.empty() ? "/" : dir);
			return;
		}
		for (const auto &name : readdir(dir.empty() ? "/" : dir)) {
			if (fnmatch(parts[k].c_str(), name.c_str(), FNM_PERIOD) == 0)
				walk(dir + "/" + name, k + 1);
		}
	};
	walk("", 0);
	// Sorted so the result does not depend on the order of children.
	std::sort(out.begin(), out.end());
	return out;
}

} // namespace vesk
