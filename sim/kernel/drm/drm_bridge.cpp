// Bridges: a registry by device-tree node, counted references, and chains
// hanging off an encoder.
#include <drm/drm_bridge.h>
#include <drm/drm_device.h>
#include <drm/drm_encoder.h>
#include <drm/drm_print.h>
#include <linux/device.h>
#include <linux/of.h>
#include <linux/slab.h>

#include "drm_internal.h"

#include <algorithm>

using namespace vesk::drm;

namespace {

// Adapters that let devm actions, which receive a void pointer, call the bridge functions.
void devm_bridge_put(void *data)
{
	drm_bridge_put((struct drm_bridge *)data);
}

void devm_bridge_remove(void *data)
{
	drm_bridge_remove((struct drm_bridge *)data);
}

} // namespace

// Allocates a zeroed container of size bytes with the drm_bridge at offset, and returns the
// container rather than the bridge. The single starting reference is dropped by a devm action when
// dev is released. devm_add_action_or_reset runs that action at once if it cannot be registered,
// so the error return frees the container.
void *__devm_drm_bridge_alloc(struct device *dev, size_t size, size_t offset, const struct drm_bridge_funcs *funcs)
{
	if (!funcs)
		return ERR_PTR(-EINVAL);
	void *container = kzalloc(size, GFP_KERNEL);
	if (!container)
		return ERR_PTR(-ENOMEM);
	auto *bridge = (struct drm_bridge *)((char *)container + offset);
	bridge->container = container;
	bridge->funcs = funcs;
	bridge->refcount = 1;
	int ret = devm_add_action_or_reset(dev, devm_bridge_put, bridge);
	if (ret)
		return ERR_PTR(ret);
	return container;
}

struct drm_bridge *drm_bridge_get(struct drm_bridge *bridge)
{
	// Bridges with no container are not counted, so get and put do nothing for them.
	if (bridge && bridge->container)
		bridge->refcount++;
	return bridge;
}

void drm_bridge_put(struct drm_bridge *bridge)
{
	if (!bridge || !bridge->container)
		return;
	if (WARN_ON(bridge->refcount <= 0))
		return;
	// The last put calls the driver's destroy hook before freeing the whole container, so destroy
	// can still use the bridge.
	if (--bridge->refcount == 0) {
		if (bridge->funcs->destroy)
			bridge->funcs->destroy(bridge);
		kfree(bridge->container);
	}
}

// Registration holds its own reference, which drm_bridge_remove drops.
void drm_bridge_add(struct drm_bridge *bridge)
{
	drm_bridge_get(bridge);
	bridge->registered = true;
	// Each call appends an entry and takes a reference; each remove takes out one entry and drops
	// one reference.
	area().bridges.push_back(bridge);
}

int devm_drm_bridge_add(struct device *dev, struct drm_bridge *bridge)
{
	drm_bridge_add(bridge);
	return devm_add_action_or_reset(dev, devm_bridge_remove, bridge);
}

void drm_bridge_remove(struct drm_bridge *bridge)
{
	auto &list = area().bridges;
	auto it = std::find(list.begin(), list.end(), bridge);
	// Removing a bridge that is not in the list does nothing and drops no reference.
	if (it == list.end())
		return;
	list.erase(it);
	bridge->registered = false;
	drm_bridge_put(bridge);
}

// Returns the first registered bridge with that node, or null. No reference is taken.
struct drm_bridge *of_drm_find_bridge(struct device_node *np)
{
	for (drm_bridge *b : area().bridges)
		if (b->of_node == np)
			return b;
	return nullptr;
}

struct drm_bridge *of_drm_find_and_get_bridge(struct device_node *np)
{
	return drm_bridge_get(of_drm_find_bridge(np));
}

// Links bridge into encoder's singly linked chain, right after previous or at the head when
// previous is null, and holds a reference while it is attached. previous must already be attached
// to the same encoder. A bridge that already has dev set gets -EBUSY.
int drm_bridge_attach(struct drm_encoder *encoder, struct drm_bridge *bridge, struct drm_bridge *previous,
		      enum drm_bridge_attach_flags flags)
{
	if (!encoder || !bridge)
		return -EINVAL;
	if (previous && (!previous->dev || previous->encoder != encoder))
		return -EINVAL;
	if (bridge->dev)
		return -EBUSY;

