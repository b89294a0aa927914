// The common clock framework, as far as the modules use it: providers from
// the device tree, consumer handles, shared prepare/enable counts and rates.
#include <linux/clk-provider.h>
#include <linux/clk.h>
#include <linux/device.h>
#include <linux/kernel.h>
#include <linux/of.h>
#include <linux/sched.h>
#include <linux/slab.h>

#include "../base/held.h"
#include "../core/kernel.h"
#include "clk_internal.h"
#include "lib/fault_inject.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// One per registered clock, shared by every handle to it. The counts are totals over all users:
// consumer handles plus prepared or enabled child clocks.
struct clk_core {
	std::string name;
	std::string parent_name; /* empty for a root */
	struct clk_core *parent; /* null for a root or an orphan */
	struct clk_hw *hw;
	const struct clk_ops *ops;
	unsigned long flags;
	// Cached rate, refreshed only by `recalc`.
	unsigned long rate;
	unsigned int prepare_count;
	unsigned int enable_count;
};

/* One per consumer: its own counts are checked when it is put. */
struct clk {
	struct clk_core *core;
	struct device *dev;
	std::string con_id;
	// This consumer's own share of the core's counts. `clk_put` reports a handle that still holds
	// any.
	unsigned int prepare_count;
	unsigned int enable_count;
};

namespace {

// A device-tree clock provider: `get` turns a phandle spec plus `data` into a `clk_hw`.
struct Provider {
	struct device_node *np;
	struct clk_hw *(*get)(struct of_phandle_args *, void *);
	void *data;
};

struct ClkArea : vesk::Area {
	// Owns every core. `clk_hw_unregister` erases one, which destroys it.
	std::vector<std::unique_ptr<clk_core>> cores;
	std::vector<Provider> providers;
	// Every live handle, including each `hw->clk`. `clk_put` removes a handle; the destructor
	// deletes any left over.
	std::vector<struct clk *> handles;
	std::set<void *> owned; // fixed clocks the framework allocated
	// Clocks of the kernel image stay registered until the machine goes.
	~ClkArea() override
	{
		for (struct clk *c : handles)
			delete c;
		for (void *p : owned)
			kfree(p);
	}
};

ClkArea &area()
{
	return vesk::Kernel::get().area<ClkArea>();
}

void core_unprepare(struct clk_core *core);
void core_disable(struct clk_core *core);

// With a `recalc_rate` op, the op decides from the parent's rate, which is 0 for a root or an
// orphan. Without one, a child copies its parent's rate, and a root keeps whatever rate it already
// had.
unsigned long recalc(struct clk_core *core)
{
	unsigned long parent_rate = core->parent ? core->parent->rate : 0;
	if (core->ops && core->ops->recalc_rate)
		core->rate = core->ops->recalc_rate(core->hw, parent_rate);
	else if (core->parent)
		core->rate = parent_rate;
	return core->rate;
}

// A rate change reaches every clock below.
void recalc_tree(struct clk_core *core)
{
	// Depth first. Each level scans the whole core list for children.
	recalc(core);
	for (auto &c : area().cores)
		if (c->parent == core)
			recalc_tree(c.get());
}

// Prepare and enable counts of the clock itself; each first count takes one
// of its parent's, each last release gives it back.
int core_prepare(struct clk_core *core)
{
	// Only the 0→1 transition does work: the parent is prepared first, then the op runs. If the op
	// fails, the parent's prepare is undone and this count stays 0. Preparing a leaf raises each
	// ancestor only if that ancestor was at 0.
	if (!core)
		return 0;
	if (!core->prepare_count) {
		int ret = core_prepare(core->parent);
		if (ret)
			return ret;
		if (core->ops->prepare && (ret = core->ops->prepare(core->hw))) {
			core_unprepare(core->parent);
			return ret;
		}
	}
	core->prepare_count++;
	return 0;
}

void core_unprepare(struct clk_core *core)
{
	// A zero count is ignored. Only the 1→0 transition runs the op and then releases the parent,
	// the reverse of `core_prepare`.
	if (!core || !core->prepare_count || --core->prepare_count)
		return;
	if (core->ops->unprepare)
		core->ops->unprepare(core->hw);
	core_unprepare(core->parent);
}

// Same scheme as `core_prepare`, for enable counts.
int core_enable(struct clk_core *core)
{
	if (!core)
		return 0;
	if (!core->enable_count) {
		int ret = core_enable(core->parent);
		if (ret)
			return ret;
		if (core->ops->enable && (ret = core->ops->enable(core->hw))) {
			core_disable(core->parent);
			return ret;
		}
	}
	core->enable_count++;
	return 0;
}

void core_disable(struct clk_core *core)
{
	if (!core || !core->enable_count || --core->enable_count)
		return;
	if (core->ops->disable)
		core->ops->disable(core->hw);
	core_disable(core->parent);
}

struct clk *make_handle(struct clk_core *core, struct device *dev, const char *con_id)
{
	clk *c = new clk;
	c->core = core;
	c->dev = dev;
	c->con_id = con_id ? con_id : "";
	c->prepare_count = 0;
	c->enable_count = 0;
	area().handles.push_back(c);
	return c;
}

} // namespace

