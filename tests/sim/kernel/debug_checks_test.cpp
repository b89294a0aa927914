// The kernel's debug checks fire as reports the test can see.
#include <linux/delay.h>
#include <linux/kthread.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/workqueue.h>

#include "kernel_fixture.h"

#include <functional>
#include <string>

namespace {

using vesk::test::KernelTest;

struct CheckCase {
	const char *name;
	std::function<void()> act;
	const char *kind;
	const char *text_has;
};

void PrintTo(const CheckCase &c, std::ostream *os)
{
	*os << c.name;
}

DEFINE_SPINLOCK(lock_a);
DEFINE_MUTEX(mutex_a);
DEFINE_MUTEX(mutex_b);

class DebugCheck : public KernelTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(DebugCheck, IsReported)
{
	GetParam().act();
	auto bugs = take_bugs(GetParam().kind);
	ASSERT_EQ(bugs.size(), 1u) << dmesg();
	EXPECT_NE(bugs[0].text.find(GetParam().text_has), std::string::npos) << bugs[0].text;
}

INSTANTIATE_TEST_SUITE_P(
	Kernel, DebugCheck,
	::testing::Values(
		CheckCase{"msleep_under_spinlock",
			  [] {
				  spin_lock(&lock_a);
				  msleep(1);
				  spin_unlock(&lock_a);
			  },
			  "sleep-in-atomic", "BUG: sleeping function called from invalid context"},
		CheckCase{"mutex_with_irqs_off",
			  [] {
				  unsigned long flags;
				  local_irq_save(flags);
				  mutex_lock(&mutex_a);
				  mutex_unlock(&mutex_a);
				  local_irq_restore(flags);
			  },
			  "sleep-in-atomic", "irqs_disabled(): 1"},
		CheckCase{"lock_order_inversion",
			  [] {
				  mutex_lock(&mutex_a);
				  mutex_lock(&mutex_b);
				  mutex_unlock(&mutex_b);
				  mutex_unlock(&mutex_a);
				  mutex_lock(&mutex_b);
				  mutex_lock(&mutex_a);
				  mutex_unlock(&mutex_a);
				  mutex_unlock(&mutex_b);
			  },
			  "lock-order", "possible circular locking dependency detected"},
		CheckCase{"kthread_ends_holding_a_mutex",
			  [] {
				  kthread_run(
					  [](void *) {
						  mutex_lock(&mutex_a);
						  return 0;
					  },
					  nullptr, "forgetful");
				  msleep(1);
				  mutex_a.owner = nullptr; /* let the test's teardown go on */
			  },
			  "lock-held-at-exit", "task forgetful exited with lock mutex_a held"},
		CheckCase{"work_returns_holding_a_spinlock",
			  [] {
				  static struct work_struct w;
				  INIT_WORK(&w, [](struct work_struct *) { spin_lock(&lock_a); });
				  schedule_work(&w);
				  flush_work(&w);
				  lock_a.locked = false;
			  },
			  "lock-held-at-exit", "work returned with lock lock_a held"},
		CheckCase{"wake_up_on_a_wait_queue_never_initialised",
			  [] {
				  auto *wq = static_cast<wait_queue_head_t *>(kzalloc(sizeof(wait_queue_head_t), GFP_KERNEL));
				  wake_up(wq);
				  wake_up(wq); // reported once
				  kfree(wq);
			  },
			  "lock-uninitialised", "lock used before initialisation, taken at"}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(KernelTest, ConsistentLockOrderIsQuiet)
{
	for (int i = 0; i < 3; i++) {
		mutex_lock(&mutex_a);
		spin_lock_irq(&lock_a);
		spin_unlock_irq(&lock_a);
		mutex_unlock(&mutex_a);
	}
	EXPECT_TRUE(kernel().bugs().empty());
}

} // namespace
