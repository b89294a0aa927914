// The pinctrl core: named pin states of a device from its "pinctrl-names" and
// "pinctrl-N" properties, selected on the controllers that own the
// configuration nodes, and the states the driver core selects around probe.
#include <linux/device.h>
#include <linux/kernel.h>
#include <linux/of.h>
#include <linux/pinctrl/consumer.h>
#include <linux/sched.h>

#include "core/kernel.h"
#include "pinctrl_core.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

// One named state: the configuration nodes it applies, in the order of its "pinctrl-N" list,
// leaving out nodes under the consumer's own node.
struct pinctrl_state {
	std::string name;
	std::vector<struct device_node *> configs;
};

// A consumer's handle: it owns its parsed states, and state is the last one selected successfully
// (null until then), which pinctrl_select_state compares against to skip a reselect.
struct pinctrl {
	struct device *dev;
	std::vector<std::unique_ptr<pinctrl_state>> states;
	pinctrl_state *state;
};

namespace vesk::pinctrl {

namespace {

// A registered controller, matched to configuration nodes by its of_node; chips are the GPIO chips
// added through add_gpio_range, searched by pinctrl_gpio_set_config.
struct Provider {
	struct device *dev;
	struct device_node *np;
	const ProviderOps *ops;
	void *data;
	std::vector<struct gpio_chip *> chips;
};

// The states the driver core looked up for a bound device.
struct DevPins {
	struct pinctrl *p = nullptr;
	pinctrl_state *default_state = nullptr;
	pinctrl_state *init_state = nullptr;
	pinctrl_state *sleep_state = nullptr;
	pinctrl_state *idle_state = nullptr;
};

// handles owns every pinctrl from pinctrl_get until it is put; last_state and config_states are
// written only after a successful select and are not cleared here.
struct PinctrlArea : Area {
	std::vector<Provider> providers;
	std::vector<std::unique_ptr<struct pinctrl>> handles;
	std::map<const struct device *, DevPins> pins;
	std::map<const struct device *, std::string> last_state;
	std::map<const struct device_node *, std::string> config_states;
};

PinctrlArea &area()
{
	return Kernel::get().area<PinctrlArea>();
}

template <typename T> T *err_ptr(long err)
{
	return static_cast<T *>(ERR_PTR(err));
}

// Walks from the node up through its ancestors and returns the first registered controller whose
// node matches, so a configuration nested below a controller's node finds it. Null means its
// controller has not registered yet.
Provider *provider_of_config(struct device_node *config)
{
	auto &providers = area().providers;
	for (struct device_node *np = config; np; np = np->parent)
		for (auto &p : providers)
			if (p.np == np)
				return &p;
	return nullptr;
}

// The controller a configuration node belongs to: an ancestor that is a
// pin controller's node, registered or not.
bool belongs_to(struct device_node *config, struct device_node *np)
{
	for (struct device_node *n = config; n; n = n->parent)
		if (n == np)
			return true;
	return false;
}

// Reads pinctrl-0, pinctrl-1 and so on until the first missing index, so pinctrl-0 and pinctrl-2
// give only state 0. No pinctrl-0 gives -ENODEV; a device without an of_node gives 0 with no
// states.
long parse_states(struct pinctrl *p)
{
	struct device_node *np = p->dev->of_node;
	if (!np)
		return 0;
	for (int n = 0;; n++) {
		std::string prop = "pinctrl-" + std::to_string(n);
		int len = 0;
		const __be32 *list = static_cast<const __be32 *>(of_get_property(np, prop.c_str(), &len));
		if (!list) {
			if (n == 0)
				return -ENODEV;
			break;
		}
		auto st = std::make_unique<pinctrl_state>();
		const char *name = nullptr;
		// A state without a name in "pinctrl-names" is named by its index, e.g. "1".
		if (of_property_read_string_index(np, "pinctrl-names", n, &name))
			st->name = std::to_string(n);
		else
			st->name = name;
		// len is in bytes and each cell is one 4-byte big-endian phandle, so 12 bytes give three
		// configurations.
		for (int i = 0; i < len / 4; i++) {
			phandle ph = __builtin_bswap32(list[i]);
			struct device_node *config = of_find_node_by_phandle(ph);
			if (!config) {
				dev_err(p->dev, "prop %s index %i invalid phandle\n", prop.c_str(), i);
				return -EINVAL;
			}
			of_node_put(config);
			/* A controller's own states (hogs) are its business. */
			if (belongs_to(config, np))
				continue;
			// One unregistered controller defers the whole get; the states pushed so far go away
			// with the handle in pinctrl_get.
			if (!provider_of_config(config))
				return -EPROBE_DEFER;
			st->configs.push_back(config);
		}
		p->states.push_back(std::move(st));
	}
	return 0;
}

// Erasing the owning pointer destroys the handle; p must not be used afterwards.
void forget(struct pinctrl *p)
{
	auto &a = area();
	a.handles.erase(std::remove_if(a.handles.begin(), a.handles.end(),
				       [p](const auto &h) { return h.get() == p; }),
			a.handles.end());
}

// Folds lookup errors into null so bind_pins can treat each state as optional.
pinctrl_state *find_state(struct pinctrl *p, const char *name)
{
	struct pinctrl_state *s = pinctrl_lookup_state(p, name);
	return IS_ERR(s) ? nullptr : s;
}

// which picks one of DevPins' states; a device not recorded by bind_pins, or without that state,
// gets 0 and no change.
int select_pm_state(struct device *dev, pinctrl_state *DevPins::*which)
{
	auto &pins = area().pins;
	auto it = pins.find(dev);
	if (it == pins.end() || !(it->second.*which))
		return 0;
	int ret = pinctrl_select_state(it->second.p, it->second.*which);
	if (ret)
		dev_err(dev, "failed to activate pinctrl state %s\n", (it->second.*which)->name.c_str());
	return ret;
}

void forget_pins(void *data)
{
	area().pins.erase(static_cast<struct device *>(data));
}

} // namespace

// data is the device passed at registration; every provider of that device is removed.
static void devm_provider_release(void *data)
{
	auto &v = area().providers;
	v.erase(std::remove_if(v.begin(), v.end(), [data](const Provider &p) { return p.dev == data; }), v.end());
}

// An of_node is required because configurations find their controller by node ancestry. If adding
// the action fails, the release runs at once and removes the entry again.
int devm_register_provider(struct device *dev, const ProviderOps *ops, void *data)
{
	if (!dev->of_node)
		return -EINVAL;
	area().providers.push_back({dev, dev->of_node, ops, data, {}});
	return devm_add_action_or_reset(dev, devm_provider_release, dev);
}

// Adds the chip to each provider registered for dev; with none registered the call does nothing.
void add_gpio_range(struct device *dev, struct gpio_chip *gc)
{
	for (auto &p : area().providers)
		if (p.dev == dev)
			p.chips.push_back(gc);
}

// Only -EPROBE_DEFER and -EINVAL fail the probe; other errors (e.g. -ENODEV) and a missing
// "default" state return 0, leaving the device unmanaged.
int bind_pins(struct device *dev)
{
	if (!dev->of_node || !of_find_property(dev->of_node, "pinctrl-0", nullptr))
		return 0;
	struct pinctrl *p = devm_pinctrl_get(dev);
	if (IS_ERR(p)) {
		long err = PTR_ERR(p);
		return err == -EPROBE_DEFER || err == -EINVAL ? (int)err : 0;
	}
	DevPins pins;
	pins.p = p;
	pins.default_state = find_state(p, PINCTRL_STATE_DEFAULT);
	if (!pins.default_state) {
		devm_pinctrl_put(p);
		return 0;
	}
	pins.init_state = find_state(p, PINCTRL_STATE_INIT);
	// "init" is preferred before probe; init_done later switches to "default".
	int ret = pinctrl_select_state(p, pins.init_state ? pins.init_state : pins.default_state);
	if (ret) {
		devm_pinctrl_put(p);
		return ret == -EPROBE_DEFER || ret == -EINVAL ? ret : 0;
	}
	pins.sleep_state = find_state(p, PINCTRL_STATE_SLEEP);
	pins.idle_state = find_state(p, PINCTRL_STATE_IDLE);
	// Recorded only after the first select succeeded, so the pm helpers act only on devices whose
	// pre-probe state took.
	area().pins[dev] = pins;
	return devm_add_action_or_reset(dev, forget_pins, dev);
}

// Runs after probe: if "init" is still current, "default" is selected; the result of that select
// is ignored.
void init_done(struct device *dev)
{
	auto &pins = area().pins;
	auto it = pins.find(dev);
	if (it == pins.end())
		return;
	DevPins &d = it->second;
	/* A driver that did not pick a state itself leaves "init" for "default". */
	if (d.init_state && d.p->state == d.init_state)
		pinctrl_select_state(d.p, d.default_state);
}

std::string device_state(const struct device *dev)
{
	auto &m = area().last_state;
	auto it = m.find(dev);
	return it == m.end() ? std::string() : it->second;
}

std::string config_state(const struct device_node *config)
{
	auto &m = area().config_states;
	auto it = m.find(config);
	return it == m.end() ? std::string() : it->second;
}

} // namespace vesk::pinctrl