// The device argument is unused, and only the first parent name counts. If no registered core has
// that name, the clock stays an orphan until one does. If several share the name, the last in the
// list wins. The core is appended only after both scans, so it never matches itself.
int clk_hw_register(struct device *, struct clk_hw *hw)
{
	if (!hw->init || !hw->init->name || !hw->init->ops)
		return -EINVAL;
	auto core = std::make_unique<clk_core>();
	core->name = hw->init->name;
	core->hw = hw;
	core->ops = hw->init->ops;
	core->flags = hw->init->flags;
	if (hw->init->num_parents && hw->init->parent_names && hw->init->parent_names[0])
		core->parent_name = hw->init->parent_names[0];
	for (auto &c : area().cores)
		if (!core->parent_name.empty() && c->name == core->parent_name)
			core->parent = c.get();
	hw->core = core.get();
	recalc(core.get());
	// Orphans registered before their parent are adopted now.
	for (auto &c : area().cores)
		if (!c->parent && c->parent_name == core->name) {
			c->parent = core.get();
			recalc_tree(c.get());
		}
	area().cores.push_back(std::move(core));
	hw->clk = make_handle(hw->core, nullptr, nullptr);
	return 0;
}

// The `hw->clk` handle is put first. Children become orphans but keep their `parent_name`, so a
// later clock registered with the same name adopts them again. Their rates are not recalculated
// here.
void clk_hw_unregister(struct clk_hw *hw)
{
	if (!hw || !hw->core)
		return;
	auto &a = area();
	clk_put(hw->clk);
	hw->clk = nullptr;
	for (auto &c : a.cores)
		if (c->parent == hw->core)
			c->parent = nullptr;
	a.cores.erase(std::remove_if(a.cores.begin(), a.cores.end(),
				     [hw](auto &c) { return c.get() == hw->core; }),
		      a.cores.end());
	hw->core = nullptr;
}

static void devm_clk_hw_release(void *data)
{
	clk_hw_unregister(static_cast<struct clk_hw *>(data));
}

int devm_clk_hw_register(struct device *dev, struct clk_hw *hw)
{
	int ret = clk_hw_register(dev, hw);
	if (ret)
		return ret;
	// If recording the action fails, `devm_add_action_or_reset` unregisters the clock immediately.
	return devm_add_action_or_reset(dev, devm_clk_hw_release, hw);
}

const char *clk_hw_get_name(const struct clk_hw *hw)
{
	// Unlike `clk_hw_get_rate`, this needs a registered `hw`: `core` must be non-null.
	return hw->core->name.c_str();
}

unsigned long clk_hw_get_rate(const struct clk_hw *hw)
{
	return hw->core ? hw->core->rate : 0;
}

namespace {
struct fixed_rate {
	struct clk_hw hw;
	unsigned long rate;
	struct clk_init_data init;
	char name[64];
};

unsigned long fixed_recalc(struct clk_hw *hw, unsigned long)
{
	return container_of(hw, struct fixed_rate, hw)->rate;
}

const struct clk_ops fixed_ops = {.recalc_rate = fixed_recalc};
} // namespace

