#include "kernel.h"

#include "boot_hooks.h"
#include "caller.h"
#include "sched.h"
#include "debugobjects.h"
#include "fs/user.h"
#include "mm/kmemleak.h"

#include <cstdio>
#include <stdexcept>

namespace vesk {

namespace {
Kernel *the_kernel = nullptr;
}

static uint64_t next_stamp()
{
	static uint64_t stamp;
	return ++stamp;
}

Kernel::Kernel(KernelConfig config) : config_(std::move(config)), stamp_(next_stamp())
{
	if (the_kernel)
		throw std::logic_error("a kernel is already running");
	sched_ = std::make_unique<Scheduler>(config_.seed, config_.shake);
	the_kernel = this;
	run_boot_hooks();
}

Kernel::~Kernel()
{
	// User space is gone first, so that modules are unloaded unused.
	User::exit_all();
	// Shutdown hooks may create areas; those are shut down too.
	for (size_t i = order_.size(); i-- > 0;)
		areas_.at(order_[i])->unload();
	for (size_t i = order_.size(); i-- > 0;)
		areas_.at(order_[i])->shutdown();
	for (size_t i = order_.size(); i-- > 0;)
		areas_.at(order_[i])->late_shutdown();
	sched_->kill_all();
	// Areas free their objects as a whole, active ones included.
	odebug_enable(false);
	while (!order_.empty()) {
		std::type_index t = order_.back();
		order_.pop_back();
		stamp_ = next_stamp();
		auto node = areas_.extract(t);
		node.mapped().reset();
	}
	// What no area freed is left by a module or by the kernel itself.
	mm::report_leaks_at_teardown();
	odebug_enable(true);
	sched_.reset();
	the_kernel = nullptr;
}

Kernel &Kernel::get()
{
	if (!the_kernel) {
		std::fprintf(stderr, "vesk: kernel function called with no kernel running\n");
		std::abort();
	}
	return *the_kernel;
}

bool Kernel::alive()
{
	return the_kernel != nullptr;
}

void Kernel::report_bug(std::string kind, std::string text, std::string where)
{
	if (where.empty())
		where = call_site();
	bugs_.push_back({std::move(kind), std::move(text), std::move(where)});
	if (report_hook)
		report_hook(bugs_.back());
}

std::vector<BugReport> Kernel::take_bugs(const std::string &kind)
{
	std::vector<BugReport> match, rest;
	for (auto &b : bugs_)
		(b.kind == kind ? match : rest).push_back(std::move(b));
	bugs_.swap(rest);
	return match;
}

std::vector<BugReport> Kernel::take_bugs()
{
	std::vector<BugReport> out;
	out.swap(bugs_);
	return out;
}

void report_bug(std::string kind, std::string text, std::string where)
{
	Kernel::get().report_bug(std::move(kind), std::move(text), std::move(where));
}

std::string describe(const BugReport &b)
{
	std::string s = b.kind + ": " + b.text;
	if (!b.where.empty() && b.text.find(b.where) == std::string::npos)
		s += " (at " + b.where + ")";
	return s;
}

} // namespace vesk
