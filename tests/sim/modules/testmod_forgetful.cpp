// Registers callbacks into itself at init and forgets some of them at exit,
// as chosen by `forget`: "notifier", "irq", "timer", "hrtimer", "skb" or "none".
#include <linux/hrtimer.h>
#include <linux/interrupt.h>
#include <linux/module.h>
#include <linux/skbuff.h>
#include <linux/suspend.h>
#include <linux/timer.h>

#include <string.h>

// Names the one cleanup the exit skips; "none", or any other unmatched name, skips nothing.
static char *forget = (char *)"none";
module_param(forget, charp, 0444);
// 0 means no interrupt is requested.
static unsigned int irq;
module_param(irq, uint, 0444);

// Its address is the dev_id that pairs request_irq with free_irq.
static int cookie;
static struct timer_list late_timer;
static struct hrtimer late_hrtimer;
// Keeps one buffer until exit purges it.
static struct sk_buff_head held;

static int forgetful_pm(struct notifier_block *nb, unsigned long action, void *data)
{
	(void)nb;
	(void)action;
	(void)data;
	return NOTIFY_DONE;
}
static struct notifier_block forgetful_pm_nb = { .notifier_call = forgetful_pm };

static irqreturn_t forgetful_irq(int irq_nr, void *dev)
{
	(void)irq_nr;
	(void)dev;
	return IRQ_HANDLED;
}

static void forgetful_timer(struct timer_list *t)
{
	(void)t;
}

static enum hrtimer_restart forgetful_hrtimer(struct hrtimer *t)
{
	(void)t;
	return HRTIMER_NORESTART;
}

// Only the interrupt request can fail after the notifier, and it then unregisters the notifier. A
// failed skb allocation leaves the queue empty. Both timers are set 60 s out, so they are usually
// still pending at exit.
static int __init testmod_forgetful_init(void)
{
	int ret = register_pm_notifier(&forgetful_pm_nb);
	if (ret)
		return ret;
	if (irq) {
		ret = request_irq(irq, forgetful_irq, 0, "forgetful", &cookie);
		if (ret) {
			unregister_pm_notifier(&forgetful_pm_nb);
			return ret;
		}
	}
	skb_queue_head_init(&held);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (skb) {
		skb_put_data(skb, "hello", 5);
		skb_queue_tail(&held, skb);
	}
	timer_setup(&late_timer, forgetful_timer, 0);
	mod_timer(&late_timer, jiffies + msecs_to_jiffies(60000));
	hrtimer_init(&late_hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	late_hrtimer.function = forgetful_hrtimer;
	hrtimer_start(&late_hrtimer, ms_to_ktime(60000), HRTIMER_MODE_REL);
	return 0;
}
module_init(testmod_forgetful_init);

// Each strcmp is nonzero unless forget names that step, so exactly the named cleanup is skipped.
static void __exit testmod_forgetful_exit(void)
{
	if (strcmp(forget, "notifier"))
		unregister_pm_notifier(&forgetful_pm_nb);
	if (irq && strcmp(forget, "irq"))
		free_irq(irq, &cookie);
	if (strcmp(forget, "timer"))
		timer_delete_sync(&late_timer);
	if (strcmp(forget, "hrtimer"))
		hrtimer_cancel(&late_hrtimer);
	if (strcmp(forget, "skb"))
		skb_queue_purge(&held);
}
module_exit(testmod_forgetful_exit);
MODULE_LICENSE("GPL");