// The parent-name argument is ignored, so a fixed-rate clock is always a root. Names longer than
// 63 characters are truncated. Recording the block in `owned` lets the area free still-registered
// clocks.
struct clk_hw *clk_hw_register_fixed_rate(struct device *dev, const char *name, const char *,
					  unsigned long flags, unsigned long fixed_rate)
{
	auto *f = static_cast<struct fixed_rate *>(kzalloc(sizeof(struct fixed_rate), GFP_KERNEL));
	snprintf(f->name, sizeof(f->name), "%s", name);
	f->rate = fixed_rate;
	f->init.name = f->name;
	f->init.ops = &fixed_ops;
	f->init.flags = flags;
	f->hw.init = &f->init;
	int ret = clk_hw_register(dev, &f->hw);
	if (ret) {
		kfree(f);
		return (struct clk_hw *)ERR_PTR(ret);
	}
	area().owned.insert(f);
	return &f->hw;
}

void clk_hw_unregister_fixed_rate(struct clk_hw *hw)
{
	clk_hw_unregister(hw);
	area().owned.erase(container_of(hw, struct fixed_rate, hw));
	kfree(container_of(hw, struct fixed_rate, hw));
}

int of_clk_add_hw_provider(struct device_node *np,
			   struct clk_hw *(*get)(struct of_phandle_args *, void *), void *data)
{
	// Takes a node reference that `of_clk_del_provider` drops. With several providers for one
	// node, lookups use the first, and deletion removes the first.
	area().providers.push_back({of_node_get(np), get, data});
	return 0;
}

void of_clk_del_provider(struct device_node *np)
{
	auto &p = area().providers;
	for (auto it = p.begin(); it != p.end(); ++it)
		if (it->np == np) {
			of_node_put(it->np);
			p.erase(it);
			return;
		}
}

static void devm_clk_provider_release(void *data)
{
	of_clk_del_provider(static_cast<struct device_node *>(data));
}

int devm_of_clk_add_hw_provider(struct device *dev,
				struct clk_hw *(*get)(struct of_phandle_args *, void *), void *data)
{
	int ret = of_clk_add_hw_provider(dev->of_node, get, data);
	if (ret)
		return ret;
	return devm_add_action_or_reset(dev, devm_clk_provider_release, dev->of_node);
}

struct clk_hw *of_clk_hw_simple_get(struct of_phandle_args *, void *data)
{
	return static_cast<struct clk_hw *>(data);
}

// The first cell selects the entry, and no cells means 0. Example: `clocks = <&ccu 3>` with `num`
// 4 returns `hws[3]`; index 4 gives `-EINVAL`.
struct clk_hw *of_clk_hw_onecell_get(struct of_phandle_args *clkspec, void *data)
{
	auto *cells = static_cast<struct clk_hw_onecell_data *>(data);
	unsigned int idx = clkspec->args_count ? clkspec->args[0] : 0;
	if (idx >= cells->num)
		return (struct clk_hw *)ERR_PTR(-EINVAL);
	return cells->hws[idx];
}

// Fault injection fails first as `-ENOENT`. Only the first provider for the node is asked. No
// provider gives `-EPROBE_DEFER`, so the consumer retries once the provider appears. A provider
// answering null or an unregistered `hw` gives `-ENOENT`.
struct clk *of_clk_get_from_provider(struct of_phandle_args *clkspec)
{
	if (!clkspec)
		return (struct clk *)ERR_PTR(-EINVAL);
	if (vesk::fault::inject(vesk::fault::Resource::ClockGet))
		return (struct clk *)ERR_PTR(-ENOENT);
	for (auto &p : area().providers) {
		if (p.np != clkspec->np)
			continue;
		struct clk_hw *hw = p.get(clkspec, p.data);
		if (IS_ERR(hw))
			return (struct clk *)hw;
		if (!hw || !hw->core)
			return (struct clk *)ERR_PTR(-ENOENT);
		// Each lookup makes a fresh handle on the shared core, so two consumers of one clock hold
		// separate counts.
		struct clk *c = make_handle(hw->core, nullptr, nullptr);
		// Its provider may go first; the name is kept, the counts are the handle's.
		vesk::held::take(c, nullptr, [c, name = hw->core->name] {
			std::string what = "clock " + name;
			if (c->enable_count || c->prepare_count)
				what += " (enabled " + std::to_string(c->enable_count) + ", prepared " +
					std::to_string(c->prepare_count) + ")";
			return what;
		});
		return c;
	}
	return (struct clk *)ERR_PTR(-EPROBE_DEFER);
}

