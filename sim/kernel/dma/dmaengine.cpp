// dmaengine: controllers register their channels; clients ask for a channel
// by the name in their device-tree node's "dma-names", which the controller
// named by "dmas" translates (of_dma_controller_register). A channel has one
// client at a time.
#include <linux/dmaengine.h>
#include <linux/of_dma.h>

#include <linux/device.h>
#include <linux/mutex.h>
#include <linux/printk.h>

#include "core/kernel.h"
#include "core/sched.h"
#include "lib/fault_inject.h"

#include <algorithm>
#include <vector>

namespace {

// Per-kernel dmaengine state. devices lists the registered controllers, controllers owns the
// of_dma entries (the destructor deletes any still present), and next_id hands out dev_id values.
struct DmaArea : vesk::Area {
	std::vector<dma_device *> devices;
	std::vector<of_dma *> controllers;
	int next_id = 0;
	~DmaArea() override
	{
		for (of_dma *ofdma : controllers)
			delete ofdma;
	}
};

DmaArea &area()
{
	return vesk::Kernel::get().area<DmaArea>();
}

// dma_list_mutex guards devices and each channel's client_count; of_dma_lock guards the controller
// list.
DEFINE_MUTEX(dma_list_mutex);
DEFINE_MUTEX(of_dma_lock);

bool registered(dma_device *device)
{
	auto &d = area().devices;
	return std::find(d.begin(), d.end(), device) != d.end();
}

// Called by the managed-resource code when the device's resources are released; it undoes
// dmaenginem_async_device_register.
void dmaenginem_release(void *device)
{
	dma_async_device_unregister(static_cast<dma_device *>(device));
}

} // namespace

int dma_async_device_register(struct dma_device *device)
{
	if (!device || !device->dev)
		return -ENODEV;
	// A device that advertises a capability must supply its op; tx_status and issue_pending are
	// required for every device.
	if (dma_has_cap(DMA_CYCLIC, device->cap_mask) && !device->device_prep_dma_cyclic) {
		dev_err(device->dev, "Device claims capability %s, but op is not defined\n", "DMA_CYCLIC");
		return -EIO;
	}
	if (!device->device_tx_status || !device->device_issue_pending) {
		dev_err(device->dev, "Device tx_status or issue_pending is not defined\n");
		return -EIO;
	}
	mutex_lock(&dma_list_mutex);
	// Ids come from a counter that is never reduced. Registering A gives 0 and B gives 1; after A
	// is unregistered, C gets 2.
	device->dev_id = area().next_id++;
	device->chancnt = 0;
	struct dma_chan *chan;
	// Channels are numbered in list order starting at 0, so chancnt ends equal to the number of
	// channels. Each channel starts with no client.
	list_for_each_entry(chan, &device->channels, device_node)
	{
		chan->device = device;
		chan->chan_id = (int)device->chancnt++;
		chan->client_count = 0;
	}
	area().devices.push_back(device);
	mutex_unlock(&dma_list_mutex);
	return 0;
}

void dma_async_device_unregister(struct dma_device *device)
{
	mutex_lock(&dma_list_mutex);
	auto &d = area().devices;
	// Erase-remove drops every entry for the device, and is a no-op if it was never registered.
	d.erase(std::remove(d.begin(), d.end(), device), d.end());
	struct dma_chan *chan;
	list_for_each_entry(chan, &device->channels, device_node)
	{
		// A client still holding a channel keeps a controller that is going away.
		WARN_ON(chan->client_count);
	}
	mutex_unlock(&dma_list_mutex);
	// device_release is called after the lock is dropped.
	if (device->device_release)
		device->device_release(device);
}

int dmaenginem_async_device_register(struct dma_device *device)
{
	int ret = dma_async_device_register(device);
	if (ret)
		return ret;
	// If adding the action fails, devm_add_action_or_reset runs it at once, so the device is
	// unregistered again before the error is returned.
	return devm_add_action_or_reset(device->dev, dmaenginem_release, device);
}

struct dma_chan *dma_get_slave_channel(struct dma_chan *chan)
{
	mutex_lock(&dma_list_mutex);
	struct dma_chan *ret = nullptr;
	// Grants a channel only if it has no client and its controller is still registered. Any
	// non-negative result from alloc_chan_resources counts as success.
	if (chan->client_count == 0 && registered(chan->device)) {
		int err = chan->device->device_alloc_chan_resources
				  ? chan->device->device_alloc_chan_resources(chan)
				  : 0;
		if (err >= 0) {
			chan->client_count = 1;
			ret = chan;
		}
	}
	mutex_unlock(&dma_list_mutex);
	return ret;
}

