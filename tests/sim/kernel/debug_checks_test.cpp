// The kernel's debug checks fire as reports the test can see.
#include <linux/debugfs.h>
#include <linux/delay.h>
#include <linux/hrtimer.h>
#include <linux/timer.h>
#include <linux/kobject.h>
#include <linux/kthread.h>
#include <linux/miscdevice.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/sysfs.h>
#include <linux/wait.h>
#include <linux/workqueue.h>

#include "kernel_fixture.h"

#include <functional>
#include <string>

namespace {

using vesk::test::KernelTest;

// One scenario for the parameterised test. name labels the case in output, act runs the offending
// code on the test's kernel, kind selects which recorded reports take_bugs hands back, and
// text_has is a substring that the single report must contain.
struct CheckCase {
	const char *name;
	std::function<void()> act;
	const char *kind;
	const char *text_has;
};

// googletest prints a parameter through this overload in failure messages. Printing only the name
// keeps the std::function member out of the output.
void PrintTo(const CheckCase &c, std::ostream *os)
{
	*os << c.name;
}

// Reports name a lock by its identifier, as the expected texts "lock lock_a held" and "lock
// mutex_a held" show. These locks are shared by several cases and by ConsistentLockOrderIsQuiet.
DEFINE_SPINLOCK(lock_a);
// A read-only attribute that sysfs_file_created_twice adds to the same kobject twice.
struct attribute knob_attr = {.name = "knob", .mode = 0444};
DEFINE_MUTEX(mutex_a);
DEFINE_MUTEX(mutex_b);

// Objects that object debugging tracks, in memory of their own.
struct Holder {
	struct timer_list timer;
	struct hrtimer hrtimer;
	struct work_struct work;
	struct delayed_work dwork;
	struct mutex lock;
};

void odebug_timer_fn(struct timer_list *) {}
enum hrtimer_restart odebug_hrtimer_fn(struct hrtimer *)
{
	return HRTIMER_NORESTART;
}
void odebug_work_fn(struct work_struct *) {}

// Allocates a zeroed Holder and initialises every tracked member, so each starts set up and idle.
// A case then arms or takes one member and frees or reinitialises it while it is still active.
Holder *new_holder()
{
	auto *h = static_cast<Holder *>(kzalloc(sizeof(Holder), GFP_KERNEL));
	timer_setup(&h->timer, odebug_timer_fn, 0);
	hrtimer_setup(&h->hrtimer, odebug_hrtimer_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	INIT_WORK(&h->work, odebug_work_fn);
	INIT_DELAYED_WORK(&h->dwork, odebug_work_fn);
	mutex_init(&h->lock);
	return h;
}

class DebugCheck : public KernelTest, public ::testing::WithParamInterface<CheckCase> {};

// Exactly one report of the case's kind must appear, with dmesg shown on failure. This also proves
// that a repeated misuse, such as the second wake_up below, is not reported twice.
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
				  // msleep may sleep while the spinlock keeps the task atomic.
				  spin_lock(&lock_a);
				  msleep(1);
				  spin_unlock(&lock_a);
			  },
			  "sleep-in-atomic", "BUG: sleeping function called from invalid context"},
		CheckCase{"mutex_with_irqs_off",
			  [] {
				  unsigned long flags;
				  // mutex_lock may sleep, so it is flagged with interrupts off even though mutex_a
				  // is uncontended here.
				  local_irq_save(flags);
				  mutex_lock(&mutex_a);
				  mutex_unlock(&mutex_a);
				  local_irq_restore(flags);
			  },
			  "sleep-in-atomic", "irqs_disabled(): 1"},
		CheckCase{"lock_order_inversion",
			  [] {
				  // The first pass records the order mutex_a then mutex_b. The second pass takes
				  // them reversed and closes a cycle, so it is reported from the recorded order
				  // alone, although one task never blocks.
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
				  // The thread takes mutex_a and returns without unlocking. msleep(1) lets it run
				  // and exit before the reports are taken.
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
				  // The work function returns with lock_a held. flush_work waits for it, so the
				  // report exists before the test looks.
				  INIT_WORK(&w, [](struct work_struct *) { spin_lock(&lock_a); });
				  schedule_work(&w);
				  flush_work(&w);
				  // Clears the held state the work item left on lock_a, so later code that takes
				  // lock_a does not find it taken.
				  lock_a.locked = false;
			  },
			  "lock-held-at-exit", "work returned with lock lock_a held"},
		CheckCase{"wake_up_on_a_wait_queue_never_initialised",
			  [] {
				  // The zeroed head never went through init_waitqueue_head, so wake_up takes an
				  // uninitialised internal lock.
				  auto *wq = static_cast<wait_queue_head_t *>(kzalloc(sizeof(wait_queue_head_t), GFP_KERNEL));
				  wake_up(wq);
				  wake_up(wq); // reported once
				  kfree(wq);
			  },
			  "lock-uninitialised", "lock used before initialisation, taken at"},
		CheckCase{"kfree_of_an_armed_timer",
			  [] {
				  Holder *h = new_holder();
				  // The timer is armed 10 jiffies ahead and is still pending when its memory is
				  // freed.
				  mod_timer(&h->timer, jiffies + 10);
				  kfree(h);
				  msleep(20); // deactivated: it does not fire in freed memory
			  },
			  "odebug", "ODEBUG: free active (active state 0) object: 0x"},
		CheckCase{"kfree_of_an_armed_hrtimer",
			  [] {
				  Holder *h = new_holder();
				  // The report names the callback as its hint, which needs odebug_hrtimer_fn to be
				  // a named function.
				  hrtimer_start(&h->hrtimer, ms_to_ktime(10), HRTIMER_MODE_REL);
				  kfree(h);
				  msleep(20);
			  },
			  "odebug", "object type: hrtimer hint: (anonymous namespace)::odebug_hrtimer_fn"},
		CheckCase{"kfree_of_queued_work",
			  [] {
				  Holder *h = new_holder();
				  schedule_work(&h->work);
				  kfree(h);
				  msleep(1);
			  },
			  "odebug", "object type: work_struct hint: (anonymous namespace)::odebug_work_fn"},
		CheckCase{"kvfree_of_pending_delayed_work",
			  [] {
				  Holder *h = new_holder();
				  // The pending part of a delayed work item is its timer, so the report names
				  // timer_list with delayed_work_timer_fn. Freeing through kvfree is checked as
				  // well.
				  schedule_delayed_work(&h->dwork, 10);
				  kvfree(h);
				  msleep(20);
			  },
			  "odebug", "object type: timer_list hint: delayed_work_timer_fn"},
		CheckCase{"kfree_of_a_held_mutex",
			  [] {
				  Holder *h = new_holder();
				  // A held mutex is freed; this is reported as a freed lock, not as an odebug
				  // object.
				  mutex_lock(&h->lock);
				  kfree(h);
			  },
			  "lock-freed", "held lock freed! "},
		CheckCase{"timer_setup_on_an_armed_timer",
			  [] {
				  Holder *h = new_holder();
				  mod_timer(&h->timer, jiffies + 10);
				  // Reinitialising an armed timer is reported, and the EXPECT shows that it leaves
				  // the timer no longer pending.
				  timer_setup(&h->timer, odebug_timer_fn, 0);
				  EXPECT_FALSE(timer_pending(&h->timer));
				  kfree(h);
			  },
			  "odebug", "ODEBUG: init active (active state 0) object: 0x"},
		CheckCase{"init_work_on_queued_work",
			  [] {
				  Holder *h = new_holder();
				  schedule_work(&h->work);
				  INIT_WORK(&h->work, odebug_work_fn);
				  msleep(1);
				  kfree(h);
			  },
			  "odebug", "ODEBUG: init active (active state 0) object: 0x"},
		CheckCase{"mutex_init_on_a_held_mutex",
			  [] {
				  Holder *h = new_holder();
				  mutex_lock(&h->lock);
				  // Reinitialising a held mutex is reported under the lock-freed kind, naming the
				  // lock by the expression &h->lock.
				  mutex_init(&h->lock);
				  kfree(h);
			  },
			  "lock-freed", "with lock &h->lock, taken at "},
		CheckCase{"sysfs_file_created_twice",
			  [] {
				  // The second create of the same attribute returns -EEXIST and raises one
				  // duplicate-name report. kobject_put then drops the reference from
				  // kobject_create_and_add.
				  struct kobject *k = kobject_create_and_add("twice", kernel_kobj);
				  EXPECT_EQ(sysfs_create_file(k, &knob_attr), 0);
				  EXPECT_EQ(sysfs_create_file(k, &knob_attr), -EEXIST);
				  kobject_put(k);
			  },
			  "duplicate-name", "sysfs: cannot create duplicate filename '/kernel/twice/knob'"},
		CheckCase{"debugfs_dir_created_twice",
			  [] {
				  struct dentry *d = debugfs_create_dir("twice", nullptr);
				  EXPECT_EQ(debugfs_create_dir("twice", nullptr), ERR_PTR(-EEXIST));
				  debugfs_remove(d);
			  },
			  "duplicate-name", "debugfs: 'twice' already exists in 'debug'"},
		CheckCase{"misc_device_registered_twice",
			  [] {
				  static const struct file_operations fops = {};
				  // Both devices share the name "twice". The clash is reported at the class device
				  // path under /devices/virtual/misc.
				  struct miscdevice one = {.minor = MISC_DYNAMIC_MINOR, .name = "twice", .fops = &fops};
				  struct miscdevice two = one;
				  EXPECT_EQ(misc_register(&one), 0);
				  EXPECT_EQ(misc_register(&two), -EEXIST);
				  misc_deregister(&one);
			  },
			  "duplicate-name", "sysfs: cannot create duplicate filename '/devices/virtual/misc/twice'"}),
	[](const auto &info) { return std::string(info.param.name); });

// Mutex then irq-safe spinlock, in the same order each time, must leave no report of any kind.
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