struct clk *of_clk_get(struct device_node *np, int index)
{
	struct of_phandle_args args;
	int ret = of_parse_phandle_with_args(np, "clocks", "#clock-cells", index, &args);
	if (ret)
		return (struct clk *)ERR_PTR(ret);
	struct clk *c = of_clk_get_from_provider(&args);
	// The node reference from the phandle parse is dropped; the handle refers to the core, not the
	// node.
	of_node_put(args.np);
	return c;
}

// A null name means index 0. A name missing from "clock-names" gives `-ENOENT`, which
// `devm_clk_get_optional` treats as absent.
struct clk *of_clk_get_by_name(struct device_node *np, const char *name)
{
	int index = 0;
	if (name) {
		index = of_property_match_string(np, "clock-names", name);
		if (index < 0)
			return (struct clk *)ERR_PTR(-ENOENT);
	}
	return of_clk_get(np, index);
}

// Device-tree lookup only, so a device without an `of_node` gets `-ENOENT`. On success the handle
// is tied to `dev` and records the connection id.
struct clk *clk_get(struct device *dev, const char *id)
{
	if (!dev || !dev->of_node)
		return (struct clk *)ERR_PTR(-ENOENT);
	struct clk *c = of_clk_get_by_name(dev->of_node, id);
	if (!IS_ERR(c)) {
		c->dev = dev;
		c->con_id = id ? id : "";
		vesk::held::serve(c, dev);
	}
	return c;
}

// Null and error pointers are accepted. A handle still holding counts is reported, but nothing
// here lowers the core's counts.
void clk_put(struct clk *clk)
{
	if (IS_ERR_OR_NULL(clk))
		return;
	if (clk->enable_count || clk->prepare_count) {
		std::string text = std::string("clock ") + clk->core->name + " put while its user holds " +
				   std::to_string(clk->enable_count) + " enable and " +
				   std::to_string(clk->prepare_count) + " prepare counts";
		if (clk->dev)
			text = std::string(dev_name(clk->dev)) + ": " + text;
		printk(KERN_WARNING "%s\n", text.c_str());
		vesk::report_bug("clk", text);
	}
	auto &h = area().handles;
	h.erase(std::remove(h.begin(), h.end(), clk), h.end());
	vesk::held::give(clk);
	delete clk;
}

static void devm_clk_release(void *data)
{
	clk_put(static_cast<struct clk *>(data));
}

static void devm_clk_release_enabled(void *data)
{
	auto *c = static_cast<struct clk *>(data);
	clk_disable_unprepare(c);
	clk_put(c);
}

static void devm_clk_release_prepared(void *data)
{
	auto *c = static_cast<struct clk *>(data);
	clk_unprepare(c);
	clk_put(c);
}

struct clk *devm_clk_get(struct device *dev, const char *id)
{
	struct clk *c = clk_get(dev, id);
	if (IS_ERR(c))
		return c;
	int ret = devm_add_action_or_reset(dev, devm_clk_release, c);
	return ret ? (struct clk *)ERR_PTR(ret) : c;
}

// Only `-ENOENT` becomes a null handle, which every consumer call here accepts as a no-op.
// Deferral and other errors pass through unchanged.
struct clk *devm_clk_get_optional(struct device *dev, const char *id)
{
	struct clk *c = devm_clk_get(dev, id);
	return PTR_ERR(c) == -ENOENT ? nullptr : c;
}