using namespace vesk::pinctrl;

// The area owns the handle; the raw pointer stays valid until pinctrl_put. On a parse error the
// unique_ptr frees the partial handle.
struct pinctrl *pinctrl_get(struct device *dev)
{
	if (!dev)
		return err_ptr<struct pinctrl>(-EINVAL);
	auto p = std::make_unique<struct pinctrl>();
	p->dev = dev;
	p->state = nullptr;
	long err = parse_states(p.get());
	if (err)
		return err_ptr<struct pinctrl>(err);
	struct pinctrl *raw = p.get();
	area().handles.push_back(std::move(p));
	return raw;
}

void pinctrl_put(struct pinctrl *p)
{
	if (IS_ERR_OR_NULL(p))
		return;
	forget(p);
}

static void devm_pinctrl_release(void *data)
{
	pinctrl_put(static_cast<struct pinctrl *>(data));
}

struct pinctrl *devm_pinctrl_get(struct device *dev)
{
	struct pinctrl *p = pinctrl_get(dev);
	if (IS_ERR(p))
		return p;
	int ret = devm_add_action_or_reset(dev, devm_pinctrl_release, p);
	return ret ? err_ptr<struct pinctrl>(ret) : p;
}

// Runs devm_pinctrl_release now and drops it from the devm list, so the handle is not put a second
// time at unbind.
void devm_pinctrl_put(struct pinctrl *p)
{
	if (IS_ERR_OR_NULL(p))
		return;
	devm_release_action(p->dev, devm_pinctrl_release, p);
}