	drm_bridge_get(bridge);
	bridge->dev = encoder->dev;
	bridge->encoder = encoder;
	if (previous) {
		bridge->chain_next = previous->chain_next;
		previous->chain_next = bridge;
	} else {
		bridge->chain_next = encoder->bridge_chain;
		encoder->bridge_chain = bridge;
	}

	int ret = bridge->funcs->attach ? bridge->funcs->attach(bridge, encoder, flags) : 0;
	// If the driver's attach hook fails, the bridge is unlinked, its fields are reset and the
	// attach reference is dropped. This leaves things as they were before the call.
	if (ret) {
		struct drm_bridge **link = &encoder->bridge_chain;
		while (*link && *link != bridge)
			link = &(*link)->chain_next;
		if (*link)
			*link = bridge->chain_next;
		bridge->chain_next = nullptr;
		bridge->dev = nullptr;
		bridge->encoder = nullptr;
		// -EPROBE_DEFER is returned but not logged.
		if (ret != -EPROBE_DEFER)
			drm_err(encoder->dev, "failed to attach bridge %pOF to encoder %s: %d\n", bridge->of_node,
				encoder->name, ret);
		drm_bridge_put(bridge);
		return ret;
	}
	return 0;
}

struct drm_bridge *drm_bridge_get_next_bridge(struct drm_bridge *bridge)
{
	return bridge ? bridge->chain_next : nullptr;
}

struct drm_bridge *drm_bridge_chain_get_first_bridge(struct drm_encoder *encoder)
{
	return encoder->bridge_chain;
}

// Walks to the tail of the chain; returns null for an empty chain.
struct drm_bridge *drm_bridge_chain_get_last_bridge(struct drm_encoder *encoder)
{
	struct drm_bridge *b = encoder->bridge_chain;
	while (b && b->chain_next)
		b = b->chain_next;
	return b;
}

void drm_bridge_hpd_enable(struct drm_bridge *bridge, void (*cb)(void *data, enum drm_connector_status status),
			   void *data)
{
	// HPD calls are ignored on bridges that do not advertise DRM_BRIDGE_OP_HPD.
	if (!(bridge->ops & DRM_BRIDGE_OP_HPD))
		return;
	bridge->hpd_cb = cb;
	bridge->hpd_data = data;
	bridge->hpd_enabled = true;
	if (bridge->funcs->hpd_enable)
		bridge->funcs->hpd_enable(bridge);
}

void drm_bridge_hpd_disable(struct drm_bridge *bridge)
{
	if (!(bridge->ops & DRM_BRIDGE_OP_HPD))
		return;
	// The disable hook runs before the callback is cleared, so a notification raised during the
	// hook still reaches it.
	if (bridge->funcs->hpd_disable)
		bridge->funcs->hpd_disable(bridge);
	bridge->hpd_enabled = false;
	bridge->hpd_cb = nullptr;
	bridge->hpd_data = nullptr;
}

void drm_bridge_hpd_notify(struct drm_bridge *bridge, enum drm_connector_status status)
{
	if (bridge->hpd_cb)
		bridge->hpd_cb(bridge->hpd_data, status);
}

// Returns unknown when the bridge lacks the detect op or the hook.
enum drm_connector_status drm_bridge_detect(struct drm_bridge *bridge, struct drm_connector *connector)
{
	if (!(bridge->ops & DRM_BRIDGE_OP_DETECT) || !bridge->funcs->detect)
		return connector_status_unknown;
	return bridge->funcs->detect(bridge, connector);
}

int drm_bridge_get_modes(struct drm_bridge *bridge, struct drm_connector *connector)
{
	if (!(bridge->ops & DRM_BRIDGE_OP_MODES) || !bridge->funcs->get_modes)
		return 0;
	return bridge->funcs->get_modes(bridge, connector);
}