// Enabled before the release action is recorded. If recording fails, the reset runs
// `devm_clk_release_enabled`, which disables, unprepares and puts the handle.
struct clk *devm_clk_get_enabled(struct device *dev, const char *id)
{
	struct clk *c = clk_get(dev, id);
	if (IS_ERR(c))
		return c;
	int ret = clk_prepare_enable(c);
	if (ret) {
		clk_put(c);
		return (struct clk *)ERR_PTR(ret);
	}
	ret = devm_add_action_or_reset(dev, devm_clk_release_enabled, c);
	return ret ? (struct clk *)ERR_PTR(ret) : c;
}

struct clk *devm_clk_get_prepared(struct device *dev, const char *id)
{
	struct clk *c = clk_get(dev, id);
	if (IS_ERR(c))
		return c;
	int ret = clk_prepare(c);
	if (ret) {
		clk_put(c);
		return (struct clk *)ERR_PTR(ret);
	}
	ret = devm_add_action_or_reset(dev, devm_clk_release_prepared, c);
	return ret ? (struct clk *)ERR_PTR(ret) : c;
}

// Matches only actions added by `devm_clk_get`. Handles from the enabled or prepared variants are
// registered under other release functions.
void devm_clk_put(struct device *dev, struct clk *clk)
{
	devm_release_action(dev, devm_clk_release, clk);
}

// Fault injection comes before `core_prepare`, so an injected failure leaves no counts behind. The
// core's count rises before the handle's.
int clk_prepare(struct clk *clk)
{
	if (!clk)
		return 0;
	might_sleep();
	if (vesk::fault::inject(vesk::fault::Resource::ClockPrepare))
		return -ETIMEDOUT;
	int ret = core_prepare(clk->core);
	if (ret)
		return ret;
	clk->prepare_count++;
	return 0;
}

static void unbalanced(struct clk *clk, const char *what)
{
	std::string text = std::string("clock ") + clk->core->name + ": unbalanced " + what;
	printk(KERN_WARNING "%s\n", text.c_str());
	vesk::report_bug("clk", text);
}

// Drops one of the consumer's counts; a consumer without one is reported and
// changes nothing.
static bool drop_count(struct clk *clk, unsigned int &mine, const char *what)
{
	if (!mine) {
		unbalanced(clk, what);
		return false;
	}
	mine--;
	return true;
}

void clk_unprepare(struct clk *clk)
{
	if (!clk)
		return;
	if (drop_count(clk, clk->prepare_count, "unprepare"))
		core_unprepare(clk->core);
}

// The core must be prepared by some user, not necessarily this handle. Otherwise the call fails
// with `-ESHUTDOWN` and no count changes.
int clk_enable(struct clk *clk)
{
	if (!clk)
		return 0;
	struct clk_core *core = clk->core;
	if (!core->prepare_count) {
		unbalanced(clk, "enable of an unprepared clock");
		return -ESHUTDOWN;
	}
	int ret = core_enable(core);
	if (ret)
		return ret;
	clk->enable_count++;
	return 0;
}

void clk_disable(struct clk *clk)
{
	if (!clk)
		return;
	if (drop_count(clk, clk->enable_count, "disable"))
		core_disable(clk->core);
}

// If enabling fails, the prepare is undone, so the caller is left holding no counts.
int clk_prepare_enable(struct clk *clk)
{
	int ret = clk_prepare(clk);
	if (ret)
		return ret;
	ret = clk_enable(clk);
	if (ret)
		clk_unprepare(clk);
	return ret;
}

void clk_disable_unprepare(struct clk *clk)
{
	clk_disable(clk);
	clk_unprepare(clk);
}

unsigned long clk_get_rate(struct clk *clk)
{
	if (!clk)
		return 0;
	// With `CLK_GET_RATE_NOCACHE`, every read recalculates the rate and stores the result.
	if (clk->core->flags & CLK_GET_RATE_NOCACHE)
		return recalc(clk->core);
	return clk->core->rate;
}