// Returns the first state with the name, so a duplicate in "pinctrl-names" shadows later ones.
struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *p, const char *name)
{
	if (IS_ERR_OR_NULL(p) || !name)
		return err_ptr<struct pinctrl_state>(-EINVAL);
	for (auto &s : p->states)
		if (s->name == name)
			return s.get();
	dev_dbg(p->dev, "using pinctrl dummy state (%s)\n", name);
	return err_ptr<struct pinctrl_state>(-ENODEV);
}

// Applies each configuration in order through its owning controller. A failure partway leaves the
// earlier ones applied while p->state and the recorded names keep their old values.
int pinctrl_select_state(struct pinctrl *p, struct pinctrl_state *s)
{
	if (IS_ERR_OR_NULL(p) || IS_ERR_OR_NULL(s))
		return -EINVAL;
	if (p->state == s)
		return 0;
	might_sleep();
	for (struct device_node *config : s->configs) {
		Provider *prov = provider_of_config(config);
		if (!prov)
			return -EPROBE_DEFER; /* its controller went away */
		int ret = prov->ops->apply(prov->data, config);
		if (ret) {
			dev_err(p->dev, "Error applying setting, reverse things back\n");
			return ret;
		}
	}
	p->state = s;
	auto &a = area();
	a.last_state[p->dev] = s->name;
	// A node shared by several devices' states shows whichever state applied it last.
	for (struct device_node *config : s->configs)
		a.config_states[config] = s->name;
	return 0;
}

// A missing state returns the lookup error (e.g. -ENODEV) and releases the handle.
struct pinctrl *devm_pinctrl_get_select(struct device *dev, const char *name)
{
	struct pinctrl *p = devm_pinctrl_get(dev);
	if (IS_ERR(p))
		return p;
	struct pinctrl_state *s = pinctrl_lookup_state(p, name);
	int ret = IS_ERR(s) ? (int)PTR_ERR(s) : pinctrl_select_state(p, s);
	if (ret) {
		devm_pinctrl_put(p);
		return err_ptr<struct pinctrl>(ret);
	}
	return p;
}

int pinctrl_pm_select_default_state(struct device *dev)
{
	return select_pm_state(dev, &DevPins::default_state);
}

int pinctrl_pm_select_init_state(struct device *dev)
{
	return select_pm_state(dev, &DevPins::init_state);
}

int pinctrl_pm_select_sleep_state(struct device *dev)
{
	return select_pm_state(dev, &DevPins::sleep_state);
}

int pinctrl_pm_select_idle_state(struct device *dev)
{
	return select_pm_state(dev, &DevPins::idle_state);
}

// The first provider that lists gc answers; no provider yet gives -EPROBE_DEFER, and one without
// the callback gives -ENOTSUPP.
int pinctrl_gpio_set_config(struct gpio_chip *gc, unsigned int offset, unsigned long config)
{
	if (!gc)
		return -EINVAL;
	for (auto &p : area().providers)
		if (std::find(p.chips.begin(), p.chips.end(), gc) != p.chips.end()) {
			if (!p.ops->gpio_set_config)
				return -ENOTSUPP;
			return p.ops->gpio_set_config(p.data, gc, offset, config);
		}
	return -EPROBE_DEFER;
}