void dma_release_channel(struct dma_chan *chan)
{
	mutex_lock(&dma_list_mutex);
	// Only a held channel is reset; an unbalanced release just warns and changes nothing.
	WARN_ON(chan->client_count != 1);
	if (chan->client_count == 1) {
		chan->client_count = 0;
		if (chan->device->device_free_chan_resources)
			chan->device->device_free_chan_resources(chan);
		chan->slave = nullptr;
	}
	mutex_unlock(&dma_list_mutex);
}

struct dma_chan *dma_request_chan(struct device *dev, const char *name)
{
	// Injected faults fail the same way as a device with no device-tree node.
	if (!dev->of_node || vesk::fault::inject(vesk::fault::Resource::DmaChannel))
		return static_cast<struct dma_chan *>(ERR_PTR(-ENODEV));
	struct dma_chan *chan = of_dma_request_slave_channel(dev->of_node, name);
	// slave records the requesting device; dma_release_channel clears it.
	if (!IS_ERR(chan))
		chan->slave = dev;
	return chan;
}

int dma_get_slave_caps(struct dma_chan *chan, struct dma_slave_caps *caps)
{
	if (!chan || !caps)
		return -EINVAL;
	struct dma_device *device = chan->device;
	// Capabilities are reported only for devices with DMA_SLAVE or DMA_CYCLIC; the caps are zeroed
	// before being filled.
	if (!dma_has_cap(DMA_SLAVE, device->cap_mask) && !dma_has_cap(DMA_CYCLIC, device->cap_mask))
		return -ENXIO;
	*caps = {};
	caps->src_addr_widths = device->src_addr_widths;
	caps->dst_addr_widths = device->dst_addr_widths;
	caps->directions = device->directions;
	caps->min_burst = device->min_burst;
	caps->max_burst = device->max_burst;
	caps->residue_granularity = device->residue_granularity;
	caps->descriptor_reuse = device->descriptor_reuse;
	// The command flags report whether the controller provides the op.
	caps->cmd_pause = !!device->device_pause;
	caps->cmd_resume = !!device->device_resume;
	caps->cmd_terminate = !!device->device_terminate_all;
	return 0;
}

void dmaengine_synchronize(struct dma_chan *chan)
{
	// might_sleep flags callers in atomic context, because the controller's synchronize may block.
	might_sleep();
	if (chan->device->device_synchronize)
		chan->device->device_synchronize(chan);
}

int of_dma_controller_register(struct device_node *np,
			       struct dma_chan *(*of_dma_xlate)(struct of_phandle_args *, struct of_dma *),
			       void *data)
{
	if (!np || !of_dma_xlate)
		return -EINVAL;
	// Several entries for the same node are accepted. of_dma_controller_free removes the first
	// match, while lookup uses the last one.
	auto *ofdma = new of_dma{};
	ofdma->of_node = np;
	ofdma->of_dma_xlate = of_dma_xlate;
	ofdma->of_dma_data = data;
	mutex_lock(&of_dma_lock);
	area().controllers.push_back(ofdma);
	mutex_unlock(&of_dma_lock);
	return 0;
}

void of_dma_controller_free(struct device_node *np)
{
	mutex_lock(&of_dma_lock);
	auto &c = area().controllers;
	// Stops after the first match, so at most one entry is removed per call.
	for (auto it = c.begin(); it != c.end(); ++it)
		if ((*it)->of_node == np) {
			delete *it;
			c.erase(it);
			break;
		}
	mutex_unlock(&of_dma_lock);
}

struct dma_chan *of_dma_request_slave_channel(struct device_node *np, const char *name)
{
	// The index of the name in dma-names selects the matching entry of dmas. With dma-names =
	// "tx", "rx", asking for "rx" gives index 1.
	int index = of_property_match_string(np, "dma-names", name);
	if (index < 0)
		return static_cast<struct dma_chan *>(ERR_PTR(-ENODEV));
	struct of_phandle_args args;
	if (of_parse_phandle_with_args(np, "dmas", "#dma-cells", index, &args))
		return static_cast<struct dma_chan *>(ERR_PTR(-ENODEV));
	mutex_lock(&of_dma_lock);
	of_dma *found = nullptr;
	for (of_dma *ofdma : area().controllers)
		if (ofdma->of_node == args.np)
			found = ofdma;
	struct dma_chan *chan = found ? found->of_dma_xlate(&args, found) : nullptr;
	mutex_unlock(&of_dma_lock);
	// Drops the node reference from the phandle parse; from here on args.np is used only as an
	// identity.
	of_node_put(args.np);
	// The controller may bind later: the client waits for it.
	if (!found)
		return static_cast<struct dma_chan *>(ERR_PTR(-EPROBE_DEFER));
	// A controller that was found but whose translation returned no channel gives -EBUSY.
	if (!chan)
		return static_cast<struct dma_chan *>(ERR_PTR(-EBUSY));
	chan->name = name;
	return chan;
}