long clk_round_rate(struct clk *clk, unsigned long rate)
{
	if (!clk)
		return 0;
	struct clk_core *core = clk->core;
	unsigned long parent = core->parent ? core->parent->rate : 0;
	// `determine_rate` is preferred, with a request bounded by 0 and `ULONG_MAX`. A nonzero error
	// is returned as the result. With neither op, the current rate is the answer, whatever was
	// asked.
	if (core->ops->determine_rate) {
		struct clk_rate_request req = {rate, 0, ULONG_MAX, 0};
		int ret = core->ops->determine_rate(core->hw, &req);
		return ret ? ret : (long)req.rate;
	}
	if (core->ops->round_rate)
		return core->ops->round_rate(core->hw, rate, &parent);
	return (long)core->rate;
}

int clk_set_rate(struct clk *clk, unsigned long rate)
{
	if (!clk)
		return 0;
	might_sleep();
	struct clk_core *core = clk->core;
	// Without a `set_rate` op, only asking for the current rate succeeds.
	if (!core->ops->set_rate)
		return core->rate == rate ? 0 : -EINVAL;
	long rounded = clk_round_rate(clk, rate);
	if (rounded < 0)
		return (int)rounded;
	int ret = core->ops->set_rate(core->hw, (unsigned long)rounded, core->parent ? core->parent->rate : 0);
	// The subtree is recalculated even when `set_rate` failed, so cached rates follow what the ops
	// report.
	recalc_tree(core);
	return ret;
}

bool __clk_is_enabled(struct clk *clk)
{
	return clk && clk->core->enable_count;
}

const char *__clk_get_name(const struct clk *clk)
{
	return clk ? clk->core->name.c_str() : nullptr;
}

struct clk *clk_get_parent(struct clk *clk)
{
	if (!clk || !clk->core->parent)
		return nullptr;
	// Returns the parent's registration handle (`hw->clk`), not a new one.
	return clk->core->parent->hw->clk;
}

namespace {
struct fixed_factor {
	struct clk_hw hw;
	unsigned int mult, div;
	struct clk_init_data init;
	const char *parent;
	char name[64];
	char parent_name[64];
};

unsigned long factor_recalc(struct clk_hw *hw, unsigned long parent_rate)
{
	auto *f = container_of(hw, struct fixed_factor, hw);
	// The 64-bit product avoids overflow before dividing. Example: 24 MHz × 3 / 2 = 36 MHz.
	return (unsigned long)((u64)parent_rate * f->mult / f->div);
}

const struct clk_ops factor_ops = {.recalc_rate = factor_recalc};
} // namespace

struct clk_hw *clk_hw_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
					    unsigned long flags, unsigned int mult, unsigned int div)
{
	// A zero divisor or a missing parent is rejected before anything is allocated. Both names are
	// copied into the block, and `parent_names` points at that copy.
	if (!div || !parent_name)
		return (struct clk_hw *)ERR_PTR(-EINVAL);
	auto *f = static_cast<struct fixed_factor *>(kzalloc(sizeof(struct fixed_factor), GFP_KERNEL));
	if (!f)
		return (struct clk_hw *)ERR_PTR(-ENOMEM);
	snprintf(f->name, sizeof(f->name), "%s", name);
	snprintf(f->parent_name, sizeof(f->parent_name), "%s", parent_name);
	f->parent = f->parent_name;
	f->mult = mult;
	f->div = div;
	f->init.name = f->name;
	f->init.ops = &factor_ops;
	f->init.flags = flags;
	f->init.parent_names = &f->parent;
	f->init.num_parents = 1;
	f->hw.init = &f->init;
	int ret = clk_hw_register(dev, &f->hw);
	if (ret) {
		kfree(f);
		return (struct clk_hw *)ERR_PTR(ret);
	}
	area().owned.insert(f);
	return &f->hw;
}

void clk_hw_unregister_fixed_factor(struct clk_hw *hw)
{
	clk_hw_unregister(hw);
	area().owned.erase(container_of(hw, struct fixed_factor, hw));
	kfree(container_of(hw, struct fixed_factor, hw));
}

namespace {

struct bulk_all {
	int num;
	struct clk_bulk_data *clks;
};

// Puts the handles in reverse order. `num` holds only the handles actually obtained, so a partial
// set is released correctly.
void devm_clk_bulk_release_all(struct device *, void *res)
{
	auto *b = static_cast<bulk_all *>(res);
	for (int i = b->num - 1; i >= 0; i--)
		clk_put(b->clks[i].clk);
	kfree(b->clks);
}

} // namespace

