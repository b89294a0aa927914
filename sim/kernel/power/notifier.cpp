// Notifier chains, ordered by priority (higher first; equal ones in
// registration order).
#include <linux/kernel.h>
#include <linux/notifier.h>

#include "core/caller.h"
#include "core/kernel.h"
#include "core/module_context.h"
#include "module/leftovers.h"

#include <map>

namespace {
// Every registered block, its chain and callback, so that a module's exit
// can be checked for blocks it left behind.
struct Registered {
	// The link the block was inserted at, used to unlink it when a module leaves it behind.
	struct notifier_block **head;
	notifier_fn_t fn;
};
struct NotifierArea : vesk::Area {
	std::map<struct notifier_block *, Registered> blocks;
};

// Returns null when no kernel is alive; blocks registered then are chained but not tracked.
NotifierArea *registry()
{
	return vesk::Kernel::alive() ? &vesk::Kernel::get().area<NotifierArea>() : nullptr;
}

int chain_register(struct notifier_block **head, struct notifier_block *n)
{
	// Stops before the first block of lower priority, so among equal priorities the new one goes
	// last: adding a 5 to 10, 5, 5 gives 10, 5, 5, 5.
	while (*head) {
		// A block already in the chain is refused with a warning rather than linked twice.
		if (*head == n) {
			WARN(1, "notifier registered twice");
			return -EEXIST;
		}
		if (n->priority > (*head)->priority)
			break;
		head = &(*head)->next;
	}
	n->next = *head;
	*head = n;
	if (NotifierArea *r = registry())
		r->blocks[n] = {head, n->notifier_call};
	return 0;
}

int chain_unregister(struct notifier_block **head, struct notifier_block *n)
{
	while (*head) {
		if (*head == n) {
			*head = n->next;
			if (NotifierArea *r = registry())
				r->blocks.erase(n);
			return 0;
		}
		head = &(*head)->next;
	}
	// A block not in the chain leaves the chain unchanged.
	return -ENOENT;
}

int call_chain(struct notifier_block *nb, unsigned long val, void *v, int nr_to_call, int *nr_calls)
{
	int ret = NOTIFY_DONE;
	// An nr_to_call of -1 only counts further below zero and never reaches zero, so it means no
	// limit.
	while (nb && nr_to_call) {
		// The next block is read before the call, so a callback may unregister its own block.
		struct notifier_block *next = nb->next;
		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		// A stop bit ends the walk, and that callback's value is the result; otherwise the last
		// callback's value is returned.
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next;
		nr_to_call--;
	}
	return ret;
}
} // namespace

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb)
{
	unsigned long flags;
	spin_lock_irqsave(&nh->lock, flags);
	int ret = chain_register(&nh->head, nb);
	spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb)
{
	unsigned long flags;
	spin_lock_irqsave(&nh->lock, flags);
	int ret = chain_unregister(&nh->head, nb);
	spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	return call_chain(nh->head, val, v, -1, nullptr);
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb)
{
	mutex_lock(&nh->rwsem);
	int ret = chain_register(&nh->head, nb);
	mutex_unlock(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb)
{
	mutex_lock(&nh->rwsem);
	int ret = chain_unregister(&nh->head, nb);
	mutex_unlock(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	// An empty chain returns without taking the mutex.
	if (!nh->head)
		return NOTIFY_DONE;
	mutex_lock(&nh->rwsem);
	int ret = call_chain(nh->head, val, v, -1, nullptr);
	mutex_unlock(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
					unsigned long val_down, void *v)
{
	mutex_lock(&nh->rwsem);
	int nr = 0;
	// nr counts every callback made, the stopping one included, so the rollback calls the nr - 1
	// blocks before it with val_down: if the third block stops, the first two are told.
	int ret = call_chain(nh->head, val_up, v, -1, &nr);
	if (ret & NOTIFY_STOP_MASK)
		call_chain(nh->head, val_down, v, nr - 1, nullptr);
	mutex_unlock(&nh->rwsem);
	return ret;
}

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb)
{
	return chain_register(&nh->head, nb);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb)
{
	return chain_unregister(&nh->head, nb);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	return call_chain(nh->head, val, v, -1, nullptr);
}

namespace vesk {
std::vector<std::string> notifiers_left_by_module(const ModuleSpan &mod)
{
	std::vector<std::string> left;
	NotifierArea *r = registry();
	if (!r)
		return left;
	// Iterates over a copy because chain_unregister erases from the map being walked.
	for (auto &[nb, reg] : std::map<struct notifier_block *, Registered>(r->blocks)) {
		const void *fn = reinterpret_cast<const void *>(reg.fn);
		// A block counts as the module's when either its callback or the block itself lies in the
		// module's span.
		if (!mod.contains(fn) && !mod.contains(nb))
			continue;
		left.push_back("notifier still registered: " + symbolize(fn));
		chain_unregister(reg.head, nb);
	}
	return left;
}
} // namespace vesk