// With no `of_node` or no clocks, returns 0 and leaves `*clks` untouched. A missing "clock-names"
// entry leaves that id null. On the first failure, the handles obtained so far are put and the
// block is freed without ever being attached.
int devm_clk_bulk_get_all(struct device *dev, struct clk_bulk_data **clks)
{
	if (!dev->of_node)
		return 0;
	int count = of_count_phandle_with_args(dev->of_node, "clocks", "#clock-cells");
	if (count <= 0)
		return 0;
	auto *b = static_cast<bulk_all *>(devres_alloc(devm_clk_bulk_release_all, sizeof(bulk_all), GFP_KERNEL));
	if (!b)
		return -ENOMEM;
	b->clks = static_cast<struct clk_bulk_data *>(kcalloc(count, sizeof(struct clk_bulk_data), GFP_KERNEL));
	if (!b->clks) {
		devres_free(b);
		return -ENOMEM;
	}
	for (int i = 0; i < count; i++) {
		const char *id = nullptr;
		of_property_read_string_index(dev->of_node, "clock-names", i, &id);
		struct clk *c = of_clk_get(dev->of_node, i);
		if (IS_ERR(c)) {
			int err = (int)PTR_ERR(c);
			b->num = i;
			devm_clk_bulk_release_all(dev, b);
			devres_free(b);
			return err;
		}
		c->dev = dev;
		c->con_id = id ? id : "";
		vesk::held::serve(c, dev);
		b->clks[i] = {id, c};
	}
	b->num = count;
	*clks = b->clks;
	devres_add(dev, b);
	return count;
}

int clk_bulk_prepare(int num_clks, const struct clk_bulk_data *clks)
{
	// On failure, clocks 0 through i−1 are unprepared again, in reverse order.
	for (int i = 0; i < num_clks; i++)
		if (int ret = clk_prepare(clks[i].clk)) {
			clk_bulk_unprepare(i, clks);
			return ret;
		}
	return 0;
}

void clk_bulk_unprepare(int num_clks, const struct clk_bulk_data *clks)
{
	// Works from index `num_clks`−1 down to 0. A count of 0 does nothing.
	while (--num_clks >= 0)
		clk_unprepare(clks[num_clks].clk);
}

int clk_bulk_enable(int num_clks, const struct clk_bulk_data *clks)
{
	for (int i = 0; i < num_clks; i++)
		if (int ret = clk_enable(clks[i].clk)) {
			clk_bulk_disable(i, clks);
			return ret;
		}
	return 0;
}

void clk_bulk_disable(int num_clks, const struct clk_bulk_data *clks)
{
	while (--num_clks >= 0)
		clk_disable(clks[num_clks].clk);
}

int clk_bulk_prepare_enable(int num_clks, const struct clk_bulk_data *clks)
{
	if (int ret = clk_bulk_prepare(num_clks, clks))
		return ret;
	// `clk_bulk_enable` has already undone its own enables, so only the prepares remain to be
	// undone.
	if (int ret = clk_bulk_enable(num_clks, clks)) {
		clk_bulk_unprepare(num_clks, clks);
		return ret;
	}
	return 0;
}

void clk_bulk_disable_unprepare(int num_clks, const struct clk_bulk_data *clks)
{
	clk_bulk_disable(num_clks, clks);
	clk_bulk_unprepare(num_clks, clks);
}

namespace vesk::clk {

// Returns 1 if enabled, 0 if not, and -1 when no core has that name. The first match decides.
int enabled(std::string_view name)
{
	for (const auto &core : area().cores)
		if (core->name == name)
			return core->enable_count ? 1 : 0;
	return -1;
}

size_t handles()
{
	return area().handles.size();
}

// Counts handles of every kind on cores with this name, including each `hw->clk`.
size_t handles(std::string_view name)
{
	size_t n = 0;
	for (const struct clk *c : area().handles)
		if (c->core->name == name)
			n++;
	return n;
}

} // namespace vesk::clk
